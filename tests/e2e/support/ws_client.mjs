// A small WebSocket client over a plain TCP socket (node 20 has no global
// WebSocket): the opening handshake, then text messages from the server.
import net from 'node:net';
import { randomBytes, createHash } from 'node:crypto';

const GUID = '258EAFA5-E914-47DA-95CA-C5AB0DC85B11';

// Connects to ws://host:port/path; resolves once the handshake is done.
// `onText(text)` receives every text message.
export function openWebSocket({ host = '127.0.0.1', port, path = '/ws', onText }) {
  return new Promise((resolve, reject) => {
    const key = randomBytes(16).toString('base64');
    const sock = net.createConnection({ host, port });
    let buf = Buffer.alloc(0);
    let open = false;
    sock.once('error', reject);
    sock.on('connect', () => {
      sock.write(`GET ${path} HTTP/1.1\r\nHost: ${host}:${port}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n` +
        `Sec-WebSocket-Key: ${key}\r\nSec-WebSocket-Version: 13\r\n\r\n`);
    });
    sock.on('data', (d) => {
      buf = Buffer.concat([buf, d]);
      if (!open) {
        const end = buf.indexOf('\r\n\r\n');
        if (end < 0) return;
        const head = buf.subarray(0, end).toString();
        buf = buf.subarray(end + 4);
        const accept = createHash('sha1').update(key + GUID).digest('base64');
        if (!/^HTTP\/1\.1 101/.test(head) || !head.includes(accept)) {
          reject(new Error(`handshake refused: ${head.split('\r\n')[0]}`));
          sock.destroy();
          return;
        }
        open = true;
        resolve({
          close: () => sock.destroy(),
          // One binary message (client frames are masked).
          sendBinary(data) {
            const payload = Buffer.from(data);
            const mask = randomBytes(4);
            let head;
            if (payload.length < 126) {
              head = Buffer.from([0x82, 0x80 | payload.length]);
            } else if (payload.length < 65536) {
              head = Buffer.alloc(4);
              head[0] = 0x82;
              head[1] = 0x80 | 126;
              head.writeUInt16BE(payload.length, 2);
            } else {
              head = Buffer.alloc(10);
              head[0] = 0x82;
              head[1] = 0x80 | 127;
              head.writeBigUInt64BE(BigInt(payload.length), 2);
            }
            const masked = Buffer.alloc(payload.length);
            for (let i = 0; i < payload.length; i++) masked[i] = payload[i] ^ mask[i % 4];
            sock.write(Buffer.concat([head, mask, masked]));
          },
        });
      }
      // Server frames are not masked.
      for (;;) {
        if (buf.length < 2) return;
        const opcode = buf[0] & 0x0f;
        let len = buf[1] & 0x7f;
        let off = 2;
        if (len === 126) {
          if (buf.length < 4) return;
          len = buf.readUInt16BE(2);
          off = 4;
        } else if (len === 127) {
          if (buf.length < 10) return;
          len = Number(buf.readBigUInt64BE(2));
          off = 10;
        }
        if (buf.length < off + len) return;
        const payload = buf.subarray(off, off + len);
        buf = buf.subarray(off + len);
        if (opcode === 1 && onText) onText(payload.toString('utf8'));
      }
    });
  });
}
