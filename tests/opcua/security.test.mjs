// pelmora opcua serve's security: who may write what, over which channel,
// with which certificate. Each refusal leaves the devices' memory as it
// was, byte for byte.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import {createRequire} from 'node:module';
import path from 'node:path';
import {after, before, test} from 'node:test';

import {OpcuaRig, freePort, opcua, refusal, until} from './harness.mjs';

const {AttributeIds, DataType, StatusCodes} = opcua;
const types = createRequire(path.join(process.env.PELMORA_OPCUA_MODULES, 'x.js'))('node-opcua-types');
const kUser = {userName: 'alice', password: 'correct horse battery'};

let rig, writable, readOnly;

// A certificate clientCertificate() made earlier in the rig.
function certificateOf(name) {
  return {certificateFile: path.join(rig.folder, `${name}.cert.pem`),
          privateKeyFile: path.join(rig.folder, `${name}.key.pem`), applicationUri: 'urn:pelmora:opcua-tests'};
}

function rejected(folder) {
  const dir = path.join(rig.folder, folder, 'rejected');
  return fs.existsSync(dir) ? fs.readdirSync(dir) : [];
}

async function write(session, label, dataType, value) {
  return (await session.write({nodeId: `ns=1;s=${label}`, attributeId: AttributeIds.Value,
                               value: {value: {dataType, value}}})).name;
}

before(async () => {
  rig = new OpcuaRig();
  await rig.ok('write', 'int', 'daq0', '0', '1000');
  const added = await rig.toolWithInput(`${kUser.password}\r\nignored\r\n`,
                                        'opcua', 'passwd', 'users.txt', 'alice');
  assert.equal(added.code, 0, added.err);
  assert.match(added.out, /^added alice in users\.txt\n$/);
  [writable, readOnly] = [await rig.opcuaServe('--allow-write', '--users', 'users.txt'),
                          await rig.opcuaServe('--users', 'users.txt', '--pki', 'ro-pki')];
});

after(() => rig?.remove());

test('the users file holds a salted PBKDF2 hash, never the password; passwd replaces a user', async () => {
  const text = fs.readFileSync(path.join(rig.folder, 'users.txt'), 'utf8');
  assert.match(text, /^alice:pbkdf2-sha256:(\d+):[0-9a-f]{32}:[0-9a-f]{64}\n$/);
  assert.ok(Number(/:(\d+):/.exec(text)[1]) >= 100000);
  assert.ok(!text.includes('horse'));
  const again = await rig.toolWithInput('other password\n', 'opcua', 'passwd', 'copy.txt', 'bob');
  assert.equal(again.code, 0, again.err);
  fs.appendFileSync(path.join(rig.folder, 'copy.txt'), '# a comment\n');
  const before = fs.readFileSync(path.join(rig.folder, 'copy.txt'), 'utf8');
  const replaced = await rig.toolWithInput('other password\n', 'opcua', 'passwd', 'copy.txt', 'bob');
  assert.match(replaced.out, /changed the password of bob/);
  const afterText = fs.readFileSync(path.join(rig.folder, 'copy.txt'), 'utf8');
  assert.equal(afterText.split('\n').length, before.split('\n').length);
  assert.notEqual(afterText.split('\n')[0], before.split('\n')[0], 'a new salt');
  assert.ok(afterText.includes('# a comment'));
  for (const [input, user, message] of [['\n', 'carol', /1 to 256 bytes/],
                                       ['x\n', 'bad:name', /may hold only/],
                                       [Buffer.from('caf\xe9\n', 'latin1'), 'dave', /must be UTF-8: byte 4/],
                                       [Buffer.from('a\0b\n', 'latin1'), 'erin', /may not hold a NUL/],
                                       [`${'p'.repeat(257)}\n`, 'fred', /1 to 256 bytes/]]) {
    const refused = await rig.toolWithInput(input, 'opcua', 'passwd', 'copy.txt', user);
    assert.equal(refused.code, 2, `${user}: ${refused.err}`);
    assert.match(refused.err, message);
  }
  assert.doesNotMatch(fs.readFileSync(path.join(rig.folder, 'copy.txt'), 'utf8'), /^(carol|dave|erin|fred):/m);
  const longest = await rig.toolWithInput(`${'\u00e9'.repeat(128)}\n`, 'opcua', 'passwd', 'copy.txt', 'gina');
  assert.equal(longest.code, 0, longest.err);
});

test('on every address the first line is the URL that reaches the server here, with a warning', async () => {
  const port = await freePort();
  const everywhere = await rig.opcuaServe('--listen', `0.0.0.0:${port}`, '--pki', 'any-pki');
  assert.equal(everywhere.url, `opc.tcp://127.0.0.1:${port}`);
  assert.match(everywhere.err, /warning: listening on 0\.0\.0\.0, which other machines can reach/);
  const {session, close} = await rig.connect(everywhere);
  assert.equal((await OpcuaRig.read(session, ['count'])).count.statusCode.name, 'Good');
  await close();
  assert.doesNotMatch(writable.err, /warning: listening/);
});

test('--allow-write without --users refuses to start; so does a port already taken', async () => {
  const result = await rig.tool('opcua', 'serve', '--allow-write', '--listen', '127.0.0.1:4999', 'rig.list');
  assert.equal(result.code, 2);
  assert.match(result.err, /--allow-write needs --users/);
  const taken = await rig.tool('opcua', 'serve', '--listen', `127.0.0.1:${writable.port}`,
                               '--pki', 'other-pki', '--duration', '5s', 'rig.list');
  assert.equal(taken.code, 1);
  assert.match(taken.err, /cannot listen on 127\.0\.0\.1:\d+ \(the port is in use/);
  assert.equal(taken.out, '');
});

test('the None endpoint offers only anonymous log-in, the encrypted ones a user name too; --no-insecure offers no None endpoint', async () => {
  const {client, close} = await rig.connect(writable);
  try {
    const endpoints = await client.getEndpoints();
    const tokens = Object.fromEntries(endpoints.map((e) => [
      `${opcua.MessageSecurityMode[e.securityMode]} ${e.securityPolicyUri.split('#')[1]}`,
      e.userIdentityTokens.map((t) => opcua.UserTokenType[t.tokenType]).sort().join(',')]));
    assert.deepEqual(tokens, {
      'None None': 'Anonymous',
      'SignAndEncrypt Basic256Sha256': 'Anonymous,UserName',
      'SignAndEncrypt Aes128_Sha256_RsaOaep': 'Anonymous,UserName',
    });
  } finally {
    await close();
  }
  // --no-insecure: None serves discovery only.
  const strict = await rig.opcuaServe('--no-insecure', '--pki', 'strict-pki');
  const discovery = opcua.OPCUAClient.create({endpointMustExist: false,
                                              connectionStrategy: {maxRetry: 0}});
  await discovery.connect(strict.url);
  const endpoints = await discovery.getEndpoints();
  await discovery.disconnect();
  assert.deepEqual(endpoints.map((e) => opcua.MessageSecurityMode[e.securityMode]),
                   ['SignAndEncrypt', 'SignAndEncrypt']);
  assert.notEqual(await refusal(rig.connect(strict)), 'resolved');
});

test("the server's certificate is the user's: a failed start stores none, another address keeps it, --renew keeps the old pair", async () => {
  const port = await freePort();
  const run = (address, pki = 'moving-pki') => rig.tool('opcua', 'serve', '--listen', `${address}:${port}`,
                                                        '--pki', pki, '--duration', '1s', 'rig.list');
  const thumbprint = async () => /  cert\.der\n    subject .*\n    thumbprint  ([0-9A-F]{40})/.exec(
      await rig.ok('opcua', 'certs', 'moving-pki'))[1];
  const own = path.join(rig.folder, 'moving-pki', 'own');
  // A start that fails (the port is taken) leaves nothing behind.
  const taken = await rig.tool('opcua', 'serve', '--listen', `127.0.0.1:${writable.port}`,
                               '--pki', 'moving-pki', '--duration', '1s', 'rig.list');
  assert.equal(taken.code, 1, taken.err);
  assert.ok(!fs.existsSync(path.join(own, 'cert.der')), 'a failed start stored a certificate');
  const first = await run('127.0.0.1');
  assert.equal(first.code, 0, first.err);
  assert.match(first.err, /made the server's certificate moving-pki\\own\\cert\.der for URI:urn:.*, DNS:localhost, IP:127\.0\.0\.1 \(none was there\)/);
  const made = await thumbprint();
  // The key's ACL is its owner's alone; Wine maps that to a mode without
  // any right for other users (and the owner's rights to the group too).
  assert.equal(fs.statSync(path.join(own, 'private', 'key.der')).mode & 0o007, 0, 'every user may read the key');
  const renewHint = /warning: the server's certificate .* is for .*IP:127\.0\.0\.1.*, not .*IP:127\.0\.0\.2: .*'pelmora opcua certs moving-pki --renew --address 127\.0\.0\.2'/;
  for (const [address, warned] of [['127.0.0.2', true], ['127.0.0.1', false]]) {
    const result = await run(address);
    assert.equal(result.code, 0, result.err);
    assert.doesNotMatch(result.err, /made the server's certificate/, address);
    assert.equal(await thumbprint(), made, `${address}: the certificate changed`);
    if (warned)
      assert.match(result.err, renewHint);
    else
      assert.doesNotMatch(result.err, /warning: the server's certificate/);
  }
  const renewed = await rig.ok('opcua', 'certs', 'moving-pki', '--renew', '--address', '127.0.0.2');
  assert.match(renewed, /made the server's certificate moving-pki\\own\\cert\.der for .*IP:127\.0\.0\.2; the old one is kept as moving-pki\\own\\cert-\d{8}-\d{6}\.der/);
  const kept = fs.readdirSync(own).filter((f) => /^cert-\d{8}-\d{6}\.der$/.test(f));
  assert.equal(kept.length, 1, fs.readdirSync(own).join(' '));
  assert.equal(fs.readdirSync(path.join(own, 'private')).filter((f) => /^key-\d{8}-\d{6}\.der$/.test(f)).length, 1);
  const listing = await rig.ok('opcua', 'certs', 'moving-pki');
  assert.match(listing, new RegExp(`  ${kept[0].replace('.', '\\.')}\n    subject .*\n    thumbprint  ${made}`));
  const next = await thumbprint();
  assert.notEqual(next, made);
  assert.doesNotMatch((await run('127.0.0.2')).err, /warning: the server's certificate/);
  // Another address with as many names is still another address.
  assert.match((await run('127.0.0.3')).err, /warning: the server's certificate .* not .*IP:127\.0\.0\.3/);
  assert.equal(await thumbprint(), next);
  // A certificate that does not parse stops the start, and stays as it is.
  fs.writeFileSync(path.join(own, 'cert.der'), 'not a certificate');
  const broken = await run('127.0.0.1');
  assert.equal(broken.code, 1);
  assert.match(broken.err, /moving-pki\\own\\cert\.der is not a certificate; 'pelmora opcua certs moving-pki --renew' makes a new pair/);
  assert.equal(fs.readFileSync(path.join(own, 'cert.der'), 'utf8'), 'not a certificate');
});

test('an unknown client certificate is refused and stored in rejected, and accepted after trust', async () => {
  assert.deepEqual(rejected('pelmora-pki'), []);
  const first = await refusal(rig.connect(writable, {security: 'Basic256Sha256'}));
  assert.notEqual(first, 'resolved');
  const stored = rejected('pelmora-pki');
  assert.equal(stored.length, 1);
  assert.match(stored[0], /^[A-Za-z0-9._@-]+_\[[0-9A-F]{40}\]\.der$/);
  assert.match(writable.err, /refused the client certificate .*BadCertificateUntrusted/);
  const listing = await rig.ok('opcua', 'certs', 'pelmora-pki');
  assert.match(listing, new RegExp(`rejected:\\n  ${stored[0].replace(/[[\]]/g, '\\$&')}\\n    subject`));
  assert.match(listing, /own:\n  cert\.der\n    subject     CN=Pelmora OPC UA server@/);

  assert.equal((await rig.ok('opcua', 'trust', 'pelmora-pki', stored[0])).trim(), `trusted\\${stored[0]}`);
  assert.deepEqual(rejected('pelmora-pki'), []);
  const {session, close} = await rig.connect(writable, {security: 'Basic256Sha256'});
  await close();
  assert.ok(session);
  // The other server's folder gets the same certificate as a file.
  const file = path.join('pelmora-pki', 'trusted', stored[0]).replace(/\//g, '\\');
  await rig.ok('opcua', 'trust', 'ro-pki', file);
});

test('a user logged in over SignAndEncrypt writes every type, as another process then reads it', async () => {
  for (const security of ['Basic256Sha256', 'Aes128_Sha256_RsaOaep']) {
    const {session, close} = await rig.connect(writable, {security, user: kUser});
    try {
      assert.equal(await write(session, 'count', DataType.Int32, -2147483648), 'Good');
      assert.equal(await write(session, 'flow', DataType.Double, 1e300), 'Good');
      assert.equal(await write(session, 'level', DataType.Float, 0.5), 'Good');
      assert.equal(await write(session, 'mode', DataType.Byte, 255), 'Good');
      assert.equal(await write(session, 'delta', DataType.Int16, -2), 'Good');
    } finally {
      await close();
    }
    assert.equal((await rig.ok('read', 'int', 'daq0', '0')).trim(), '-2147483648');
    assert.equal((await rig.ok('read', 'double', 'daq0', '0x10')).trim(), '1e+300');
    assert.equal((await rig.ok('read', 'float', 'pump', '4')).trim(), '0.5');
    assert.equal((await rig.ok('read', 'byte', 'daq0', '0x20')).trim(), '255');
    assert.equal((await rig.ok('read', 'short', 'daq0', '0x22')).trim(), '-2');
    await rig.ok('write', 'int', 'daq0', '0', '1000');
  }
});

test('every refused write or log-in leaves the memory as it was', async (t) => {
  const anonymous = await rig.connect(writable);
  const anonymousSecure = await rig.connect(writable, {security: 'Basic256Sha256'});
  const user = await rig.connect(writable, {security: 'Basic256Sha256', user: kUser});
  const userReadOnly = await rig.connect(readOnly, {security: 'Basic256Sha256', user: kUser});
  t.after(async () => {
    for (const c of [anonymous, anonymousSecure, user, userReadOnly])
      await c.close();
  });
  const memory = await rig.memory();
  const cases = [
    ['an anonymous write over None', () => write(anonymous.session, 'count', DataType.Int32, 1)],
    ['an anonymous write over SignAndEncrypt',
     () => write(anonymousSecure.session, 'count', DataType.Int32, 1)],
    ['a user write to a server without --allow-write',
     () => write(userReadOnly.session, 'count', DataType.Int32, 1)],
    ['a write of another type', () => write(user.session, 'count', DataType.Double, 1)],
    // Types the stack converts on its own were it not for the server's
    // check: each must be refused as well.
    ['an SByte to a Byte', () => write(user.session, 'mode', DataType.SByte, -1), 'BadTypeMismatch'],
    ['a UInt16 to an Int16', () => write(user.session, 'delta', DataType.UInt16, 65535), 'BadTypeMismatch'],
    ['a Float to a Double', () => write(user.session, 'flow', DataType.Float, 0.5), 'BadTypeMismatch'],
    ['a write with a Bad status', async () => (await user.session.write({
      nodeId: 'ns=1;s=count', attributeId: AttributeIds.Value,
      value: {value: {dataType: DataType.Int32, value: 7}, statusCode: StatusCodes.BadDeviceFailure}})).name,
     'BadWriteNotSupported'],
    ['a write with an Uncertain status', async () => (await user.session.write({
      nodeId: 'ns=1;s=count', attributeId: AttributeIds.Value,
      value: {value: {dataType: DataType.Int32, value: 7}, statusCode: StatusCodes.UncertainLastUsableValue}})).name,
     'BadWriteNotSupported'],
    ['a write with a source timestamp', async () => (await user.session.write({
      nodeId: 'ns=1;s=count', attributeId: AttributeIds.Value,
      value: {value: {dataType: DataType.Int32, value: 7}, sourceTimestamp: new Date()}})).name,
     'BadWriteNotSupported'],
    ['a write of an array', async () => (await user.session.write({
      nodeId: 'ns=1;s=count', attributeId: AttributeIds.Value,
      value: {value: {dataType: DataType.Int32, arrayType: opcua.VariantArrayType.Array,
                      value: new Int32Array([1, 2])}}})).name],
    ['a write of another attribute', async () => (await user.session.write({
      nodeId: 'ns=1;s=count', attributeId: AttributeIds.DisplayName,
      value: {value: {dataType: DataType.LocalizedText, value: {text: 'x'}}}})).name],
    ['a write of a variable outside the list', async () => (await user.session.write({
      nodeId: 'ns=0;i=2267', attributeId: AttributeIds.Value,  // Server.ServiceLevel
      value: {value: {dataType: DataType.Byte, value: 1}}})).name],
    ['a write of an unknown node', () => write(user.session, 'nosuch', DataType.Int32, 1)],
    ['a wrong password', () => rig.connect(writable, {security: 'Basic256Sha256',
                                                      user: {...kUser, password: 'wrong'}})],
    ['an unknown user', () => rig.connect(writable, {security: 'Aes128_Sha256_RsaOaep',
                                                     user: {userName: 'mallory', password: 'x'}})],
    ['a password over None', () => rig.connect(writable, {user: kUser})],
    // The client above refuses on its own; this one sends the password
    // over the None channel anyway, for the server to refuse.
    ['a password sent over None regardless', () => new Promise((resolve, reject) => {
      anonymous.session.performMessageTransaction(new types.ActivateSessionRequest({
        userIdentityToken: new types.UserNameIdentityToken({
          policyId: 'username-sign+encrypt#Basic256Sha256', userName: kUser.userName,
          password: Buffer.from(kUser.password)}),
        clientSignature: {}, userTokenSignature: {}, localeIds: []}), (error, response) =>
        error ? reject(error) : resolve(response.responseHeader.serviceResult.name));
    })],
    ['adding a node', () => new Promise((resolve, reject) => {
      user.session.performMessageTransaction(new types.AddNodesRequest({nodesToAdd: [{
        parentNodeId: 'ns=1;i=1', referenceTypeId: 'ns=0;i=47', requestedNewNodeId: 'ns=1;s=added',
        browseName: {namespaceIndex: 1, name: 'added'}, nodeClass: opcua.NodeClass.Variable,
        typeDefinition: 'ns=0;i=63'}]}), (error, response) =>
        error ? reject(error) : resolve(response.results[0].statusCode.name));
    })],
    ['deleting a node', () => new Promise((resolve, reject) => {
      user.session.performMessageTransaction(new types.DeleteNodesRequest({nodesToDelete: [{
        nodeId: 'ns=1;s=count', deleteTargetReferences: true}]}), (error, response) =>
        error ? reject(error) : resolve(response.results[0].name));
    })],
  ];
  for (const [name, attempt, expected] of cases) {
    let outcome;
    try {
      const result = await attempt();
      outcome = typeof result === 'string' ? result : 'accepted';
      if (result && result.close)
        await result.close();
    } catch (error) {
      outcome = `refused: ${error.message.split('\n')[0]}`;
    }
    t.diagnostic(`${name}: ${outcome}`);
    assert.ok(/^Bad|^refused/.test(outcome), `${name}: ${outcome}`);
    if (expected)
      assert.equal(outcome, expected, name);
    assert.ok((await rig.memory()).equals(memory), `${name}: the memory changed`);
  }
  assert.match(writable.err, /refused the log-in of user "mallory"/);
  // The list's folder still holds exactly its variables.
  const found = await user.session.browse({nodeId: 'ns=1;i=1', referenceTypeId: 'HierarchicalReferences',
                                           includeSubtypes: true});
  assert.equal(found.references.length, 8);
});

test('UserAccessLevel tells each session what it may do: read for anonymous ones, read and write for a user', async (t) => {
  const certificate = await rig.clientCertificate('levels');
  for (const pki of ['pelmora-pki', 'ro-pki'])
    await rig.ok('opcua', 'trust', pki, 'levels.cert.pem');
  const anonymous = await rig.connect(writable, {security: 'Basic256Sha256', certificate});
  const user = await rig.connect(writable, {security: 'Basic256Sha256', user: kUser, certificate});
  const other = await rig.connect(readOnly, {security: 'Basic256Sha256', user: kUser, certificate});
  t.after(async () => {
    for (const c of [anonymous, user, other])
      await c.close();
  });
  const levels = async ({session}, nodeId) => (await session.read([
    {nodeId, attributeId: AttributeIds.AccessLevel},
    {nodeId, attributeId: AttributeIds.UserAccessLevel}])).map((v) => v.value.value);
  assert.deepEqual(await levels(anonymous, 'ns=1;s=count'), [3, 1]);
  assert.deepEqual(await levels(user, 'ns=1;s=count'), [3, 3]);
  assert.deepEqual(await levels(other, 'ns=1;s=count'), [1, 1]);
  // A node outside the list is no user's to write.
  assert.equal((await levels(user, 'ns=1;s=flow.EngineeringUnits'))[1], 1);
});

test("a client's certificate names no file: a device's name as its CN is stored under a made name, and trust refuses device names", async () => {
  const stored = [];
  for (const [i, cn] of ['NUL.evil', 'CON.x', 'Com1.x', 'aux', 'lpt9.txt', 'a b/c\\d:e*f'].entries()) {
    const certificate = await rig.clientCertificate(`device${i}`, {subject: `CN=${cn}`});
    const before = new Set(rejected('pelmora-pki'));
    assert.notEqual(await refusal(rig.connect(writable, {security: 'Basic256Sha256', certificate, within: 20000})),
                    'resolved', cn);
    const added = rejected('pelmora-pki').filter((f) => !before.has(f));
    assert.equal(added.length, 1, `${cn}: ${added}`);
    assert.match(added[0], /^[A-Za-z0-9_@-]+_\[[0-9A-F]{40}\]\.der$/, cn);
    assert.match(writable.err, new RegExp(`stored as rejected\\\\${added[0].replace(/[[\]]/g, '\\$&')}`));
    const der = fs.readFileSync(path.join(rig.folder, 'pelmora-pki', 'rejected', added[0]));
    assert.equal(der[0], 0x30, `${cn}: not DER`);
    stored.push(added[0]);
  }
  assert.match(stored[0], /^cert_NUL_evil_/);
  assert.match(stored[2], /^cert_Com1_x_/);
  for (const name of ['NUL', 'com1.der', 'CON.x_[00].der', 'pelmora-pki\\rejected\\aux.der']) {
    const result = await rig.tool('opcua', 'trust', 'pelmora-pki', name);
    assert.equal(result.code, 1, name);
    assert.match(result.err, /names a device of Windows, not a certificate file/, name);
  }
  // What was stored can be trusted by its name, and then connects.
  assert.equal((await rig.ok('opcua', 'trust', 'pelmora-pki', stored[1])).trim(), `trusted\\${stored[1]}`);
  const {close} = await rig.connect(writable, {security: 'Basic256Sha256',
                                               certificate: await certificateOf('device1')});
  await close();
});

test('a full rejected folder makes room: the oldest file goes, the newest is kept, and the log says so once', async () => {
  const folder = path.join(rig.folder, 'full-pki', 'rejected');
  fs.mkdirSync(folder, {recursive: true});
  const filler = fs.readFileSync(path.join(rig.folder, 'pelmora-pki', 'own', 'cert.der'));
  for (let i = 0; i < 100; ++i) {
    const file = path.join(folder, `filler${String(i).padStart(3, '0')}.der`);
    fs.writeFileSync(file, filler);
    const when = new Date(Date.now() - (200 - i) * 60000);
    fs.utimesSync(file, when, when);
  }
  const full = await rig.opcuaServe('--pki', 'full-pki');
  for (const name of ['full0', 'full1']) {
    const certificate = await rig.clientCertificate(name);
    assert.notEqual(await refusal(rig.connect(full, {security: 'Basic256Sha256', certificate, within: 20000})), 'resolved');
  }
  const there = fs.readdirSync(folder);
  assert.equal(there.length, 100);
  assert.ok(!there.includes('filler000.der') && !there.includes('filler001.der'), 'the oldest stay');
  assert.ok(there.includes('filler002.der'));
  assert.equal(there.filter((f) => f.startsWith('full')).length, 2, there.filter((f) => !f.startsWith('filler')).join(' '));
  assert.equal(full.err.match(/rejected\\ holds 100 certificates: the oldest are removed/g)?.length, 1, full.err);
});

test('a trusted PEM file is stored as DER and connects; a trusted certificate out of its dates is refused with its dates, and not put into rejected', async () => {
  const pem = await rig.clientCertificate('pem');
  const trusted = (await rig.ok('opcua', 'trust', 'pelmora-pki', 'pem.cert.pem')).trim();
  assert.equal(fs.readFileSync(path.join(rig.folder, 'pelmora-pki', 'trusted', trusted.replace('trusted\\', '')))[0],
               0x30, 'stored as PEM');
  const {close} = await rig.connect(writable, {security: 'Basic256Sha256', certificate: pem});
  await close();

  const day = 86400000;
  for (const [name, dates, message] of [
    ['expired', {notBefore: new Date(Date.now() - 10 * day), notAfter: new Date(Date.now() - day)},
     /it is trusted, but it expired on \d{4}-\d\d-\d\d/],
    ['tomorrow', {notBefore: new Date(Date.now() + day), notAfter: new Date(Date.now() + 10 * day)},
     /it is trusted, but it is valid only from \d{4}-\d\d-\d\d/]]) {
    const certificate = await rig.clientCertificate(name, dates);
    await rig.ok('opcua', 'trust', 'pelmora-pki', `${name}.cert.pem`);
    const before = rejected('pelmora-pki');
    const result = await refusal(rig.connect(writable, {security: 'Basic256Sha256', certificate, within: 20000}));
    assert.notEqual(result, 'resolved', `${name}: accepted`);
    assert.doesNotMatch(result, /no session within/, `${name}: the server never answered`);
    await until(() => (message.test(writable.err) ? true : undefined), 5000, `${name}: the log's line`);
    assert.deepEqual(rejected('pelmora-pki'), before, `${name}: put into rejected`);
  }
});

test("a client whose application URI is not its certificate's gets no session, and the log says why", async () => {
  const certificate = await rig.clientCertificate('uri', {applicationUri: 'urn:pelmora:opcua-tests:uri'});
  await rig.ok('opcua', 'trust', 'pelmora-pki', 'uri.cert.pem');
  const result = await refusal(rig.connect(writable, {security: 'Basic256Sha256', certificate,
                                                      claimUri: 'urn:somebody:else', within: 20000}));
  assert.match(result, /BadCertificateUriInvalid/, writable.err);
  assert.match(writable.err, /refused the session of CN=uri .*\(BadCertificateUriInvalid\): the client says it is urn:somebody:else, its certificate is for urn:pelmora:opcua-tests:uri/);
  const {close} = await rig.connect(writable, {security: 'Basic256Sha256', certificate});
  await close();
});

test("a user's subscription moves to that user's other session over the same certificate, and to no one else", async (t) => {
  const [mine, other] = [await rig.clientCertificate('transfer0'), await rig.clientCertificate('transfer1')];
  for (const name of ['transfer0', 'transfer1'])
    await rig.ok('opcua', 'trust', 'pelmora-pki', `${name}.cert.pem`);
  const owner = await rig.connect(writable, {security: 'Basic256Sha256', user: kUser, certificate: mine});
  const sessions = {
    'an anonymous session': await rig.connect(writable, {security: 'Basic256Sha256', certificate: mine}),
    "the user's session with another certificate": await rig.connect(writable, {security: 'Basic256Sha256', user: kUser,
                                                                               certificate: other}),
    "the user's session with the same certificate": await rig.connect(writable, {security: 'Basic256Sha256', user: kUser,
                                                                              certificate: mine}),
  };
  t.after(async () => {
    for (const c of [owner, ...Object.values(sessions)])
      await c.close();
  });
  const subscription = await owner.session.createSubscription2({
    requestedPublishingInterval: 100, requestedLifetimeCount: 600, requestedMaxKeepAliveCount: 20,
    publishingEnabled: true});
  const transfer = (session) => new Promise((resolve, reject) => {
    session.performMessageTransaction(new types.TransferSubscriptionsRequest({
      subscriptionIds: [subscription.subscriptionId], sendInitialValues: false}), (error, response) =>
      error ? reject(error) : resolve(response.results[0].statusCode.name));
  });
  const outcomes = {};
  for (const [name, {session}] of Object.entries(sessions))
    outcomes[name] = await transfer(session);
  assert.deepEqual(outcomes, {
    'an anonymous session': 'BadUserAccessDenied',
    "the user's session with another certificate": 'BadUserAccessDenied',
    "the user's session with the same certificate": 'Good',
  });
});
