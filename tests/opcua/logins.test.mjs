// pelmora opcua serve's log-ins under attack: clients with trusted
// certificates guessing passwords as fast as the server answers them. The
// checks run beside the server's thread, so that a good client's reads stay
// fast; each guessing client waits longer after each failure; the log
// counts the failures rather than writing each.
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import {after, before, test} from 'node:test';

import {OpcuaRig, opcua, refusal, until} from './harness.mjs';

const kUser = {userName: 'alice', password: 'correct horse battery'};
const kGuessers = 4;
const kAttackMs = 8000;
const percentile = (sorted, p) => sorted[Math.min(sorted.length - 1, Math.floor(sorted.length * p))];

let rig, server, guessers = [], good;

before(async () => {
  rig = new OpcuaRig();
  await rig.ok('write', 'int', 'daq0', '0', '77');
  const added = await rig.toolWithInput(`${kUser.password}\n`, 'opcua', 'passwd', 'users.txt', 'alice');
  assert.equal(added.code, 0, added.err);
  // A hand-written line with the most iterations the file accepts.
  const salt = crypto.randomBytes(16);
  const hash = crypto.pbkdf2Sync('bobs password', salt, 1000000, 32, 'sha256');
  fs.appendFileSync(path.join(rig.folder, 'users.txt'),
                    `bob:pbkdf2-sha256:1000000:${salt.toString('hex')}:${hash.toString('hex')}\n`);
  server = await rig.opcuaServe('--allow-write', '--users', 'users.txt');
  for (let i = 0; i < kGuessers + 1; ++i) {
    const certificate = await rig.clientCertificate(`client${i}`);
    await rig.ok('opcua', 'trust', 'pelmora-pki', `client${i}.cert.pem`);
    (i < kGuessers ? guessers : (good = [certificate]))[i < kGuessers ? i : 0] = certificate;
  }
  good = good[0];
});

after(() => rig?.remove());

test('with 4 clients guessing passwords, a good client reads at once and a good user logs in', async () => {
  const reader = await rig.connect(server);
  let attacking = true;
  let attempts = 0, refused = 0;
  const guess = async (certificate) => {
    while (attacking) {
      ++attempts;
      const result = await refusal(rig.connect(server, {security: 'Basic256Sha256', certificate,
                                                        user: {userName: 'alice', password: `guess${attempts}`},
                                                        within: 30000}));
      assert.notEqual(result, 'resolved', 'a wrong password was accepted');
      if (/BadUserAccessDenied/.test(result))
        ++refused;
    }
  };
  const attack = guessers.map(guess);
  const latencies = [];
  const end = Date.now() + kAttackMs;
  let login;
  while (Date.now() < end) {
    const start = performance.now();
    const {count} = await OpcuaRig.read(reader.session, ['count']);
    latencies.push(performance.now() - start);
    assert.equal(count.value.value, 77);
    if (!login && Date.now() > end - kAttackMs / 2)
      login = rig.connect(server, {security: 'Basic256Sha256', certificate: good, user: kUser, within: 15000});
    await new Promise((resolve) => setTimeout(resolve, 20));
  }
  const user = await login;
  assert.equal((await user.session.write({nodeId: 'ns=1;s=count', attributeId: opcua.AttributeIds.Value,
                                          value: {value: {dataType: opcua.DataType.Int32, value: 78}}})).name,
               'Good');
  await user.close();
  attacking = false;
  await Promise.all(attack);
  await reader.close();
  latencies.sort((a, b) => a - b);
  const figures = `reads p50 ${percentile(latencies, 0.5).toFixed(1)} ms, p99 ${percentile(latencies, 0.99).toFixed(1)} ms ` +
                  `(${latencies.length} reads), ${attempts} guesses, ${refused} refused`;
  console.log(`# ${figures}`);
  assert.ok(refused >= kGuessers, figures);
  assert.ok(percentile(latencies, 0.99) < 150, `a good client waits while passwords are checked: ${figures}`);
});

test('a guessing client waits longer after each failure; the log writes a few lines and then counts', async () => {
  const certificate = await rig.clientCertificate('patient');
  await rig.ok('opcua', 'trust', 'pelmora-pki', 'patient.cert.pem');
  const times = [];
  for (let i = 0; i < 4; ++i) {
    const start = Date.now();
    const result = await refusal(rig.connect(server, {security: 'Basic256Sha256', certificate,
                                                      user: {userName: 'nobody', password: 'x'}, within: 30000}));
    assert.match(result, /BadUserAccessDenied/);
    times.push(Date.now() - start);
  }
  // Each wait is twice the one before, from 0.5 s on.
  assert.ok(times[3] > times[1] + 1000, `answers took ${times} ms`);
  // The guesses of the test before: a few lines, then their count.
  await until(() => (/refused \d+ more log-ins? in 10 s \(of users "alice"/.test(server.err) ? true : undefined),
              15000, 'the count of refused log-ins');
  const each = server.err.split('\n').filter((l) => /refused the log-in of user/.test(l)).length;
  assert.ok(each < 20, `${each} lines, about one per refused log-in`);
});

test('an unknown name costs as long as the dearest known one', async () => {
  // Fresh certificates, so that neither waits for earlier failures.
  const time = async (name, userName) => {
    const certificate = await rig.clientCertificate(name);
    await rig.ok('opcua', 'trust', 'pelmora-pki', `${name}.cert.pem`);
    const start = performance.now();
    assert.match(await refusal(rig.connect(server, {security: 'Basic256Sha256', certificate,
                                                    user: {userName, password: 'wrong'}})), /BadUserAccessDenied/);
    return performance.now() - start;
  };
  const known = await time('timing0', 'bob');
  const unknown = await time('timing1', 'zed');
  assert.ok(unknown > known / 2 && unknown < known * 2, `known ${known.toFixed(0)} ms, unknown ${unknown.toFixed(0)} ms`);
});

test('a client that goes away while its log-in is checked is not locked out', async () => {
  const certificate = await rig.clientCertificate('leaver');
  await rig.ok('opcua', 'trust', 'pelmora-pki', 'leaver.cert.pem');
  // Connected, it asks for a session with a wrong password and leaves
  // before the answer.
  const client = opcua.OPCUAClient.create({
    endpointMustExist: false, connectionStrategy: {maxRetry: 0},
    securityMode: opcua.MessageSecurityMode.SignAndEncrypt, securityPolicy: opcua.SecurityPolicy.Basic256Sha256,
    clientCertificateManager: await rig.certificates(), applicationUri: certificate.applicationUri,
    certificateFile: certificate.certificateFile, privateKeyFile: certificate.privateKeyFile});
  await client.connect(server.url);
  const asked = client.createSession({type: opcua.UserTokenType.UserName, userName: 'alice', password: 'wrong'})
      .catch(() => {});
  await new Promise((resolve) => setTimeout(resolve, 30));
  await client.disconnect();
  await asked;
  // The same client, back, logs in (after its wait for the failure, if
  // the check was done).
  const again = await until(async () => rig.connect(server, {security: 'Basic256Sha256', certificate, user: kUser,
                                                             within: 15000}), 30000, 'a log-in after leaving');
  await again.close();
  assert.ok(server.running());
});
