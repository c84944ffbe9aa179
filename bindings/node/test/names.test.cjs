'use strict';
// Device names beyond ASCII: the simulator keeps its names in the active
// code page, and the package must reach them from JavaScript strings, in
// the idiomatic layer and in the raw functions, under the single-byte code
// page 1252 and the double-byte 932 (which Wine takes from the locale).

const test = require('node:test');
const assert = require('node:assert/strict');
const koffi = require('koffi');
const pelmora = require('pelmora');
const { useSimulator } = require('./support.cjs');

const { device, load, PelmoraError, Status } = pelmora;
const activeCodePage = koffi.load('kernel32.dll').func('unsigned int __stdcall GetACP(void)')();

// For each code page: a name it holds and its bytes there; a name it cannot
// hold and the character named for it; a name the system would turn into
// the ASCII one beside it by a look-alike (ū as u), which must not reach it.
const PAGES = {
  1252: { name: 'pümp', bytes: [0x70, 0xfc, 0x6d, 0x70], foreign: 'pümpダクト',
          missing: /"ダ" \(U\+30C0\)/, lookalike: 'pūmp', ascii: 'pump' },
  932: { name: 'ダクト', bytes: [0x83, 0x5f, 0x83, 0x4e, 0x83, 0x67], foreign: 'ダクトpüm',
         missing: /"ü" \(U\+00FC\)/, lookalike: 'pümp', ascii: 'pump' },
};
const page = PAGES[activeCodePage];
const skip = page === undefined && `no names for the active code page ${activeCodePage}`;

test('names beyond ASCII', { skip }, async (t) => {
  const sim = useSimulator('names', `1 ${page.name} 64\n2 ${page.ascii} 64\n`);
  const raw = load();
  pelmora.open();
  t.after(() => pelmora.close());
  device(1).write('int', 0, 1234);
  device(2).write('int', 0, 5678);

  await t.test('reach the device in the idiomatic layer and in the raw functions', () => {
    const named = device(page.name);
    assert.equal(named.name, page.name);
    assert.equal(named.read('int', 0), 1234);
    named.write('short', 4, -3);
    assert.equal(device(1).read('short', 4), -3);
    assert.equal(named.size(), 64);

    const out = new Int32Array(1);
    assert.equal(raw.Pelmora_ReadIntegerByName(page.name, 0, out), 0);
    assert.equal(out[0], 1234);
    assert.equal(raw.Pelmora_WriteShortByName(page.name, 6, 9), 0);
    assert.equal(device(1).read('short', 6), 9);
    const size = [0];
    assert.equal(raw.Pelmora_SharedMemorySizeByName(page.name, size), 0);
    assert.equal(size[0], 64);
  });

  await t.test('a Buffer passes its bytes as they are, with or without a NUL after them', () => {
    const out = [0];
    const bytes = Buffer.from(page.bytes);
    assert.equal(raw.Pelmora_ReadIntegerByName(bytes, 0, out), 0);
    assert.equal(out[0], 1234);
    assert.equal(raw.Pelmora_ReadIntegerByName(Buffer.concat([bytes, Buffer.alloc(1)]), 0, out), 0);
    // The name's UTF-8 bytes are not its bytes in the code page.
    assert.equal(raw.Pelmora_ReadIntegerByName(Buffer.from(page.name), 0, out),
                 Status.StatusDeviceNotFound);
  });

  await t.test('a name the code page cannot hold exactly throws RangeError naming the character', () => {
    const refused = [
      ['device()', () => device(page.foreign)],
      ['raw read', () => raw.Pelmora_ReadDoubleByName(page.foreign, 0, [0])],
      ['raw write', () => raw.Pelmora_WriteByteByName(page.foreign, 0, 1)],
      ['raw size', () => raw.Pelmora_SharedMemorySizeByName(page.foreign, [0])],
    ];
    for (const [what, call] of refused) {
      assert.throws(call, (error) => {
        assert.ok(error instanceof RangeError && !(error instanceof PelmoraError), what);
        assert.match(error.message, page.missing, what);
        assert.match(error.message, new RegExp(`code page \\(${activeCodePage}\\)`), what);
        return true;
      }, what);
    }
    // A look-alike, and a lone surrogate, are refused rather than turned
    // into another name.
    for (const name of [page.lookalike, 'p\ud800mp']) {
      assert.throws(() => device(name), RangeError, name);
      assert.throws(() => raw.Pelmora_ReadIntegerByName(name, 0, [0]), RangeError, name);
    }
    assert.equal(device(2).read('int', 0), 5678);
  });

  void sim;
});
