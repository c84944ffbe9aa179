// pelmora record over long runs and short intervals: its memory stays flat
// at 100 us, Ctrl+C ends a run at any interval with whole rows and the
// timing, and the time column tells rows apart at the interval's
// resolution.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import {after, before, test} from 'node:test';

import {Rig, until} from './harness.mjs';

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const kList = 'count daq0 0 int\nflow daq0 0x10 double bar\nlevel pump 4 float\n';

let rig;
before(() => { rig = new Rig({list: kList}); });
after(() => rig?.remove());

// A CSV's rows, each checked whole: CR LF ends, as many fields as the
// header.
function rows(file) {
  const text = fs.readFileSync(path.join(rig.folder, file), 'latin1');
  assert.ok(text.endsWith('\r\n'), `a cut last row: ${JSON.stringify(text.slice(-40))}`);
  const lines = text.slice(0, -2).split('\r\n');
  assert.equal(lines[0], 'time,count,flow (bar),level');
  for (const line of lines.slice(1))
    assert.equal(line.split(',').length, 4, line);
  return lines.slice(1);
}

test('Ctrl+C ends a run at any interval, after whole rows, with the timing', async () => {
  for (const interval of ['100us', '1ms', '50ms']) {
    const file = `interrupted-${interval}.csv`;
    const run = rig.start('record', '--interval', interval, '--output', file, 'rig.list');
    await until(() => fs.existsSync(path.join(rig.folder, file)) &&
                      fs.statSync(path.join(rig.folder, file)).size > 200 || undefined,
                10000, `${interval}: rows`);
    await sleep(500);
    run.interrupt();
    const result = await Promise.race([run.done, sleep(5000).then(() => null)]);
    assert.ok(result !== null, `${interval}: still running 5 s after Ctrl+C`);
    assert.equal(result.code, 0, `${interval}: ${result.err}`);
    const timing = /pelmora: record: timing: (\d+) samples?, /.exec(result.err);
    assert.ok(timing, `${interval}: ${result.err.slice(-300)}`);
    assert.equal(rows(file).length, Number(timing[1]), interval);
  }
});

test('the time column is to the microsecond below 1 ms, and rows differ in it', async () => {
  const cases = [
    {interval: '100us', count: 2000, pattern: /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z$/},
    {interval: '1500us', count: 1000, pattern: /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z$/},
    {interval: '10ms', count: 200, pattern: /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$/},
  ];
  for (const c of cases) {
    const file = `times-${c.interval}.csv`;
    await rig.ok('record', '--interval', c.interval, '--count', String(c.count), '--output', file,
                 'rig.list');
    const times = rows(file).map((line) => line.split(',')[0]);
    assert.equal(times.length, c.count);
    for (const time of times)
      assert.match(time, c.pattern, c.interval);
    const sorted = [...times].sort();
    assert.deepEqual(times, sorted, `${c.interval}: the times go back`);
    const distinct = new Set(times).size / times.length;
    assert.ok(distinct >= 0.99, `${c.interval}: ${(distinct * 100).toFixed(1)}% of the times differ`);
  }
});

test('record\'s memory stays flat over a long run at 100 us', async () => {
  // 30 s at 100 us: 300,000 slots. A figure kept per sample would grow by
  // megabytes between the first readings and the last.
  const run = rig.start('record', '--interval', '100us', '--duration', '30s', '--output', 'long.csv',
                        'rig.list');
  const readings = [];
  for (let second = 0; second < 28; second += 2) {
    await sleep(2000);
    const kb = run.memory();
    if (kb !== null)
      readings.push(kb);
  }
  const result = await run.done;
  assert.equal(result.code, 0, result.err);
  const samples = Number(/timing: (\d+) samples/.exec(result.err)?.[1]);
  console.log(`record at 100 us for 30 s: ${samples} samples, resident ${readings.join(' ')} kB`);
  assert.ok(samples > 100000, `${samples} samples`);
  assert.ok(readings.length >= 10, `${readings.length} readings`);
  // From the third reading on (the start's allocations done).
  const settled = readings.slice(2);
  const growth = Math.max(...settled) - settled[0];
  assert.ok(growth < 512, `grew by ${growth} kB: ${readings}`);
});
