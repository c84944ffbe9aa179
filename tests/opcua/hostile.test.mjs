// pelmora opcua serve against hostile and careless clients: bytes that are
// no OPC UA, a chunk header announcing gigabytes, 200 connections at once,
// sessions opened and never closed. After each the server answers a good
// client, and its memory stays bounded.
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import net from 'node:net';
import {after, before, test} from 'node:test';

import {execFile, execFileSync} from 'node:child_process';
import {promisify} from 'node:util';
import {createRequire} from 'node:module';
import path from 'node:path';

import {OpcuaRig, opcua, refusal, until} from './harness.mjs';

const types = createRequire(path.join(process.env.PELMORA_OPCUA_MODULES, 'x.js'))('node-opcua-types');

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

test("another client cannot take an anonymous client's subscription over", async (t) => {
  const owner = await rig.connect(server);
  const thief = await rig.connect(server);
  t.after(async () => {
    await thief.close();
    await owner.close();
  });
  const subscription = await owner.session.createSubscription2({
    requestedPublishingInterval: 50, requestedLifetimeCount: 600, requestedMaxKeepAliveCount: 20,
    maxNotificationsPerPublish: 100, publishingEnabled: true, priority: 1});
  const values = [];
  const item = opcua.ClientMonitoredItem.create(subscription, {nodeId: 'ns=1;s=count', attributeId: opcua.AttributeIds.Value},
                                                {samplingInterval: 10, queueSize: 10}, opcua.TimestampsToReturn.Both);
  item.on('changed', (value) => values.push(value.value.value));
  await until(() => (values.includes(4242) ? true : undefined), 10000, 'the first notification');
  const ids = Array.from({length: 50}, (_, i) => i + 1);
  const results = await new Promise((resolve, reject) => {
    thief.session.performMessageTransaction(new types.TransferSubscriptionsRequest({
      subscriptionIds: ids, sendInitialValues: true}), (error, response) =>
      error ? reject(error) : resolve(response.results.map((r) => r.statusCode.name)));
  });
  assert.ok(results.every((name) => name.startsWith('Bad')), `transferred: ${results.join(' ')}`);
  assert.ok(results.includes('BadUserAccessDenied'), results.join(' '));
  // The owner's subscription still reports changes.
  await rig.ok('write', 'int', 'daq0', '0', '4343');
  await until(() => (values.includes(4343) ? true : undefined), 10000, "the owner's notification after the attempt");
  await rig.ok('write', 'int', 'daq0', '0', '4242');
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

test('35 sessions abandoned by a process that exited: a new client gets a session within 15 s', async () => {
  // Another process (a node of its own) opens the sessions and exits
  // without closing them.
  const script = `
    const {OPCUAClient} = require(${JSON.stringify(path.join(process.env.PELMORA_OPCUA_MODULES, 'node-opcua-client'))});
    (async () => {
      let made = 0;
      for (let i = 0; i < 35; ++i) {
        const client = OPCUAClient.create({endpointMustExist: false, connectionStrategy: {maxRetry: 0}});
        try { await client.connect(${JSON.stringify(server.url)}); await client.createSession(); ++made; } catch {}
      }
      console.log(made);
      process.exit(0);
    })();`;
  const made = Number(execFileSync(process.execPath, ['-e', script], {timeout: 120000, encoding: 'utf8'}).trim().split('\n').pop());
  assert.ok(made > 0, 'the other process made no session');
  // One address holds at most half of the 30 sessions (the good client has one).
  assert.ok(made <= 14, `one address made ${made} sessions`);
  const start = Date.now();
  const late = await until(async () => {
    const client = await rig.connect(server, {within: 5000});
    await client.close();
    return Date.now() - start;
  }, 20000, 'a session after 35 abandoned ones');
  assert.ok(late < 15000, `a session after ${late} ms`);
  console.log(`# ${made} sessions abandoned; a new client got one after ${late} ms`);
  // The abandoned sessions themselves are closed within seconds, not at
  // the end of their timeout: 15 sessions of one certificate and one of
  // another then fit beside the good client's in the 30.
  const [filler, probe] = [await rig.clientCertificate('filler'), await rig.clientCertificate('probe')];
  for (const name of ['filler', 'probe'])
    await rig.ok('opcua', 'trust', 'pelmora-pki', `${name}.cert.pem`);
  const held = [];
  try {
    while (held.length < 15)
      held.push(await until(() => rig.connect(server, {security: 'Basic256Sha256', certificate: filler, within: 5000}),
                            Math.max(1000, 20000 - (Date.now() - start)), `session ${held.length + 1} of 15 beside the abandoned ones`));
    const last = await until(() => rig.connect(server, {security: 'Basic256Sha256', certificate: probe, within: 5000}),
                             Math.max(1000, 20000 - (Date.now() - start)), 'a session once the abandoned ones are closed');
    held.push(last);
    const gone = Date.now() - start;
    console.log(`# the abandoned sessions were closed within ${gone} ms`);
    assert.ok(gone < 15000, `the abandoned sessions were closed after ${gone} ms`);
  } finally {
    for (const c of held)
      await c.close();
  }
  await answers();
});

test('a client that drops its connections after making sessions holds only its share of them', async () => {
  // Another process makes anonymous sessions over None for 6 s and drops
  // each connection at once, without closing its session; the sessions
  // stay until the sweep closes them, and count for the client that made
  // them.
  const other = await rig.clientCertificate('other-client');
  await rig.ok('opcua', 'trust', 'pelmora-pki', 'other-client.cert.pem');
  const script = `
    const net = require('net');
    const sockets = [];
    const connect = net.Socket.prototype.connect;
    net.Socket.prototype.connect = function (...args) { sockets.push(this); return connect.apply(this, args); };
    const {OPCUAClient} = require(${JSON.stringify(path.join(process.env.PELMORA_OPCUA_MODULES, 'node-opcua-client'))});
    (async () => {
      let made = 0;
      const end = Date.now() + 6000;
      while (Date.now() < end) {
        const client = OPCUAClient.create({endpointMustExist: false, connectionStrategy: {maxRetry: 0}});
        try { await client.connect(${JSON.stringify(server.url)}); await client.createSession(); ++made; } catch {}
        for (const socket of sockets.splice(0)) socket.destroy();
      }
      console.log(made);
      process.exit(0);
    })();`;
  const churn = promisify(execFile)(process.execPath, ['-e', script], {timeout: 60000, encoding: 'utf8'});
  // Meanwhile another client (a certificate of its own) gets a session.
  await new Promise((resolve) => setTimeout(resolve, 3000));
  let probe;
  try {
    const client = await rig.connect(server, {security: 'Basic256Sha256', certificate: other, within: 10000});
    await client.close();
  } catch (error) {
    probe = error;
  }
  const made = Number((await churn).stdout.trim().split('\n').pop());
  assert.ok(made > 0, 'the other process made no session');
  assert.equal(probe, undefined, `another client got no session beside the dropped ones: ${probe?.message}`);
  assert.match(server.err, /refused a session to addr:127\.0\.0\.1, which holds 15 of the 30 sessions/);
  await answers();
});
