'use strict';
// open() and close() in the order an application may call them, with the
// library named by its path. The tests run in order, in one process.

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const pelmora = require('pelmora');
const { useSimulator, environment } = require('./support.cjs');

const { device, PelmoraError, Status } = pelmora;
const sim = useSimulator('lifecycle');
const library = environment('PELMORA_TEST_LIBRARY');
const rig = device('rig');

test('close() before any open() does nothing, and loads nothing', () => {
  pelmora.close();
  pelmora.close();
});

test('a device before open() is refused without a call', () => {
  // Had close() loaded the package's own library, this would be its -1002,
  // and open({ library }) below would be refused.
  assert.throws(() => rig.read('int', 0), (error) => {
    assert.ok(!(error instanceof PelmoraError) && !(error instanceof TypeError));
    assert.match(error.message, /open\(\)/);
    return true;
  });
});

test('bad options are refused before anything loads', () => {
  assert.throws(() => pelmora.open({ libary: library }), TypeError);
  assert.throws(() => pelmora.open('pelmora.dll'), TypeError);
  assert.throws(() => pelmora.open({ library: 42 }), TypeError);
  const missing = path.win32.join(sim.dir, 'no-such-folder', 'pelmora.dll');
  assert.throws(() => pelmora.open({ library: missing }), (error) => {
    assert.ok(!(error instanceof PelmoraError));
    assert.ok(error.message.includes(missing), error.message);
    return true;
  });
});

test('a package without the library of process.arch says so', () => {
  // A copy without bin/, below the installation, so that it finds koffi.
  const copy = path.win32.join(sim.dir, 'no-library');
  fs.cpSync(path.dirname(require.resolve('pelmora')), copy, {
    recursive: true, filter: (source) => path.basename(source) !== 'bin',
  });
  const bare = require(path.win32.join(copy, 'index.cjs'));
  assert.notEqual(bare, pelmora);
  assert.throws(() => bare.open(), (error) => {
    assert.ok(!(error instanceof PelmoraError));
    assert.match(error.message, new RegExp(`no library for process.arch '${process.arch}'`));
    assert.match(error.message, /open\(\{ library \}\)/);
    return true;
  });
});

test('a failed Pelmora_Init throws PelmoraError, and open() can be tried again', () => {
  const good = fs.readFileSync(sim.config);
  fs.writeFileSync(sim.config, '1 rig 4096\n2 rig 64\n'); // the simulator refuses to load
  assert.throws(() => pelmora.open({ library }), (error) => {
    assert.ok(error instanceof PelmoraError);
    assert.equal(error.code, Status.StatusLoadLibraryFailed);
    assert.equal(error.name, 'StatusLoadLibraryFailed');
    assert.equal(error.message, 'Unable to load DLL.');
    assert.equal(error.call, 'Pelmora_Init()');
    return true;
  });
  fs.writeFileSync(sim.config, good);
  pelmora.open({ library });
  assert.equal(pelmora.load({ library }).library.toLowerCase(), library.toLowerCase());
});

test('open() again while open changes nothing', () => {
  rig.write('double', 8, 2.5);
  pelmora.open({ library });
  assert.equal(rig.read('double', 8), 2.5);
});

test('another library than the loaded one is refused', () => {
  assert.throws(() => pelmora.load(), /is loaded already/);
  assert.equal(rig.read('double', 8), 2.5);
});

test('the loaded library named in other letter case is the same file', () => {
  const raw = pelmora.load({ library });
  for (const spelling of [library.toUpperCase(), library.toLowerCase()]) {
    assert.equal(pelmora.load({ library: spelling }), raw, spelling);
    pelmora.open({ library: spelling });
  }
  assert.equal(rig.read('double', 8), 2.5);
});

test('after close() a call throws the library\'s status; open() binds the provider again', () => {
  pelmora.close();
  const closed = 'Unable to load DLL. The library was closed with close(); open() opens it again.';
  const calls = [
    ['read', () => rig.read('double', 8)],
    ['write', () => device(1).write('int', 0, [1, 2])],
    ['size', () => rig.size()],
  ];
  for (const [what, call] of calls) {
    assert.throws(call, (error) => {
      assert.ok(error instanceof PelmoraError, what);
      assert.equal(error.code, Status.StatusLoadLibraryFailed, what);
      assert.equal(error.message, closed, what);
      return true;
    });
  }
  pelmora.close(); // a second close() is harmless
  pelmora.open({ library });
  assert.equal(rig.read('double', 8), 2.5, 'the simulator kept the value');
  pelmora.close();
});

test('a -1002 of open() itself does not say the library was closed', () => {
  const good = fs.readFileSync(sim.config);
  fs.writeFileSync(sim.config, '1 rig 4096\n2 rig 64\n'); // the simulator refuses to load
  try {
    assert.throws(() => pelmora.open({ library }), (error) => {
      assert.equal(error.code, Status.StatusLoadLibraryFailed);
      assert.equal(error.message, 'Unable to load DLL.');
      return true;
    });
    assert.throws(() => rig.read('int', 0), { message: 'Unable to load DLL.' });
  } finally {
    fs.writeFileSync(sim.config, good);
  }
});
