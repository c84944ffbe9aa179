// Figures of pelmora record and pelmora serve under Wine, against the
// simulator: record's skipped slots and lateness at 1 ms and 100 us for 50
// values; serve's requests a second of /api/values and /metrics over 8
// keep-alive clients, a good client's latency beside 256 idle and 16 slow
// clients, and the samples a second that the event stream delivers to 10
// pages at a 10 ms interval. Prints them; judges nothing. Run by the
// bench_serve target (cmake --build --preset x86 --target bench_serve),
// which says where the build's files are.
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

try {
  for (const interval of ['1ms', '100us']) {
    const {err} = await rig.tool('record', '--interval', interval, '--duration', '10s',
                                 '--output', 'run.csv', 'rig.list');
    const timing = /timing: (.*)/.exec(err)?.[1] ?? err.trim();
    console.log(`record, ${kValues} values, --interval ${interval} for 10 s: ${timing}`);
  }

  const server = await rig.serve('--max-rate', '100000');
  const host = `127.0.0.1:${server.port}`;
  const agent = new http.Agent({keepAlive: true, maxSockets: kClients});
  const get = (target) => new Promise((resolve, reject) => {
    const request = http.get({host: '127.0.0.1', port: server.port, path: target, agent},
                             (response) => {
                               response.resume();
                               response.on('end', () => resolve(response.statusCode));
                             });
    request.on('error', reject);
  });
  for (const target of ['/api/values', '/metrics']) {
    const end = Date.now() + kSeconds * 1000;
    let answered = 0;
    await Promise.all(Array.from({length: kClients}, async () => {
      while (Date.now() < end)
        if ((await get(target)) === 200)
          ++answered;
    }));
    console.log(`${target}: ${(answered / kSeconds).toFixed(0)} requests/s (${kClients} keep-alive clients)`);
  }
  agent.destroy();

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
} finally {
  rig.remove();
}
