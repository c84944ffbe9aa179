'use strict';
// The 25 functions as they are: bound by name with their prototypes,
// returning the library's statuses, writing their out-arguments.

const test = require('node:test');
const assert = require('node:assert/strict');
const { load, Status } = require('pelmora');
const { useSimulator, exportedNames, environment } = require('./support.cjs');

useSimulator('raw');
const raw = load();

test('binds every export of the library, and nothing else', () => {
  // The Node.js this suite was meant for, so that the package's own library
  // below is the one of that pointer size.
  assert.equal(process.arch, environment('PELMORA_TEST_ARCH'));
  const names = Object.keys(raw).filter((key) => key !== 'library').sort();
  assert.deepEqual(names, exportedNames().sort());
  assert.equal(names.length, 25);
  assert.ok(raw.library.toLowerCase().endsWith(`\\bin\\${process.arch}\\pelmora.dll`),
            raw.library);
});

test('access before Pelmora_Init reaches no provider, and leaves the variables as they were', () => {
  const array = [12345];
  const typed = new Float64Array([-6.5]);
  assert.equal(raw.Pelmora_ReadInteger(1, 0, array), Status.StatusLoadLibraryFailed);
  assert.equal(raw.Pelmora_ReadDoubleByName('rig', 0, typed), Status.StatusLoadLibraryFailed);
  assert.equal(raw.Pelmora_WriteDoubleByName('rig', 0, 1.5), Status.StatusLoadLibraryFailed);
  assert.equal(array[0], 12345);
  assert.equal(typed[0], -6.5);
});

test('Pelmora_GetErrorString gives the library\'s messages', () => {
  assert.equal(raw.Pelmora_GetErrorString(-1005), 'Device not found.');
  assert.equal(raw.Pelmora_GetErrorString(-1009), 'Unknown Dravex Error.');
  assert.equal(raw.Pelmora_GetErrorString(0), 'Unknown error.');
  assert.equal(raw.Pelmora_GetErrorString(-7), 'Unknown error.');
});

test('with the simulator bound', async (t) => {
  assert.equal(raw.Pelmora_Init(), 0);
  t.after(() => raw.Pelmora_Uninit());

  await t.test('a write and a read of each type, by number and by name, with both kinds of out-argument', () => {
    const cases = [
      // type word, value written, value read back, typed array for the out-argument
      ['Integer', -2147483648, -2147483648, Int32Array],
      ['Short', -32768, -32768, Int16Array],
      ['Byte', -128, -128, Int8Array],
      ['Float', 0.1, Math.fround(0.1), Float32Array],
      ['Double', -0.1, -0.1, Float64Array],
    ];
    for (const [word, value, expected, Typed] of cases) {
      assert.equal(raw[`Pelmora_Write${word}`](1, 8, value), 0, word);
      const array = [0];
      assert.equal(raw[`Pelmora_Read${word}ByName`]('rig', 8, array), 0, word);
      assert.equal(array[0], expected, word);
      assert.equal(raw[`Pelmora_Write${word}ByName`]('rig', 16, value), 0, word);
      const typed = new Typed(1);
      assert.equal(raw[`Pelmora_Read${word}`](1, 16, typed), 0, word);
      assert.equal(typed[0], expected, word);
    }
  });

  await t.test('the size queries', () => {
    const bytes = [0];
    assert.equal(raw.Pelmora_SharedMemorySize(-7, bytes), 0);
    assert.equal(bytes[0], 64);
    const typed = new Uint32Array(1);
    assert.equal(raw.Pelmora_SharedMemorySizeByName('rig', typed), 0);
    assert.equal(typed[0], 4096);
  });

  await t.test('a typed array of another width or kind is refused before the call', () => {
    raw.Pelmora_WriteDouble(1, 0, 0.5);
    // Of the same width, either sign is taken.
    const taken = [
      ['Integer', Uint32Array], ['Short', Uint16Array], ['Byte', Uint8Array],
      ['Byte', Uint8ClampedArray], ['Byte', Buffer],
    ];
    for (const [word, Typed] of taken) {
      const typed = new Typed(1);
      assert.equal(raw[`Pelmora_Read${word}`](1, 0, typed), 0, `${word}, ${Typed.name}`);
      assert.equal(raw[`Pelmora_Read${word}ByName`]('rig', 0, typed), 0, `${word}, ${Typed.name}`);
    }
    assert.equal(raw.Pelmora_SharedMemorySize(1, new Int32Array(1)), 0);
    const refused = [
      // function, value argument, error, what the message names
      ['Pelmora_ReadInteger', new Float64Array(1), TypeError, /Int32Array or a Uint32Array for its value, not a Float64Array/],
      ['Pelmora_ReadInteger', new Float32Array(1), TypeError, /not a Float32Array/],
      ['Pelmora_ReadInteger', new Int16Array(2), TypeError, /not an Int16Array/],
      ['Pelmora_ReadIntegerByName', new BigInt64Array(1), TypeError, /not a BigInt64Array/],
      ['Pelmora_ReadShort', new Int32Array(1), TypeError, /not an Int32Array/],
      ['Pelmora_ReadByte', new Int16Array(1), TypeError, /not an Int16Array/],
      ['Pelmora_ReadFloat', new Int32Array(1), TypeError, /takes a Float32Array for its value, not an Int32Array/],
      ['Pelmora_ReadFloatByName', new Float64Array(1), TypeError, /not a Float64Array/],
      ['Pelmora_ReadDouble', new BigInt64Array(1), TypeError, /not a BigInt64Array/],
      ['Pelmora_ReadDouble', new Float32Array(2), TypeError, /not a Float32Array/],
      ['Pelmora_ReadDoubleByName', new DataView(new ArrayBuffer(8)), TypeError, /not a DataView/],
      ['Pelmora_SharedMemorySize', new Float32Array(1), TypeError, /not a Float32Array/],
      ['Pelmora_SharedMemorySizeByName', new Uint16Array(2), TypeError, /not a Uint16Array/],
      // The right kind, but no room for the value.
      ['Pelmora_ReadDouble', new Float64Array(0), RangeError, /the Float64Array is empty/],
      ['Pelmora_ReadIntegerByName', new Int32Array(0), RangeError, /empty/],
    ];
    for (const [name, out, Kind, message] of refused) {
      const device = name.endsWith('ByName') ? 'rig' : 1;
      const call = name.startsWith('Pelmora_SharedMemorySize') ? () => raw[name](device, out)
                                                                : () => raw[name](device, 0, out);
      assert.throws(call, (error) => {
        assert.ok(error instanceof Kind, `${name}, ${out.constructor.name}: ${error}`);
        assert.match(error.message, message, name);
        assert.match(error.message, new RegExp(`^${name} `), name);
        return true;
      });
      if (out.length > 0)
        assert.ok(Array.from(out).every((v) => v == 0), `${name} wrote into its ${out.constructor.name}`);
    }
  });

  await t.test('failures come back as statuses', () => {
    const out = [0];
    const cases = [
      ['unknown number', () => raw.Pelmora_ReadInteger(99, 0, out), Status.StatusDeviceNotFound],
      ['unknown name', () => raw.Pelmora_ReadDoubleByName('nope', 0, out), Status.StatusDeviceNotFound],
      ['empty name', () => raw.Pelmora_WriteByteByName('', 0, 1), Status.StatusDeviceNotFound],
      ['size of unknown', () => raw.Pelmora_SharedMemorySize(99, out), Status.StatusDeviceNotFound],
      ['last bytes past the end', () => raw.Pelmora_ReadDouble(1, 4089, out), Status.StatusOffsetInvalid],
      ['write past the end', () => raw.Pelmora_WriteShortByName('rig', 4095, 1), Status.StatusOffsetInvalid],
      ['largest offset', () => raw.Pelmora_ReadByte(-7, 0xffffffff, out), Status.StatusOffsetInvalid],
      ['null out-argument', () => raw.Pelmora_ReadInteger(1, 0, null), Status.StatusInvalidParameter],
      ['null name', () => raw.Pelmora_ReadIntegerByName(null, 0, out), Status.StatusInvalidParameter],
      ['null name, write', () => raw.Pelmora_WriteFloatByName(null, 0, 1), Status.StatusInvalidParameter],
      ['null size', () => raw.Pelmora_SharedMemorySizeByName('rig', null), Status.StatusInvalidParameter],
    ];
    for (const [what, call, status] of cases)
      assert.equal(call(), status, what);
  });
});
