// A small WebSocket endpoint for page tests (RFC 6455 text frames, no
// extensions), attached to the static server at "/ws". It stands in for the
// application's relay so browser receivers talk to a real socket: tests send
// relay messages, drop connections and refuse new ones.
import { createHash } from 'node:crypto';

const GUID = '258EAFA5-E914-47DA-95CA-C5AB0DC85B11';

function frame(opcode, payload) {
  const body = Buffer.isBuffer(payload) ? payload : Buffer.from(payload, 'utf8');
  let head;
  if (body.length < 126) {
    head = Buffer.from([0x80 | opcode, body.length]);
  } else if (body.length < 65536) {
    head = Buffer.alloc(4);
    head[0] = 0x80 | opcode;
    head[1] = 126;
    head.writeUInt16BE(body.length, 2);
  } else {
    head = Buffer.alloc(10);
    head[0] = 0x80 | opcode;
    head[1] = 127;
    head.writeBigUInt64BE(BigInt(body.length), 2);
  }
  return Buffer.concat([head, body]);
}

class Client {
  constructor(socket, url) {
    this.socket = socket;
    this.url = url;
    this.open = true;
    this.buffer = Buffer.alloc(0);
    this.messages = [];
  }

  sendText(text) {
    if (this.open) this.socket.write(frame(0x1, text));
  }

  sendBinary(bytes) {
    if (this.open) this.socket.write(frame(0x2, Buffer.from(bytes)));
  }

  close() {
    if (!this.open) return;
    this.open = false;
    try {
      this.socket.write(frame(0x8, Buffer.from([0x03, 0xe8])));
    } catch {}
    this.socket.end();
  }

  /** Ends the TCP connection without a closing handshake. */
  drop() {
    this.open = false;
    this.socket.destroy();
  }

  feed(chunk, onText) {
    this.buffer = Buffer.concat([this.buffer, chunk]);
    for (;;) {
      const b = this.buffer;
      if (b.length < 2) return;
      const opcode = b[0] & 0x0f;
      const masked = (b[1] & 0x80) !== 0;
      let len = b[1] & 0x7f;
      let off = 2;
      if (len === 126) {
        if (b.length < 4) return;
        len = b.readUInt16BE(2);
        off = 4;
      } else if (len === 127) {
        if (b.length < 10) return;
        len = Number(b.readBigUInt64BE(2));
        off = 10;
      }
      const maskOff = off;
      if (masked) off += 4;
      if (b.length < off + len) return;
      const data = Buffer.from(b.subarray(off, off + len));
      if (masked) for (let i = 0; i < len; i++) data[i] ^= b[maskOff + (i % 4)];
      this.buffer = b.subarray(off + len);
      if (opcode === 0x1) onText(data.toString('utf8'));
      else if (opcode === 0x8) this.close();
      else if (opcode === 0x9) this.socket.write(frame(0xa, data));
    }
  }
}

/**
 * Attaches the endpoint to an http server. Returns the relay handle:
 *   clients            open connections
 *   connections        number of accepted connections so far
 *   refused            number of refused upgrade attempts
 *   refuse             set true to answer upgrades with 503 (server "down")
 *   onConnect(fn)      fn(client) for every new connection (send cached state here)
 *   broadcast(msg)     sends a text (objects are JSON-encoded) to every open client
 *   closeAll()         closes every connection with a closing handshake
 *   received           texts the clients sent
 */
export function attachRelay(httpServer, path = '/ws') {
  const relay = {
    clients: new Set(),
    connections: 0,
    refused: 0,
    refuse: false,
    received: [],
    connectHandlers: [],
    onConnect(fn) {
      relay.connectHandlers.push(fn);
    },
    broadcast(msg) {
      const text = typeof msg === 'string' ? msg : JSON.stringify(msg);
      for (const c of relay.clients) c.sendText(text);
    },
    closeAll() {
      for (const c of [...relay.clients]) c.close();
    },
    dropAll() {
      for (const c of [...relay.clients]) c.drop();
    },
    /**
     * Takes a Playwright WebSocketRoute (a page socket routed without a real
     * connection) as a client of this relay: it gets broadcasts, its texts
     * land in `received`, and `refuse` closes it at once.
     */
    adopt(route) {
      if (relay.refuse) {
        relay.refused++;
        route.close({ code: 1013, reason: 'refused' }).catch?.(() => {});
        return null;
      }
      const client = {
        open: true,
        url: new URL(route.url()),
        sendText: (text) => client.open && route.send(text),
        sendBinary: (bytes) => client.open && route.send(Buffer.from(bytes)),
        close() {
          if (!client.open) return;
          client.open = false;
          relay.clients.delete(client);
          Promise.resolve(route.close()).catch(() => {});
        },
        drop() {
          client.close();
        },
      };
      relay.connections++;
      relay.clients.add(client);
      route.onMessage((m) => relay.received.push(typeof m === 'string' ? m : Buffer.from(m).toString('utf8')));
      route.onClose(() => {
        client.open = false;
        relay.clients.delete(client);
      });
      for (const fn of relay.connectHandlers) fn(client);
      return client;
    },
    reset() {
      relay.closeAll();
      relay.connections = 0;
      relay.refused = 0;
      relay.refuse = false;
      relay.received.length = 0;
      relay.connectHandlers.length = 0;
    },
  };
  httpServer.on('upgrade', (req, socket) => {
    const url = new URL(req.url, 'http://127.0.0.1');
    const key = req.headers['sec-websocket-key'];
    if (url.pathname !== path || !key || relay.refuse) {
      if (relay.refuse) relay.refused++;
      socket.end('HTTP/1.1 503 Service Unavailable\r\nConnection: close\r\nContent-Length: 0\r\n\r\n');
      return;
    }
    const accept = createHash('sha1').update(key + GUID).digest('base64');
    socket.write(`HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: ${accept}\r\n\r\n`);
    socket.setNoDelay(true);
    const client = new Client(socket, url);
    relay.connections++;
    relay.clients.add(client);
    const gone = () => {
      client.open = false;
      relay.clients.delete(client);
    };
    socket.on('close', gone);
    socket.on('error', gone);
    socket.on('data', (chunk) => client.feed(chunk, (text) => relay.received.push(text)));
    for (const fn of relay.connectHandlers) fn(client);
  });
  return relay;
}
