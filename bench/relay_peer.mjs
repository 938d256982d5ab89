// The peer of bench/relay_bench: a minimal relay written with the npm `ws`
// package. It does what our /ws relay does with a client's message: checks
// that the text is a JSON object naming a relayed channel and carrying a
// payload (and no shut-down), gives a payload object the identity of the
// sender's connection in `_from` (dropping the client's own), and sends the
// text to every client, the sender included. Prints "PORT <n>" when listening; exits when its
// standard input ends.
import { WebSocketServer } from 'ws';

const CHANNELS = new Set([
  'media_channel', 'video_channel_1', 'sponsor_channel', 'score_channel_34', 'overlay_channel_8',
  'window_mgr_channel', 'intro_data_channel', 'baseball_pro_channel', 'inning_score_channel',
  'zemlox_global_control', 'baseball_basic_channel', 'baseball_score_channel', 'table_telop_channel',
]);

const isObject = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);

// The text to relay for a client's message, or null.
function relayed(text, identity) {
  let v;
  try {
    v = JSON.parse(text);
  } catch {
    return null;
  }
  if (!isObject(v)) return null;
  if (typeof v.channel !== 'string' || !CHANNELS.has(v.channel) || !('payload' in v)) return null;
  if (isObject(v.payload) && v.payload.type === 'shutdown') return null;
  if (!isObject(v.payload)) return text;
  const { _from, ...rest } = v.payload;
  return JSON.stringify({ ...v, payload: { _from: identity, ...rest } });
}

const wss = new WebSocketServer({ host: '127.0.0.1', port: 0, perMessageDeflate: false, maxPayload: 8 << 20 });
const clients = new Set();

wss.on('listening', () => process.stdout.write(`PORT ${wss.address().port}\n`));
let connections = 0;
wss.on('connection', (ws) => {
  clients.add(ws);
  const sender = `ws-peer-${++connections}`;
  let seq = 0;
  ws.on('message', (data, isBinary) => {
    if (isBinary) return;
    const text = relayed(data.toString(), `${sender}:${++seq}`);
    if (text === null) return;
    for (const c of clients) c.send(text);
  });
  ws.on('close', () => clients.delete(ws));
  ws.on('error', () => clients.delete(ws));
});
process.stdin.on('end', () => process.exit(0));
process.stdin.resume();
