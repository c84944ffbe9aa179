// Figures of pelmora record and pelmora serve under Wine, against the
// simulator, for a watch list of 50 values: the samples a second that
// record sustains, and the requests a second that /api/values, /metrics and
// /api/read answer over keep-alive connections. Prints them; judges
// nothing. Run by the bench_serve target (cmake --build --preset x86
// --target bench_serve), which says where the build's files are.
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';

import {Rig} from '../tests/serve/harness.mjs';

const kValues = 50;
const kSeconds = 3;
const kClients = 4;

const list = Array.from({length: kValues}, (_, i) => `v${i} daq0 ${i * 4} int`).join('\n') + '\n';
const rig = new Rig({list});

try {
  // record: as fast as it goes, one sample due every millisecond.
  await rig.ok('record', '--interval', '1ms', '--duration', `${kSeconds}s`, '--output', 'run.csv',
               'rig.list');
  const rows = fs.readFileSync(path.join(rig.folder, 'run.csv'), 'latin1').split('\r\n').slice(1, -1);
  const times = rows.map((row) => Date.parse(row.slice(0, row.indexOf(','))));
  const span = (times.at(-1) - times[0]) / 1000;
  console.log(`record, ${kValues} values, --interval 1ms: ${rows.length} samples in ${span.toFixed(2)} s, ` +
              `${((rows.length - 1) / span).toFixed(0)} samples/s`);

  const server = await rig.serve('--max-rate', '100000');
  const agent = new http.Agent({keepAlive: true, maxSockets: kClients});
  const get = (target) => new Promise((resolve, reject) => {
    const request = http.get({host: '127.0.0.1', port: server.port, path: target, agent},
                             (response) => {
                               response.resume();
                               response.on('end', () => resolve(response.statusCode));
                             });
    request.on('error', reject);
  });
  for (const target of ['/api/values', '/metrics', '/api/read?device=daq0&offset=0&type=int']) {
    const end = Date.now() + kSeconds * 1000;
    let answered = 0;
    let refused = 0;
    await Promise.all(Array.from({length: kClients}, async () => {
      while (Date.now() < end) {
        if ((await get(target)) === 200)
          ++answered;
        else
          ++refused;
      }
    }));
    console.log(`${target}: ${(answered / kSeconds).toFixed(0)} requests/s (${kClients} clients, ` +
                `keep-alive${refused ? `, ${refused} refused` : ''})`);
  }
  agent.destroy();
  console.log(`pelmora.exe: ${fs.statSync(path.join(rig.folder, 'pelmora.exe')).size} bytes`);
} finally {
  rig.remove();
}
