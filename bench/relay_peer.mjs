// The peer of bench/relay: a minimal broadcast server written with the npm
// `ws` package. Clients on "/" receive every message; the client on
// "/control" asks it to publish ("pub N") or to report its memory ("rss").
// Prints "PORT <n>" when listening.
import { WebSocketServer } from 'ws';

const wss = new WebSocketServer({ host: '127.0.0.1', port: 0, perMessageDeflate: false });
const clients = new Set();
const pad = 'x'.repeat(120);
let seq = 0;

function publish() {
  const ts = process.hrtime.bigint(); // CLOCK_MONOTONIC, as the C++ side reads it
  const msg = Buffer.from(
    `{"channel":"score_channel_34","payload":{"seq":${seq++},"ts":${ts},"pad":"${pad}"}}`,
  );
  for (const c of clients) c.send(msg, { binary: false });
}

wss.on('listening', () => process.stdout.write(`PORT ${wss.address().port}\n`));
wss.on('connection', (ws, req) => {
  if (req.url === '/control') {
    ws.on('message', (data) => {
      const [cmd, n] = data.toString().split(' ');
      if (cmd === 'pub') for (let i = 0; i < Number(n); ++i) publish();
      else if (cmd === 'rss') ws.send(`rss ${process.memoryUsage().rss}`);
    });
    return;
  }
  clients.add(ws);
  ws.on('close', () => clients.delete(ws));
  ws.on('error', () => clients.delete(ws));
});
process.stdin.on('end', () => process.exit(0));
process.stdin.resume();
