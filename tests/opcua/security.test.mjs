// pelmora opcua serve's security: who may write what, over which channel,
// with which certificate. Each refusal leaves the devices' memory as it
// was, byte for byte.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import {createRequire} from 'node:module';
import path from 'node:path';
import {after, before, test} from 'node:test';

import {OpcuaRig, freePort, opcua, refusal} from './harness.mjs';

const {AttributeIds, DataType, StatusCodes} = opcua;
const types = createRequire(path.join(process.env.PELMORA_OPCUA_MODULES, 'x.js'))('node-opcua-types');
const kUser = {userName: 'alice', password: 'correct horse battery'};

let rig, writable, readOnly;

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
                                       ['x\n', 'bad:name', /may hold only/]]) {
    const refused = await rig.toolWithInput(input, 'opcua', 'passwd', 'copy.txt', user);
    assert.equal(refused.code, 2);
    assert.match(refused.err, message);
  }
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
  for (const [name, attempt] of cases) {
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
    assert.ok((await rig.memory()).equals(memory), `${name}: the memory changed`);
  }
  assert.match(writable.err, /refused the log-in of user "mallory"/);
  // The list's folder still holds exactly its variables.
  const found = await user.session.browse({nodeId: 'ns=1;i=1', referenceTypeId: 'HierarchicalReferences',
                                           includeSubtypes: true});
  assert.equal(found.references.length, 8);
});
