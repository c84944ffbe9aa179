// The library calls of pelmora serve (/api/read, /api/bytes, /api/write)
// behind a slow provider: the build's stand-in, each of whose calls takes
// STANDIN_CALL_DELAY_MS. The calls waiting for the one worker are bounded,
// the ones beyond are refused with 503 and Retry-After at once, the calls
// of clients that left are never made, and once the load has gone a call
// is answered again.
import assert from 'node:assert/strict';
import net from 'node:net';
import path from 'node:path';
import {after, before, test} from 'node:test';

import {Rig} from './harness.mjs';

const kDelay = 300;  // milliseconds a provider call takes
const kQueue = 32;   // calls that may wait for the worker
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

let rig, server;

before(async () => {
  rig = new Rig({provider: path.join(process.env.PELMORA_BIN_DIR, 'gaverth.dll'),
                 env: {STANDIN_CALL_DELAY_MS: String(kDelay), STANDIN_RECORDING: '0'},
                 list: 'count daq0 0 int\n'});
  // One sample every 5 s, so that the sampler's own calls take little of
  // the provider's time.
  server = await rig.serve('--max-rate', '100000', '--interval', '5s');
});

after(() => rig?.remove());

// Connections that each send one read of the list's entry, all at once:
// [{socket, text (what came back), ended}].
async function readers(count, address) {
  const clients = [];
  for (let i = 0; i < count; ++i) {
    const socket = net.connect({host: '127.0.0.1', port: server.port, localAddress: address});
    const client = {socket, text: '', ended: false};
    socket.setEncoding('latin1');
    socket.on('data', (data) => { client.text += data; });
    socket.on('close', () => { client.ended = true; });
    socket.on('error', () => {});
    clients.push(client);
  }
  await Promise.all(clients.map(({socket}) => new Promise((resolve) => socket.on('connect', resolve))));
  const request = `GET /api/read?device=daq0&type=int&offset=0 HTTP/1.1\r\nHost: 127.0.0.1:${server.port}\r\n\r\n`;
  for (const {socket} of clients)
    socket.write(request);
  return clients;
}

const status = (client) => Number(/^HTTP\/1\.1 (\d{3}) /.exec(client.text)?.[1] ?? 0);

// One read on a fresh connection: {status, milliseconds}.
async function oneRead(wait) {
  const began = Date.now();
  const [client] = await readers(1, '127.0.0.1');
  while (status(client) === 0 && !client.ended && Date.now() - began < wait)
    await sleep(20);
  client.socket.destroy();
  return {status: status(client), milliseconds: Date.now() - began};
}

test('calls beyond the queue are refused at once with 503 and Retry-After; the queue drains', async () => {
  const count = 48;
  const clients = await readers(count, '127.0.0.2');
  // The refusals come at once; the calls taken are answered one a delay.
  await sleep(1000);
  const refused = clients.filter((client) => status(client) === 503);
  // All but the queue, the call being made and the few finished meanwhile.
  assert.ok(refused.length >= count - kQueue - 1 - 1000 / kDelay - 2,
            `${refused.length} of ${count} refused at once`);
  for (const client of refused) {
    const [head, body] = client.text.split('\r\n\r\n');
    assert.match(head, /\r\nRetry-After: 1\r\n/i);
    assert.match(JSON.parse(body).error, /busy/);
  }
  const deadline = Date.now() + (kQueue + 4) * kDelay * 3 + 10000;
  while (clients.some((client) => status(client) === 0) && Date.now() < deadline)
    await sleep(100);
  const answered = clients.filter((client) => status(client) === 200);
  assert.equal(answered.length + refused.length, count, 'every request answered or refused');
  assert.ok(answered.length <= kQueue + 1 + Math.ceil(1000 / kDelay) + 2,
            `${answered.length} of ${count} taken`);
  for (const client of answered)
    assert.match(client.text, /"status":0,"value":0/);
  for (const {socket} of clients)
    socket.destroy();
  // With the load gone, a read is answered.
  const again = await oneRead(10000);
  assert.equal(again.status, 200);
});

test('the queued calls of clients that left are not made', async () => {
  // A full queue, whose clients all close before their turn.
  const clients = await readers(kQueue + 1, '127.0.0.3');
  await sleep(kDelay);
  for (const {socket} of clients)
    socket.destroy();
  await sleep(200);
  // Made one by one, the queue would take (32 + 1) * 300 ms = 9.9 s; left,
  // only the call being made when they closed is waited for.
  const read = await oneRead(20000);
  assert.equal(read.status, 200);
  assert.ok(read.milliseconds < 4000, `read answered after ${read.milliseconds} ms`);
});
