'use strict';
// What the package's tests share: a scratch folder of their own, the
// simulator on the Phar Lap setting with devices of a config written here,
// and the library's call trace, which shows whether a call reached it.
//
// The runner (wine/run-tests.sh) sets PELMORA_TEST_SCRATCH (a folder for
// the tests), PELMORA_TEST_SIM_DIR (the simulator's folder) and
// PELMORA_TEST_EXPORTS (the library's .def file), as Windows paths, and
// PELMORA_TEST_ARCH (the process.arch of the Node.js meant to run them).

const fs = require('node:fs');
const path = require('node:path');

// Device 1 and 'rig' are one device: round trips cross from one to the other.
const DEVICES = '1 rig 4096\n-7 bench 64\n';

function environment(name) {
  const value = process.env[name];
  if (!value)
    throw new Error(`${name} is not set: run the tests with wine/run-tests.sh`);
  return value;
}

function scratch(name) {
  const dir = path.win32.join(environment('PELMORA_TEST_SCRATCH'), name);
  fs.rmSync(dir, { recursive: true, force: true });
  fs.mkdirSync(dir, { recursive: true });
  return dir;
}

// Makes the next Pelmora_Init load the simulator by its bare name, with
// this test's own devices, memory and trace. Returns the files.
function useSimulator(name, devices = DEVICES) {
  const dir = scratch(name);
  const config = path.win32.join(dir, 'pelmora-sim.ini');
  fs.writeFileSync(config, `${devices}data-folder "${path.win32.join(dir, 'memory')}"\n`);
  process.env.OS = 'PharLap';
  process.env.PATH = `${environment('PELMORA_TEST_SIM_DIR')};${process.env.PATH}`;
  process.env.PELMORA_SIM_CONFIG = config;
  const trace = path.win32.join(dir, 'trace.log');
  process.env.PELMORA_TRACE = trace;
  return { dir, config, trace };
}

// A device number no test uses: its size asked for marks a point in the trace.
const MARKER = 32767;
const MARKER_LINE = new RegExp(` Pelmora_SharedMemorySize device=${MARKER} `);
const markers = new Map();  // trace file -> marker calls traced to it
let raw;

// The trace's access lines so far: one for every call that reached the provider.
// The library writes a thread's lines to the file a few milliseconds after
// its calls, in their order: a marker call made now, on this thread, is
// there once every earlier line is. A marker that reaches no provider is not
// traced, and then no trace is open (its lines are all written).
function accessLines(trace) {
  if (!fs.existsSync(trace))
    return [];
  const { load, Status } = require('pelmora');
  raw ??= load();
  if (raw.Pelmora_SharedMemorySize(MARKER, [0]) !== Status.StatusLoadLibraryFailed)
    markers.set(trace, (markers.get(trace) ?? 0) + 1);
  const expected = markers.get(trace) ?? 0;
  let lines = [];
  for (const start = Date.now(); Date.now() - start < 10000;) {
    lines = fs.readFileSync(trace, 'latin1').split(/\r?\n/);
    if (lines.filter((line) => MARKER_LINE.test(line)).length >= expected)
      break;
    Atomics.wait(new Int32Array(new SharedArrayBuffer(4)), 0, 0, 2);
  }
  return lines.filter((line) => / Pelmora_(Read|Write|SharedMemorySize)/.test(line) &&
                                !MARKER_LINE.test(line));
}

// The names the library exports, from its .def file.
function exportedNames() {
  return fs.readFileSync(environment('PELMORA_TEST_EXPORTS'), 'latin1').split(/\r?\n/)
    .map((line) => /^\s+(Pelmora_\w+)@\d+\s+@\d+/.exec(line))
    .filter(Boolean)
    .map((match) => match[1]);
}

module.exports = { useSimulator, accessLines, exportedNames, scratch, environment };
