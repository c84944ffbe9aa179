'use strict';
// The idiomatic layer against the simulator: values of every type by
// number and by name, bit patterns, errors, and arguments refused before
// any call.

const test = require('node:test');
const assert = require('node:assert/strict');
const { once } = require('node:events');
const { Worker } = require('node:worker_threads');
const pelmora = require('pelmora');
const { useSimulator, accessLines } = require('./support.cjs');

const { device, PelmoraError, Status } = pelmora;
const sim = useSimulator('device');
pelmora.open();
test.after(() => pelmora.close());

const byNumber = device(1);
const byName = device('rig'); // the same device

// Values at the edges of each type's range, and what reads back.
const ROUND_TRIPS = {
  byte: [[0, 0], [127, 127], [128, 128], [255, 255], [-1, 255], [-128, 128]],
  short: [[-32768, -32768], [-1, -1], [0, 0], [32767, 32767]],
  int: [[-2147483648, -2147483648], [-1, -1], [0, 0], [2147483647, 2147483647]],
  float: [0.1, -2.5e-3, 3.4028234663852886e38, 1.401298464324817e-45, -0, Infinity, -Infinity]
    .map((v) => [v, Math.fround(v)]),
  double: [0.1, -0, 5e-324, Number.MAX_VALUE, -Infinity, Math.PI].map((v) => [v, v]),
};

test('every type round-trips by number and by name, one value and several', () => {
  for (const [writer, reader] of [[byNumber, byName], [byName, byNumber]]) {
    for (const [type, pairs] of Object.entries(ROUND_TRIPS)) {
      const what = `${type}, written by ${writer.name ?? writer.number}`;
      const written = pairs.map(([value]) => value);
      const expected = pairs.map(([, back]) => back);
      writer.write(type, 64, written);
      const back = reader.read(type, 64, written.length);
      assert.equal(back.length, expected.length, what);
      back.forEach((value, i) => assert.ok(Object.is(value, expected[i]),
                                           `${what}: value ${i} is ${value}, not ${expected[i]}`));
      writer.write(type, 32, written[0]);
      assert.ok(Object.is(reader.read(type, 32), expected[0]), what);
    }
  }
});

test('a NaN is written and read as a NaN', () => {
  byName.write('double', 0, NaN);
  byNumber.write('float', 8, NaN);
  assert.ok(Number.isNaN(byNumber.read('double', 0)));
  assert.ok(Number.isNaN(byName.read('float', 8)));
});

test('floats and doubles reach the device bit for bit', () => {
  const view = new DataView(new ArrayBuffer(8));
  for (const value of [0.1, -0, 5e-324, 2.2250738585072014e-308, -1.7976931348623157e308]) {
    byName.write('double', 8, value);
    view.setFloat64(0, value, true);
    assert.deepEqual(byNumber.read('int', 8, 2), [view.getInt32(0, true), view.getInt32(4, true)],
                     `double ${value}`);
  }
  for (const value of [0.1, -0, 1.401298464324817e-45, 1.1754942106924411e-38, -3.4e38]) {
    byNumber.write('float', 4, value);
    view.setFloat32(0, value, true);
    assert.equal(byName.read('int', 4), view.getInt32(0, true), `float ${value}`);
  }
  // And the other way: patterns written as integers read as the same numbers.
  for (const [low, high] of [[0x9999999a, 0x3fb99999], [1, 0], [0, 0x80000000], [0, 0x7ff00000]]) {
    byNumber.write('int', 16, [low | 0, high | 0]);
    view.setUint32(0, low, true);
    view.setUint32(4, high, true);
    assert.ok(Object.is(byName.read('double', 16), view.getFloat64(0, true)));
    assert.ok(Object.is(byName.read('float', 20), view.getFloat32(4, true)));
  }
});

test('the size of a device', () => {
  assert.equal(byNumber.size(), 4096);
  assert.equal(device('bench').size(), 64);
  assert.equal(device(-7).size(), 64);
});

// The error a call throws.
function thrown(call) {
  try {
    call();
  } catch (error) {
    return error;
  }
  return assert.fail('nothing was thrown');
}

test('a worker thread opens the package itself and shares the devices', async () => {
  byNumber.write('int', 40, 777);
  const worker = new Worker(`
    const { parentPort } = require('node:worker_threads');
    const pelmora = require('pelmora');
    pelmora.open();
    const rig = pelmora.device('rig');
    rig.write('int', 44, -5);
    parentPort.postMessage(rig.read('int', 40));`, { eval: true });
  const [read] = await once(worker, 'message');
  await once(worker, 'exit');
  assert.equal(read, 777);
  assert.equal(byNumber.read('int', 44), -5);
});

function assertPelmoraError(error, code, name, message, description) {
  assert.ok(error instanceof PelmoraError, `${description}: ${error}`);
  assert.ok(error instanceof Error, description);
  assert.equal(error.code, code, description);
  assert.equal(error.name, name, description);
  assert.equal(error.message, message, description);
}

test('a failed call throws PelmoraError with the status, its name and the library\'s message', () => {
  const notFound = [Status.StatusDeviceNotFound, 'StatusDeviceNotFound', 'Device not found.'];
  const pastEnd = [Status.StatusOffsetInvalid, 'StatusOffsetInvalid', 'Shared memory offset invalid.'];
  const cases = [
    ['read of an unknown number', () => device(99).read('int', 0), ...notFound, 'Pelmora_ReadInteger(99, 0x0)'],
    ['write to an unknown name', () => device('nope').write('short', 2, 5), ...notFound,
     'Pelmora_WriteShortByName("nope", 0x2, 5)'],
    ['size of an unknown name', () => device('nope').size(), ...notFound,
     'Pelmora_SharedMemorySizeByName("nope")'],
    ['read past the end', () => byNumber.read('int', 4096), ...pastEnd, 'Pelmora_ReadInteger(1, 0x1000)'],
    ['last bytes past the end', () => byName.read('double', 4090), ...pastEnd,
     'Pelmora_ReadDoubleByName("rig", 0xffa)'],
    ['second of two values past the end', () => byNumber.read('short', 4094, 2), ...pastEnd,
     'Pelmora_ReadShort(1, 0x1000)'],
    // The last two ints below 2^32 are a valid span: the library answers.
    ['last two ints of the offset range', () => byNumber.read('int', 0xfffffff8, 2), ...pastEnd,
     'Pelmora_ReadInteger(1, 0xfffffff8)'],
    ['last two bytes of the offset range', () => device(-7).read('byte', 0xfffffffe, 2), ...pastEnd,
     'Pelmora_ReadByte(-7, 0xfffffffe)'],
    ['last double of the offset range', () => byName.write('double', 0xfffffff8, [1]), ...pastEnd,
     'Pelmora_WriteDoubleByName("rig", 0xfffffff8, 1)'],
    ['write past the end', () => device(-7).write('byte', 64, 1), ...pastEnd,
     'Pelmora_WriteByte(-7, 0x40, 1)'],
  ];
  for (const [what, call, code, name, message, described] of cases) {
    const error = thrown(call);
    assertPelmoraError(error, code, name, message, what);
    assert.equal(error.call, described, what);
  }
});

test('several values that would run past the end write none of them', () => {
  byNumber.write('int', 4084, [1, 2, 3]);
  const before = accessLines(sim.trace).length;
  const error = thrown(() => byName.write('int', 4084, [7, 8, 9, 10]));
  assertPelmoraError(error, Status.StatusOffsetInvalid, 'StatusOffsetInvalid',
                     'Shared memory offset invalid.', 'four ints at 4084');
  assert.match(error.call, /past the device's 4096 bytes; nothing was written/);
  const calls = accessLines(sim.trace).slice(before);
  assert.equal(calls.length, 1, calls.join('\n'));
  assert.match(calls[0], /Pelmora_SharedMemorySizeByName/);
  assert.deepEqual(byNumber.read('int', 4084, 3), [1, 2, 3]);
});

test('two values: written when they end at the device\'s end, neither when the second runs past it', () => {
  byNumber.write('int', 4088, [5, 6]);
  assert.deepEqual(byName.read('int', 4088, 2), [5, 6]);
  const error = thrown(() => byName.write('int', 4090, [7, 8]));
  assertPelmoraError(error, Status.StatusOffsetInvalid, 'StatusOffsetInvalid',
                     'Shared memory offset invalid.', 'two ints at 4090');
  assert.match(error.call, /they end at 0x1002, past the device's 4096 bytes; nothing was written/);
  assert.deepEqual(byNumber.read('short', 4088, 4), [5, 0, 6, 0], 'the first int is unchanged');
});

// Each of these must throw its error before any call of the library.
const BAD_DEVICES = [
  ['number above the range', 32768, RangeError],
  ['number below the range', -32769, RangeError],
  ['fractional number', 1.5, RangeError],
  ['NaN', NaN, RangeError],
  ['name with a NUL', 'rig\0x', TypeError],
  ['null', null, TypeError],
  ['BigInt', 1n, TypeError],
  ['object', { number: 1 }, TypeError],
];

function badCalls(d) {
  return [
    ['unknown type', () => d.read('long', 0), TypeError],
    ['type not a string', () => d.read(4, 0), TypeError],
    ['negative offset', () => d.read('int', -1), RangeError],
    ['offset of 2^32', () => d.write('int', 2 ** 32, 1), RangeError],
    ['fractional offset', () => d.read('int', 0.5), RangeError],
    ['offset as a string', () => d.write('int', '4', 1), TypeError],
    ['count of 0', () => d.read('int', 0, 0), RangeError],
    ['fractional count', () => d.read('int', 0, 1.5), RangeError],
    ['last value past 2^32', () => d.read('int', 0xfffffffc, 2), RangeError],
    ['last written value past 2^32', () => d.write('double', 0xfffffff8, [1, 2]), RangeError],
    ['byte of 256', () => d.write('byte', 0, 256), RangeError],
    ['byte of -129', () => d.write('byte', 0, -129), RangeError],
    ['short of 32768', () => d.write('short', 0, 32768), RangeError],
    ['int of 2^31', () => d.write('int', 0, 2 ** 31), RangeError],
    ['fractional int', () => d.write('int', 0, 1.5), RangeError],
    ['int as a string', () => d.write('int', 0, '1'), TypeError],
    ['float beyond its range', () => d.write('float', 0, 1e39), RangeError],
    ['float that would be 0', () => d.write('float', 0, 1e-46), RangeError],
    ['double as a BigInt', () => d.write('double', 0, 1n), TypeError],
    ['third of three values bad', () => d.write('int', 0, [1, 2, 'x']), TypeError],
    ['last of three values out of range', () => d.write('short', 0, [1, 2, 40000]), RangeError],
    ['no values', () => d.write('int', 0, []), RangeError],
    ['values in an object', () => d.write('int', 0, { 0: 1, length: 1 }), TypeError],
    ['values in a DataView', () => d.write('int', 0, new DataView(new ArrayBuffer(8))), TypeError],
    ['values as BigInts', () => d.write('int', 0, new BigInt64Array(2)), TypeError],
    ['no value', () => d.write('int', 0), TypeError],
  ];
}

test('bad arguments throw TypeError or RangeError and call nothing', () => {
  byNumber.write('int', 0, [11, 22, 33, 44]);
  const before = accessLines(sim.trace).length;
  const memoryBefore = byNumber.read('int', 0, 4);
  const traced = accessLines(sim.trace).length;
  assert.equal(traced, before + 4, 'the trace shows every call that reaches the library');

  for (const [what, value, Kind] of BAD_DEVICES)
    assert.throws(() => device(value), Kind, `device: ${what}`);
  for (const d of [byNumber, byName]) {
    for (const [what, call, Kind] of badCalls(d)) {
      const error = thrown(call);
      assert.ok(error instanceof Kind && !(error instanceof PelmoraError),
                `${what} on ${d.name ?? d.number}: ${error}`);
    }
  }
  assert.deepEqual(accessLines(sim.trace).slice(traced), []);
  assert.deepEqual(byName.read('int', 0, 4), memoryBefore);
});
