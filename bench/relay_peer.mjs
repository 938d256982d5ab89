// The peer of bench/relay_bench: a minimal relay written with the npm `ws`
// package. It does what our /ws relay does with a client's message: checks
// that the text is a JSON object naming a relayed channel and carrying a
// payload (and no shut-down), and sends the text unchanged to every client,
// the sender included. Prints "PORT <n>" when listening; exits when its
// standard input ends.
import { WebSocketServer } from 'ws';

const CHANNELS = new Set([
  'media_channel', 'video_channel_1', 'sponsor_channel', 'score_channel_34', 'overlay_channel_8',
  'window_mgr_channel', 'intro_data_channel', 'baseball_pro_channel', 'inning_score_channel',
  'zemlox_global_control', 'baseball_basic_channel', 'baseball_score_channel', 'table_telop_channel',
]);

function relayed(text) {
  let v;
  try {
    v = JSON.parse(text);
  } catch {
    return false;
  }
  if (v === null || typeof v !== 'object' || Array.isArray(v)) return false;
  if (typeof v.channel !== 'string' || !CHANNELS.has(v.channel) || !('payload' in v)) return false;
  return !(v.payload && typeof v.payload === 'object' && v.payload.type === 'shutdown');
}

const wss = new WebSocketServer({ host: '127.0.0.1', port: 0, perMessageDeflate: false, maxPayload: 8 << 20 });
const clients = new Set();

wss.on('listening', () => process.stdout.write(`PORT ${wss.address().port}\n`));
wss.on('connection', (ws) => {
  clients.add(ws);
  ws.on('message', (data, isBinary) => {
    if (isBinary || !relayed(data.toString())) return;
    for (const c of clients) c.send(data, { binary: false });
  });
  ws.on('close', () => clients.delete(ws));
  ws.on('error', () => clients.delete(ws));
});
process.stdin.on('end', () => process.exit(0));
process.stdin.resume();
