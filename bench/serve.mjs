// Figures of pelmora record and pelmora serve under Wine, against the
// simulator: record's skipped slots and lateness at 1 ms and 100 us for 50
// values; serve's requests a second of /api/values and /metrics over 8
// keep-alive clients, a good client's latency beside 256 idle and 16 slow
// clients, and the samples a second that the event stream delivers to 10
// pages at a 10 ms interval; the stream's longest gap while the largest
// history answers of 200 values at 10 ms are sent, and a good client's
// fresh requests beside 1000 stream attempts and 1100 idle connections
// that come back as soon as they are dropped (from other loopback
// addresses). Prints them; judges nothing. Run by the bench_serve target
// (cmake --build --preset x86 --target bench_serve), which says where the
// build's files are; with PELMORA_BENCH_BEFORE_DIR naming the folder of
// another build's pelmora.exe and pelmora.dll, the serve figures of both
// are printed side by side.
import fs from 'node:fs';
import http from 'node:http';
import net from 'node:net';

import {Rig} from '../tests/serve/harness.mjs';

const kValues = 50;
const kSeconds = 3;
const kClients = 8;

const list = Array.from({length: kValues}, (_, i) => `v${i} daq0 ${i * 4} int`).join('\n') + '\n';
const rig = new Rig({list});
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// One request on a connection of its own: the milliseconds to its answer.
function timed(port, host) {
  return new Promise((resolve, reject) => {
    const began = process.hrtime.bigint();
    const socket = net.connect(port, '127.0.0.1');
    let text = '';
    socket.on('connect', () => socket.write(`GET /api/values HTTP/1.1\r\nHost: ${host}\r\n` +
                                            'Connection: close\r\n\r\n'));
    socket.on('data', (data) => { text += data; });
    socket.on('end', () => {
      socket.destroy();
      if (!text.startsWith('HTTP/1.1 200'))
        reject(new Error(text.slice(0, 100)));
      resolve(Number(process.hrtime.bigint() - began) / 1e6);
    });
    socket.on('error', reject);
  });
}

const percentile = (sorted, p) => sorted[Math.min(sorted.length - 1, Math.ceil(p * sorted.length) - 1)];

// GET on a connection of its own from 'local': {status, bytes, ms}; status
// 0 when refused, reset or timed out.
function fresh(port, target, {local = '127.0.0.1', timeout = 3000} = {}) {
  const began = Date.now();
  return new Promise((resolve) => {
    const request = http.get({host: '127.0.0.1', port, path: target, localAddress: local,
                              agent: false, timeout}, (response) => {
      let bytes = 0;
      response.on('data', (chunk) => { bytes += chunk.length; });
      response.on('end', () => resolve({status: response.statusCode, bytes, ms: Date.now() - began}));
      response.on('error', () => resolve({status: 0, bytes, ms: Date.now() - began}));
    });
    request.on('timeout', () => request.destroy());
    request.on('error', () => resolve({status: 0, bytes: 0, ms: Date.now() - began}));
  });
}

// The stream's events' arrival times and the samples' own times.
function watchStream(port) {
  const events = [];
  const request = http.get({host: '127.0.0.1', port, path: '/api/stream', agent: false}, (response) => {
    let text = '';
    response.setEncoding('utf8');
    response.on('data', (data) => {
      text += data;
      for (let end; (end = text.indexOf('\n\n')) >= 0;) {
        const data = /^data: (\{"seq".*)$/m.exec(text.slice(0, end))?.[1];
        text = text.slice(end + 2);
        if (data)
          events.push({t: JSON.parse(data).t, at: Date.now()});
      }
    });
  });
  request.on('error', () => {});
  return {events, stop: () => request.destroy()};
}

function longestGap(events, from, to) {
  const within = events.filter((e) => e.at >= from && e.at <= to);
  let gap = 0;
  for (let i = 1; i < within.length; ++i)
    gap = Math.max(gap, within[i].t - within[i - 1].t);
  return gap;
}

// 200 doubles at 10 ms for 40 s, then each window's answer beside the
// stream.
async function historyFigures(bin) {
  const list = Array.from({length: 200}, (_, i) => `v${i} daq0 ${i * 8} double`).join('\n') + '\n';
  const rig = makeRig(bin, list);
  try {
    const server = await rig.serve('--interval', '10ms', '--max-rate', '100000');
    const memory = Buffer.alloc(4096);
    for (let i = 0; i < 200; ++i)
      memory.writeDoubleLE(Math.PI * 1e5 * (i + 1) / 7, i * 8);
    fs.writeFileSync(`${rig.folder}/values.bin`, memory);
    await rig.ok('load', 'daq0', 'values.bin');
    await sleep(40000);
    const lines = [];
    for (const window of [30, 49, 50]) {
      const stream = watchStream(server.port);
      await sleep(1000);
      const began = Date.now();
      const answer = await fresh(server.port, `/api/history?window=${window}`, {timeout: 30000});
      const done = Date.now();
      await sleep(500);
      stream.stop();
      lines.push(`window=${window}: ${answer.status}, ${(answer.bytes / 1e6).toFixed(2)} MB in ` +
                 `${answer.ms} ms, longest gap between samples meanwhile ${longestGap(stream.events, began, done + 500)} ms`);
    }
    return lines;
  } finally {
    rig.remove();
  }
}

async function goodClient(port, count = 20) {
  const times = [];
  let answered = 0;
  for (let i = 0; i < count; ++i) {
    const answer = await fresh(port, '/api/values', {timeout: 2000});
    if (answer.status === 200)
      ++answered;
    times.push(answer.ms);
    await sleep(50);
  }
  times.sort((a, b) => a - b);
  return `${(answered * 100 / count).toFixed(0)}% answered, p50 ${percentile(times, 0.5)} ms, ` +
         `p99 ${percentile(times, 0.99)} ms`;
}

async function lockoutFigures(bin) {
  const rig = makeRig(bin, list);
  const sockets = [];
  try {
    const server = await rig.serve('--max-rate', '100000');
    const port = server.port;
    for (let i = 0; i < 1000; ++i) {
      const socket = net.connect({port, host: '127.0.0.1', localAddress: `127.0.0.${2 + (i % 10)}`});
      socket.on('error', () => {});
      socket.on('connect', () => socket.write(`GET /api/stream HTTP/1.1\r\nHost: 127.0.0.1:${port}\r\n\r\n`));
      sockets.push(socket);
      if (i % 50 === 49)
        await sleep(20);
    }
    await sleep(2000);
    const streams = await goodClient(port);
    sockets.forEach((socket) => socket.destroy());
    sockets.length = 0;
    let stopping = false;
    const hold = (i) => {
      if (stopping)
        return;
      const socket = net.connect({port, host: '127.0.0.1', localAddress: `127.0.0.${2 + (i % 3)}`});
      socket.on('error', () => {});
      socket.on('close', () => setImmediate(() => hold(i)));
      sockets.push(socket);
    };
    for (let i = 0; i < 1100; ++i) {
      hold(i);
      if (i % 100 === 99)
        await sleep(20);
    }
    await sleep(2000);
    const idle = await goodClient(port);
    stopping = true;
    sockets.forEach((socket) => socket.destroy());
    return [`beside 1000 stream attempts: ${streams}`, `beside 1100 reconnecting idle holders: ${idle}`];
  } finally {
    rig.remove();
  }
}

function makeRig(bin, withList) {
  const saved = process.env.PELMORA_BIN_DIR;
  process.env.PELMORA_BIN_DIR = bin;
  try {
    return new Rig({list: withList});
  } finally {
    process.env.PELMORA_BIN_DIR = saved;
  }
}

async function keepAliveFigures(bin) {
  const rig = makeRig(bin, list);
  try {
    const server = await rig.serve('--max-rate', '100000');
    const agent = new http.Agent({keepAlive: true, maxSockets: kClients});
    const get = (target) => new Promise((resolve, reject) => {
      const request = http.get({host: '127.0.0.1', port: server.port, path: target, agent}, (response) => {
        response.resume();
        response.on('end', () => resolve(response.statusCode));
      });
      request.on('error', reject);
    });
    const lines = [];
    for (const target of ['/api/values', '/metrics']) {
      const end = Date.now() + kSeconds * 1000;
      let answered = 0;
      await Promise.all(Array.from({length: kClients}, async () => {
        while (Date.now() < end)
          if ((await get(target)) === 200)
            ++answered;
      }));
      lines.push(`${target}: ${(answered / kSeconds).toFixed(0)} requests/s (${kClients} keep-alive clients)`);
    }
    agent.destroy();
    return lines;
  } finally {
    rig.remove();
  }
}

// The serve figures of this build, and of the one before beside them.
async function sideBySide(what, measure) {
  const builds = [['this build', process.env.PELMORA_BIN_DIR]];
  if (process.env.PELMORA_BENCH_BEFORE_DIR)
    builds.unshift(['before', process.env.PELMORA_BENCH_BEFORE_DIR]);
  for (const [name, bin] of builds)
    for (const line of await measure(bin))
      console.log(`${what}, ${name}: ${line}`);
}

try {
  for (const interval of ['1ms', '100us']) {
    const {err} = await rig.tool('record', '--interval', interval, '--duration', '10s',
                                 '--output', 'run.csv', 'rig.list');
    const timing = /timing: (.*)/.exec(err)?.[1] ?? err.trim();
    console.log(`record, ${kValues} values, --interval ${interval} for 10 s: ${timing}`);
  }

  const server = await rig.serve('--max-rate', '100000');
  const host = `127.0.0.1:${server.port}`;

  // A good client beside 256 idle connections and 16 that send a byte
  // every 1.5 s.
  const idle = await Promise.all(Array.from({length: 256}, () => new Promise((resolve) => {
    const socket = net.connect(server.port, '127.0.0.1');
    socket.on('error', () => {});
    socket.on('connect', () => resolve(socket));
  })));
  const slow = Array.from({length: 16}, () => {
    const socket = net.connect(server.port, '127.0.0.1');
    socket.on('error', () => {});
    let timer;
    socket.on('connect', () => {
      socket.write(`GET /api/values HTTP/1.1\r\nHost: ${host}\r\nX-Slow: `);
      timer = setInterval(() => socket.write('a'), 1500);
    });
    return () => { clearInterval(timer); socket.destroy(); };
  });
  await sleep(500);
  const latencies = [];
  for (let i = 0; i < 200; ++i) {
    latencies.push(await timed(server.port, host));
    await sleep(10);
  }
  slow.forEach((stop) => stop());
  idle.forEach((socket) => socket.destroy());
  latencies.sort((a, b) => a - b);
  console.log(`good client beside 256 idle and 16 slow clients: p50 ${percentile(latencies, 0.5).toFixed(1)} ms, ` +
              `p99 ${percentile(latencies, 0.99).toFixed(1)} ms, max ${latencies.at(-1).toFixed(1)} ms`);

  // Ten pages on the event stream at 10 ms.
  const fast = await rig.serve('--interval', '10ms');
  const fastHost = `127.0.0.1:${fast.port}`;
  const counts = Array(10).fill(0);
  const readers = counts.map((_, k) => {
    const socket = net.connect(fast.port, '127.0.0.1');
    socket.on('error', () => {});
    socket.on('connect', () => socket.write(`GET /api/stream HTTP/1.1\r\nHost: ${fastHost}\r\n\r\n`));
    let text = '';
    socket.on('data', (data) => {
      text += data;
      const events = text.split('\n\n');
      text = events.pop();
      counts[k] += events.filter((event) => /^id: /m.test(event)).length;
    });
    return socket;
  });
  await sleep(1000);
  const before = [...counts];
  await sleep(5000);
  readers.forEach((socket) => socket.destroy());
  const rates = counts.map((n, k) => (n - before[k]) / 5);
  console.log(`event stream at --interval 10ms, 10 pages: ${Math.min(...rates).toFixed(0)} to ` +
              `${Math.max(...rates).toFixed(0)} samples/s each (100 due)`);
  console.log(`pelmora.exe: ${fs.statSync(`${rig.folder}/pelmora.exe`).size} bytes`);
  await sideBySide('requests/s', keepAliveFigures);
  await sideBySide('history of 200 values at 10 ms', historyFigures);
  await sideBySide('good client', lockoutFigures);
} finally {
  rig.remove();
}
