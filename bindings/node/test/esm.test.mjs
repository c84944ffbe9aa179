// The ES module entry: the CommonJS entry's own objects, named and as the
// default export.
import test from 'node:test';
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';
import pelmora, { open, close, device, load, PelmoraError, Status, types } from 'pelmora';

const require = createRequire(import.meta.url);
const cjs = require('pelmora');
const { useSimulator } = require('./support.cjs');

test('the named exports are those of require()', () => {
  assert.deepEqual(Object.keys(pelmora).sort(), Object.keys(cjs).sort());
  const named = { open, close, device, load, PelmoraError, Status, types };
  assert.deepEqual(Object.keys(named).sort(), Object.keys(cjs).sort());
  for (const [name, value] of Object.entries(named))
    assert.equal(value, cjs[name], name);
});

test('a round trip through the ES module entry', () => {
  useSimulator('esm');
  open();
  try {
    device('bench').write('short', 2, [-2, 3]);
    assert.deepEqual(device(-7).read('short', 2, 2), [-2, 3]);
    assert.equal(types.length, 5);
  } finally {
    close();
  }
});
