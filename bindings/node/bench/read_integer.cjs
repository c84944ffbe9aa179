'use strict';
// The cost of reading an int from JavaScript: device.read('int', offset),
// the raw Pelmora_ReadInteger with a typed array and with a plain array,
// koffi's own function of the export without the raw function's check of
// its typed array, and the same call from C in this process, in interleaved rounds of one
// run against the simulator. Prints each one's time per call and its ratio
// to C, over the run and per round.
//   node read_integer.cjs REPORT C_LOOP_DLL SIM_DIR SCRATCH [rounds] [calls-per-round]

const fs = require('node:fs');
const path = require('node:path');
const koffi = require('koffi');
const pelmora = require('pelmora');

const [report, loopDll, simDir, scratch, roundsText = '21', callsText = '200000'] =
  process.argv.slice(2);
const rounds = Number(roundsText);
const calls = Number(callsText);
const lines = [];
const say = (line = '') => lines.push(line);

function prepareSimulator() {
  fs.rmSync(scratch, { recursive: true, force: true });
  fs.mkdirSync(scratch, { recursive: true });
  const config = path.win32.join(scratch, 'pelmora-sim.ini');
  fs.writeFileSync(config, `1 bench 1024\ndata-folder "${path.win32.join(scratch, 'memory')}"\n`);
  process.env.PELMORA_SIM_CONFIG = config;
  process.env.OS = 'PharLap';
  process.env.PATH = `${simDir};${process.env.PATH}`;
}

function seconds(start) {
  return Number(process.hrtime.bigint() - start) / 1e9;
}

function main() {
  if (!(Number.isInteger(rounds) && rounds > 0 && Number.isInteger(calls) && calls > 0))
    throw new Error('usage: read_integer.cjs REPORT C_LOOP_DLL SIM_DIR SCRATCH [rounds] [calls]');
  prepareSimulator();
  pelmora.open();
  const raw = pelmora.load();
  const rig = pelmora.device(1);
  rig.write('int', 0, Array.from({ length: 256 }, (_, i) => i));
  const fromC = koffi.load(loopDll).func('double TimeReadIntegerFromC(int device, int calls)');
  // The same export bound by koffi alone: the raw function less its check.
  const unchecked = koffi.load(raw.library)
    .func('int __stdcall Pelmora_ReadInteger(short daqDevNum, unsigned int offset, _Inout_ int *val)');
  const typed = new Int32Array(1);
  const array = [0];
  let sink = 0; // every loop uses the values it reads

  // The same offsets and the same use of the value in every loop. Each loop
  // is written out, so that each call site only ever sees one kind of
  // argument.
  const ways = [
    ['from C', () => {
      const time = fromC(1, calls);
      if (time < 0)
        throw new Error('the C loop failed');
      return time;
    }],
    ["device.read('int', offset)", () => {
      const start = process.hrtime.bigint();
      for (let k = 0; k < calls; ++k)
        sink += rig.read('int', (k & 255) * 4);
      return seconds(start);
    }],
    ['Pelmora_ReadInteger, Int32Array', () => {
      const start = process.hrtime.bigint();
      for (let k = 0; k < calls; ++k) {
        raw.Pelmora_ReadInteger(1, (k & 255) * 4, typed);
        sink += typed[0];
      }
      return seconds(start);
    }],
    ['koffi alone, Int32Array', () => {
      const start = process.hrtime.bigint();
      for (let k = 0; k < calls; ++k) {
        unchecked(1, (k & 255) * 4, typed);
        sink += typed[0];
      }
      return seconds(start);
    }],
    ['Pelmora_ReadInteger, [0]', () => {
      const start = process.hrtime.bigint();
      for (let k = 0; k < calls; ++k) {
        raw.Pelmora_ReadInteger(1, (k & 255) * 4, array);
        sink += array[0];
      }
      return seconds(start);
    }],
  ];

  for (const [, time] of ways)
    time(); // warm-up, not counted
  const totals = ways.map(() => 0);
  const perRound = ways.map(() => []);
  for (let r = 0; r < rounds; ++r) {
    // Each way goes first in turn.
    const times = new Array(ways.length);
    for (let i = 0; i < ways.length; ++i) {
      const w = (r + i) % ways.length;
      times[w] = ways[w][1]();
    }
    times.forEach((time, w) => {
      totals[w] += time;
      perRound[w].push(time / times[0]);
    });
  }
  pelmora.close();

  say(`Reading an int from device 1 of the simulator (${rounds} rounds x ${calls} calls, ` +
      'interleaved)');
  ways.forEach(([name], w) => {
    const ns = (totals[w] * 1e9) / (rounds * calls);
    const ratios = perRound[w].sort((a, b) => a - b);
    const ratio = w === 0 ? '' :
      `  ${(totals[w] / totals[0]).toFixed(1)} x C; per round median ` +
      `${ratios[rounds >> 1].toFixed(1)}, min ${ratios[0].toFixed(1)}, ` +
      `max ${ratios[rounds - 1].toFixed(1)}`;
    say(`  ${name.padEnd(34)} ${ns.toFixed(1).padStart(7)} ns/call${ratio}`);
  });
}

try {
  main();
} catch (error) {
  say(`read_integer: ${error.stack}`);
  process.exitCode = 1;
}
fs.writeFileSync(report, lines.join('\n') + '\n');
