'use strict';
// The README's example, run as a program of its own, prints what the
// README shows.

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const { useSimulator } = require('./support.cjs');

test('the example runs and prints what the README shows', () => {
  const sim = useSimulator('example', '0 daq0 4096\n1 daq1 65536\n');
  const output = path.win32.join(sim.dir, 'output.txt');
  const fd = fs.openSync(output, 'w');
  let result;
  try {
    // Standard output to a file: Node's to a pipe fails under Wine.
    result = spawnSync(process.execPath, [path.join(__dirname, '..', 'example.cjs')],
                       { stdio: ['ignore', fd, fd], timeout: 60000 });
  } finally {
    fs.closeSync(fd);
  }
  const printed = fs.readFileSync(output, 'utf8');
  assert.equal(result.status, 0, printed);
  assert.equal(printed.replace(/\r\n/g, '\n'), [
    'daq1: 65536 bytes',
    'floats: [ 0.10000000149011612, -0.0024999999441206455, Infinity ]',
    'int at 0x20 of device 1: -7',
    'StatusDeviceNotFound (-1005): Device not found. in Pelmora_ReadInteger(9, 0x0)',
    'RangeError: the value must be an integer from -128 to 255; it is 300',
    '',
  ].join('\n'));
});
