// pelmora serve under load that a hostile or careless client makes: the
// largest history answers, answers a client never reads or leaves before
// they are made, a thousand streams, and idle connections that come back
// as soon as they are dropped. The sampler keeps its pace and a good
// client is answered beside them. The attackers connect from other
// loopback addresses than the good client, as the server shares its
// connections out by address.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import path from 'node:path';
import {after, before, test} from 'node:test';

import {Rig} from './harness.mjs';

const kEntries = 200;
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

let rig;

before(async () => {
  // 200 doubles that print long, so that a history answer is megabytes.
  const list = Array.from({length: kEntries}, (_, i) => `v${i} daq0 ${i * 8} double`).join('\n');
  rig = new Rig({list: list + '\n'});
  const memory = Buffer.alloc(4096);
  for (let i = 0; i < kEntries; ++i)
    memory.writeDoubleLE(Math.PI * 1e5 * (i + 1) / 7, i * 8);
  fs.writeFileSync(path.join(rig.folder, 'values.bin'), memory);
});

after(() => rig?.remove());

// GET on a connection of its own, from 'local' (a loopback address):
// {status, body, milliseconds}; status 0 when the connection was refused,
// reset or timed out.
function get(port, target, {local = '127.0.0.1', timeout = 5000} = {}) {
  const began = Date.now();
  return new Promise((resolve) => {
    const request = http.get({host: '127.0.0.1', port, path: target, localAddress: local,
                              agent: false, timeout}, (response) => {
      const chunks = [];
      response.on('data', (chunk) => chunks.push(chunk));
      response.on('end', () => resolve({status: response.statusCode, headers: response.headers,
                                        body: Buffer.concat(chunks).toString('utf8'),
                                        milliseconds: Date.now() - began}));
      response.on('error', () => resolve({status: 0, milliseconds: Date.now() - began}));
    });
    request.on('timeout', () => request.destroy());
    request.on('error', () => resolve({status: 0, milliseconds: Date.now() - began}));
  });
}

// The stream's events as they arrive: [{seq, t (the sample's time), at
// (arrival)}].
function stream(port) {
  const events = [];
  const request = http.get({host: '127.0.0.1', port, path: '/api/stream', agent: false}, (response) => {
    let text = '';
    response.setEncoding('utf8');
    response.on('data', (data) => {
      text += data;
      for (let end; (end = text.indexOf('\n\n')) >= 0;) {
        const data = /^data: (.*)$/m.exec(text.slice(0, end))?.[1];
        text = text.slice(end + 2);
        if (data && !/"missed"/.test(data)) {
          const event = JSON.parse(data);
          events.push({seq: event.seq, t: event.t, at: Date.now()});
        }
      }
    });
  });
  request.on('error', () => {});
  return {events, stop: () => request.destroy()};
}

// The longest wait between two events in [from, to), by their arrival and
// by the samples' own times, and whether every sample in it was sent.
function gaps(events, from, to) {
  const within = events.filter((e) => e.at >= from && e.at < to);
  let arrival = 0, sampled = 0, skipped = 0;
  for (let i = 1; i < within.length; ++i) {
    arrival = Math.max(arrival, within[i].at - within[i - 1].at);
    sampled = Math.max(sampled, within[i].t - within[i - 1].t);
    skipped += within[i].seq - within[i - 1].seq - 1;
  }
  return {arrival, sampled, skipped, events: within.length, span: to - from};
}

const percentile = (values, p) => {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.min(sorted.length - 1, Math.ceil(p * sorted.length) - 1)];
};

test('the largest history answers, unread or abandoned, never hold up the sampler', async () => {
  const server = await rig.serve('--interval', '10ms', '--max-rate', '100000');
  const port = server.port;
  // Loaded while the server holds the devices' memory.
  await rig.ok('load', 'daq0', 'values.bin');
  // 20 s of samples: a window of 49 s of every entry is about 7 MB.
  await sleep(20000);
  const events = stream(port);
  await sleep(1000);

  // A client that asks for the largest answer and never reads it is closed
  // within the write time, not held open for as long as it likes.
  const unread = new Promise((resolve) => {
    const socket = net.connect(port, '127.0.0.1');
    let got = 0, text = '';
    socket.on('connect', () => {
      socket.write(`GET /api/history?window=49 HTTP/1.1\r\nHost: 127.0.0.1:${port}\r\n\r\n`);
      socket.pause();
      setTimeout(() => socket.resume(), 16000);
    });
    socket.on('data', (data) => {
      got += data.length;
      text = (text + data.toString('latin1')).slice(-16);
    });
    const finish = (closed) => resolve({closed, got, whole: text.endsWith('\r\n0\r\n\r\n')});
    socket.on('end', () => finish(true));
    socket.on('error', () => finish(true));
    setTimeout(() => { finish(false); socket.destroy(); }, 22000);
  });

  // Two of the largest answers, read as they come.
  const began = Date.now();
  const answers = await Promise.all([get(port, '/api/history?window=49', {timeout: 30000}),
                                     get(port, '/api/history?window=30', {timeout: 30000})]);
  const answered = Date.now();
  // Ten more whose clients leave at once: nothing is left to do for them.
  for (let i = 0; i < 10; ++i) {
    const socket = net.connect(port, '127.0.0.1');
    socket.on('error', () => {});
    socket.on('connect', () => {
      socket.write(`GET /api/history?window=49 HTTP/1.1\r\nHost: 127.0.0.1:${port}\r\n\r\n`);
      socket.destroy();
    });
  }
  const reads = [];
  for (let i = 0; i < 10; ++i) {
    reads.push(await get(port, '/api/read?device=daq0&offset=0&type=double'));
    await sleep(300);
  }
  const left = await unread;
  events.stop();

  const during = gaps(events.events, began, answered);
  const afterwards = gaps(events.events, answered, Date.now());
  console.log(`history answers of ${answers.map((a) => a.body.length)} bytes in ` +
              `${answered - began} ms; longest gap between samples ${during.sampled} ms, ` +
              `between events ${during.arrival} ms; after the abandoned ones ${afterwards.sampled} ms`);
  // Generous bounds on a shared machine: a frozen sampler misses by seconds.
  // The sampler runs every 10 ms: a window holds about one event per 10 ms
  // of it. The answers can take as little as 200 ms, so the count asked for
  // follows the window's length, not a fixed figure.
  for (const [when, seen] of [['during the answers', during], ['after the abandoned', afterwards]]) {
    assert.ok(seen.events >= Math.max(5, seen.span / 20),
              `${when}: ${seen.events} events in ${seen.span} ms`);
    assert.ok(seen.sampled < 500, `${when}: the sampler paused for ${seen.sampled} ms`);
    assert.ok(seen.arrival < 1000, `${when}: the stream paused for ${seen.arrival} ms`);
  }
  assert.deepEqual(reads.map((r) => r.status), Array(10).fill(200));
  assert.ok(percentile(reads.map((r) => r.milliseconds), 1) < 1000,
            `reads took ${reads.map((r) => r.milliseconds)} ms`);
  assert.ok(left.closed && !left.whole && left.got < 7e6,
            `the unread answer: ${JSON.stringify(left)}`);
  // Whole, in pieces.
  for (const answer of answers) {
    assert.equal(answer.status, 200);
    assert.equal(answer.headers['transfer-encoding'], 'chunked');
    const history = JSON.parse(answer.body);
    assert.equal(history.values.length, kEntries);
    assert.ok(history.t.length > 1500, `${history.t.length} samples`);
    assert.ok(history.values.every((series) => series.length === history.t.length));
    assert.equal(history.values[6].at(-1), Math.PI * 1e5 * 7 / 7);
  }

});

// A good client's fresh requests, each on a new connection, while 'load'
// runs: {answered (share), p50, p99}.
async function goodClient(port, count = 40) {
  const times = [];
  let answered = 0;
  for (let i = 0; i < count; ++i) {
    const answer = await get(port, '/api/values', {timeout: 3000});
    if (answer.status === 200)
      ++answered;
    times.push(answer.milliseconds);
    await sleep(50);
  }
  return {answered: answered / count, p50: percentile(times, 0.5), p99: percentile(times, 0.99)};
}

test('a thousand streams, or idle connections that come back at once, lock no one out', async () => {
  const server = await rig.serve('--max-rate', '100000');
  const port = server.port;
  const sockets = [];
  let stopping = false;
  const from = (i, addresses) => `127.0.0.${2 + (i % addresses)}`;

  // 1000 streams from ten addresses, none of them ever closed by its
  // client.
  let heads = 0, refused = 0;
  for (let i = 0; i < 1000; ++i) {
    const socket = net.connect({port, host: '127.0.0.1', localAddress: from(i, 10)});
    sockets.push(socket);
    socket.on('error', () => {});
    let seen = false;
    socket.on('data', (data) => {
      if (seen)
        return;
      seen = true;
      if (/^HTTP\/1\.1 200 /.test(data.toString('latin1')))
        ++heads;
      else if (/^HTTP\/1\.1 503 [^]*Retry-After/.test(data.toString('latin1')))
        ++refused;
    });
    socket.on('connect', () =>
      socket.write(`GET /api/stream HTTP/1.1\r\nHost: 127.0.0.1:${port}\r\n\r\n`));
    if (i % 50 === 49)
      await sleep(20);
  }
  await sleep(2000);
  const besideStreams = await goodClient(port);
  console.log(`good client beside 1000 stream attempts: ${besideStreams.answered * 100}% answered, ` +
              `p50 ${besideStreams.p50} ms, p99 ${besideStreams.p99} ms; ${heads} streams taken, ` +
              `${refused} refused`);
  for (const socket of sockets)
    socket.destroy();
  sockets.length = 0;
  assert.ok(heads <= 100 && heads >= 50, `${heads} streams taken`);
  assert.ok(refused >= 850, `${refused} streams refused with Retry-After`);
  assert.ok(besideStreams.answered >= 0.9 && besideStreams.p99 <= 1000, JSON.stringify(besideStreams));

  // Once those are gone, one address gets its share of the streams and no
  // more.
  await sleep(1500);
  const mine = await Promise.all(Array.from({length: 60}, () => new Promise((resolve) => {
    const socket = net.connect({port, host: '127.0.0.1', localAddress: '127.0.0.20'});
    sockets.push(socket);
    socket.on('error', () => resolve(0));
    socket.once('data', (data) => resolve(Number(/^HTTP\/1\.1 (\d{3}) /.exec(data.toString('latin1'))?.[1])));
    socket.on('connect', () =>
      socket.write(`GET /api/stream HTTP/1.1\r\nHost: 127.0.0.1:${port}\r\n\r\n`));
  })));
  assert.deepEqual([mine.filter((s) => s === 200).length, mine.filter((s) => s === 503).length], [50, 10]);
  for (const socket of sockets)
    socket.destroy();
  sockets.length = 0;

  // 1100 idle connections from three addresses, each opened again as soon
  // as the server drops it.
  let reconnects = 0;
  const hold = (i) => {
    if (stopping)
      return;
    const socket = net.connect({port, host: '127.0.0.1', localAddress: from(i, 3)});
    sockets.push(socket);
    socket.on('error', () => {});
    socket.on('close', () => {
      ++reconnects;
      setImmediate(() => hold(i));
    });
  };
  for (let i = 0; i < 1100; ++i) {
    hold(i);
    if (i % 100 === 99)
      await sleep(20);
  }
  await sleep(2000);
  const besideIdle = await goodClient(port);
  stopping = true;
  for (const socket of sockets)
    socket.destroy();
  console.log(`good client beside 1100 reconnecting idle holders: ${besideIdle.answered * 100}% ` +
              `answered, p50 ${besideIdle.p50} ms, p99 ${besideIdle.p99} ms; ${reconnects} reconnects`);
  assert.ok(besideIdle.answered >= 0.9 && besideIdle.p99 <= 1000, JSON.stringify(besideIdle));
  assert.ok(server.running());
});
