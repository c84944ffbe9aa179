// pelmora opcua serve against hostile and careless clients: bytes that are
// no OPC UA, a chunk header announcing gigabytes, 200 connections at once,
// sessions opened and never closed. After each the server answers a good
// client, and its memory stays bounded.
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import net from 'node:net';
import {after, before, test} from 'node:test';

import {OpcuaRig, refusal} from './harness.mjs';

let rig, server, good;

// Opens a connection, sends the bytes and waits until the server closes it
// or 'wait' ms pass: {closed, received}.
function raw(port, bytes, wait = 5000) {
  return new Promise((resolve) => {
    const socket = net.connect(port, '127.0.0.1');
    let received = 0;
    const timer = setTimeout(() => { socket.destroy(); resolve({closed: false, received}); }, wait);
    socket.on('data', (data) => { received += data.length; });
    const done = () => { clearTimeout(timer); socket.destroy(); resolve({closed: true, received}); };
    socket.on('close', done);
    socket.on('error', done);
    socket.on('connect', () => socket.write(bytes));
  });
}

// An OPC UA Hello with the given sizes.
function hello(port, {receive = 65536, send = 65536, message = 0, chunks = 0} = {}) {
  const url = Buffer.from(`opc.tcp://127.0.0.1:${port}`);
  const body = Buffer.alloc(24 + 4 + url.length);
  body.writeUInt32LE(0, 0);  // protocol version
  body.writeUInt32LE(receive, 4);
  body.writeUInt32LE(send, 8);
  body.writeUInt32LE(message, 12);
  body.writeUInt32LE(chunks, 16);
  body.writeInt32LE(url.length, 20);
  url.copy(body, 24);
  const header = Buffer.alloc(8);
  header.write('HELF', 0, 'latin1');
  header.writeUInt32LE(8 + 24 + url.length, 4);
  return Buffer.concat([header, body.subarray(0, 24 + url.length)]);
}

async function answers() {
  const values = await OpcuaRig.read(good.session, ['count', 'flow']);
  assert.equal(values.count.statusCode.name, 'Good');
  assert.equal(values.count.value.value, 4242);
}

before(async () => {
  rig = new OpcuaRig();
  await rig.ok('write', 'int', 'daq0', '0', '4242');
  server = await rig.opcuaServe();
  good = await rig.connect(server);
});

after(async () => {
  await good?.close();
  rig?.remove();
});

test('bytes that are no OPC UA, and headers that announce too much, close their connection', async () => {
  const header = (type, size) => {
    const b = Buffer.alloc(8);
    b.write(type, 0, 'latin1');
    b.writeUInt32LE(size, 4);
    return b;
  };
  const cases = [
    ['random bytes', crypto.randomBytes(65536)],
    ['a Hello announcing a 4 GiB chunk', header('HELF', 0xFFFFFFF0)],
    ['a message chunk before any Hello', Buffer.concat([header('MSGF', 0x7FFFFFFF), Buffer.alloc(64)])],
    ['a Hello, then a chunk announcing 4 GiB',
     Buffer.concat([hello(server.port, {receive: 0xFFFFFFFF, send: 0xFFFFFFFF}),
                    header('OPNF', 0xFFFFFFFF), crypto.randomBytes(4096)])],
    ['a Hello shorter than its header says', header('HELF', 4)],
  ];
  for (const [name, bytes] of cases) {
    const result = await raw(server.port, bytes);
    assert.ok(result.closed, `${name}: the server keeps the connection`);
    await answers();
  }
  assert.ok(server.running());
});

test('200 connections at once: bounded, and a good client still connects and reads', async () => {
  const rounds = [];
  for (let round = 0; round < 3; ++round) {
    const sockets = await Promise.all(Array.from({length: 200}, () => new Promise((resolve) => {
      const socket = net.connect(server.port, '127.0.0.1');
      socket.on('error', () => {});
      socket.on('connect', () => {
        socket.write(hello(server.port));
        resolve(socket);
      });
      socket.on('close', () => resolve(socket));
    })));
    await new Promise((resolve) => setTimeout(resolve, 1000));
    await answers();
    const late = await rig.connect(server);
    await OpcuaRig.read(late.session, ['count']);
    await late.close();
    for (const socket of sockets)
      socket.destroy();
    await new Promise((resolve) => setTimeout(resolve, 500));
    rounds.push(rig.serverMemory());
  }
  // The first round may grow the heap; the later ones reuse it.
  assert.ok(rounds[2] - rounds[0] < 16 * 1024, `memory by round (KiB): ${rounds}`);
});

test('sessions opened and never closed: refused past the limit, while a good client reads', async () => {
  const before = rig.serverMemory();
  const abandoned = [];
  let refused = 0;
  for (let i = 0; i < 35; ++i) {
    try {
      abandoned.push(await rig.connect(server));
    } catch (error) {
      refused += 1;
      assert.match(String(error.message), /BadTooManySessions|Bad/);
    }
  }
  assert.ok(refused > 0, 'the sessions are bounded');
  await answers();
  // Their clients go away without closing them: the connections end, the
  // sessions stay until they time out.
  for (const {client} of abandoned)
    client.disconnect().catch(() => {});
  await new Promise((resolve) => setTimeout(resolve, 1000));
  await answers();
  assert.ok(rig.serverMemory() - before < 32 * 1024, 'memory stays bounded');
  assert.ok(server.running());
});
