'use strict';
// 64-bit Node.js: the 64-bit library answers through its helper beside it,
// and an open() that cannot start it says which file is missing. A process
// of its own, since a process loads one library.

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const pelmora = require('pelmora');
const { useSimulator, environment } = require('./support.cjs');

const skip = process.arch !== 'x64' && 'only the 64-bit library has a helper';

test('open() names the missing helper', { skip }, () => {
  const sim = useSimulator('helper');
  const alone = path.win32.join(sim.dir, 'alone');
  fs.mkdirSync(alone);
  const library = path.win32.join(alone, 'pelmora.dll');
  fs.copyFileSync(environment('PELMORA_TEST_LIBRARY'), library);
  const helper = path.win32.join(alone, 'pelmora-host.exe');
  assert.throws(() => pelmora.open({ library }), (error) => {
    assert.ok(error instanceof pelmora.PelmoraError);
    assert.equal(error.code, pelmora.Status.StatusLoadLibraryFailed);
    assert.ok(error.message.startsWith('Unable to load DLL. '), error.message);
    assert.ok(error.message.includes(`There is no ${helper}`), error.message);
    return true;
  });
  // With the helper beside it, the same library opens.
  fs.copyFileSync(path.win32.join(path.win32.dirname(environment('PELMORA_TEST_LIBRARY')),
                                  'pelmora-host.exe'), helper);
  pelmora.open({ library });
  try {
    assert.equal(pelmora.device('rig').size(), 4096);
  } finally {
    pelmora.close();
  }
});
