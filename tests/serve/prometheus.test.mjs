// Debian's Prometheus scrapes pelmora serve, and its query API returns the
// values the simulator holds, as another process wrote them.
import assert from 'node:assert/strict';
import {spawn} from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import {after, before, test} from 'node:test';

import {Rig, freePort, until} from './harness.mjs';

let rig, server, prometheus, prometheusUrl;

before(async () => {
  rig = new Rig();
  server = await rig.serve();
  const port = await freePort();
  prometheusUrl = `http://127.0.0.1:${port}`;
  const config = path.join(rig.folder, 'prometheus.yml');
  fs.writeFileSync(config, [
    'global:',
    '  scrape_interval: 1s',
    'scrape_configs:',
    '  - job_name: rig',
    '    static_configs:',
    `      - targets: ['127.0.0.1:${server.port}']`,
    '',
  ].join('\n'));
  prometheus = spawn(process.env.PELMORA_PROMETHEUS,
                     [`--config.file=${config}`, `--web.listen-address=127.0.0.1:${port}`,
                      `--storage.tsdb.path=${path.join(rig.folder, 'tsdb')}`, '--log.level=warn'],
                     {stdio: ['ignore', 'ignore', 'pipe']});
  prometheus.stderr.resume();
});

after(() => {
  prometheus?.kill('SIGKILL');
  rig?.remove();
});

async function query(expression) {
  const response = await fetch(`${prometheusUrl}/api/v1/query?query=${encodeURIComponent(expression)}`);
  const body = await response.json();
  assert.equal(body.status, 'success', JSON.stringify(body));
  return body.data.result;
}

// The value Prometheus has for the query once it equals 'want'.
async function scraped(expression, want) {
  return until(async () => {
    const result = await query(expression);
    return result.length === 1 && result[0].value[1] === want ? result[0] : undefined;
  }, 30000, `${expression} == ${want}`);
}

test('the scraped values are the simulator\'s, with the list\'s labels', async () => {
  await rig.ok('write', 'int', 'daq0', '0', '-42');
  await rig.ok('write', 'double', 'daq0', '0x10', '0.1');
  await rig.ok('write', 'float', 'pump', '4', 'nan');

  const count = await scraped('pelmora_value{label="count"}', '-42');
  assert.deepEqual(count.metric, {__name__: 'pelmora_value', instance: `127.0.0.1:${server.port}`,
                                  job: 'rig', label: 'count', device: 'daq0', offset: '0',
                                  type: 'int'});
  await scraped('pelmora_value{label="flow",type="double",offset="16"}', '0.1');
  await scraped('pelmora_value{label="level",device="pump"}', 'NaN');
  // The entry on a device that does not exist has no sample, and its
  // failures are counted by status.
  assert.deepEqual(await query('pelmora_value{label="gone"}'), []);
  const failures = await until(async () => {
    const result = await query('pelmora_read_failures_total{status="-1005"}');
    return result.length === 1 && Number(result[0].value[1]) >= 2 ? result[0] : undefined;
  }, 30000, 'failures counted');
  assert.equal(failures.metric.job, 'rig');
  assert.deepEqual(await query('up{job="rig"}').then((r) => r.map((s) => s.value[1])), ['1']);

  // A new value, written by another process, is what the next scrape sees.
  await rig.ok('write', 'int', 'daq0', '0', '2147483647');
  await scraped('pelmora_value{label="count"}', '2147483647');
});
