// A rig for the tests of pelmora opcua: the rig of pelmora serve's tests
// (pelmora.exe, pelmora.dll and the simulator in a scratch folder, run under
// Wine) with pelmora opcua serve on a free loopback port, and node-opcua's
// client, which runs on the host. The build tells where the client is
// through PELMORA_OPCUA_MODULES.
import {spawn} from 'node:child_process';
import fs from 'node:fs';
import {createRequire} from 'node:module';
import path from 'node:path';

import {Rig, freePort, until} from '../serve/harness.mjs';

export {freePort, until};

function needed(name) {
  const value = process.env[name];
  if (!value)
    throw new Error(`${name} is not set: run this test through ctest`);
  return value;
}

const requireClient = createRequire(path.join(needed('PELMORA_OPCUA_MODULES'), 'x.js'));
export const opcua = requireClient('node-opcua-client');
const {OPCUACertificateManager} = requireClient('node-opcua-certificate-manager');
const crypto = requireClient('node-opcua-crypto');
const {OPCUAClient, MessageSecurityMode, SecurityPolicy, UserTokenType, AttributeIds} = opcua;

// The list the tests serve: one entry of each type, two with units, one on
// a device that does not exist and one past its device's end.
export const kConfig = '0  daq0  4096\n1  pump  256\ndata-folder memory\n';
export const kList =
    'count  daq0 0     int\n' +
    'flow   daq0 0x10  double  m3/h\n' +
    'level  pump 4     float   %\n' +
    'mode   daq0 0x20  byte\n' +
    'delta  daq0 0x22  short\n' +
    'stamp  daq0 0x30  double\n' +
    'gone   nosuch 0   int\n' +
    'past   pump 300   int\n';
// The application URI of the tests' clients, which their certificates name.
export const kClientUri = 'urn:pelmora:opcua-tests';
export const kTypes = {count: 'Int32', flow: 'Double', level: 'Float', mode: 'Byte', delta: 'Int16',
                       stamp: 'Double', gone: 'Int32', past: 'Int32'};

export class OpcuaRig extends Rig {
  constructor({config = kConfig, list = kList} = {}) {
    super({config, list});
  }

  // pelmora opcua serve on a free loopback port, stopped by stop() or at the
  // latest after its duration: {url, port, err, running(), pid}.
  async opcuaServe(...options) {
    const port = await freePort();
    const listen = options.includes('--listen') ? [] : ['--listen', `127.0.0.1:${port}`];
    const args = ['opcua', 'serve', ...listen, '--duration', '240s', ...options, 'rig.list'];
    const child = spawn(this.wineRun, ['cmd', '/c', this.commandLine(args)],
                        {cwd: this.folder, env: this.env, detached: true,
                         stdio: ['ignore', 'pipe', 'pipe']});
    const server = {child, out: '', err: ''};
    this.servers.push(server);
    child.stderr.on('data', (data) => { server.err += data; });
    await new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error(`opcua serve printed no URL: ${server.err}`)),
                               60000);
      child.stdout.on('data', (data) => {
        server.out += data;
        if (server.out.includes('\n')) {
          clearTimeout(timer);
          resolve();
        }
      });
      child.on('exit', (code) => {
        clearTimeout(timer);
        reject(new Error(`opcua serve exited with ${code}: ${server.err}`));
      });
    });
    server.url = server.out.split(/\r?\n/)[0];
    if (!/^opc\.tcp:\/\/127\.0\.0\.1:\d+$/.test(server.url))
      throw new Error(`opcua serve's first line is not its endpoint URL: ${server.url}`);
    server.port = Number(server.url.split(':')[2]);
    server.running = () => child.exitCode === null && child.signalCode === null;
    return server;
  }

  // pelmora.exe run to its end with 'input' on its standard input (a pipe):
  // {code, out, err}.
  toolWithInput(input, ...args) {
    return new Promise((resolve, reject) => {
      const child = spawn(this.wineRun, ['cmd', '/c', this.commandLine(args)],
                          {cwd: this.folder, env: this.env, stdio: ['pipe', 'pipe', 'pipe']});
      let out = '', err = '';
      child.stdout.on('data', (data) => { out += data; });
      child.stderr.on('data', (data) => { err += data; });
      const timer = setTimeout(() => child.kill('SIGKILL'), 30000);
      child.on('error', reject);
      child.on('exit', (code) => {
        clearTimeout(timer);
        resolve({code, out: out.replace(/\r\n/g, '\n'), err: err.replace(/\r\n/g, '\n')});
      });
      child.stdin.end(input);
    });
  }

  // The devices' memory as bytes, to compare before and after a refusal.
  async memory() {
    await this.ok('save', 'daq0', 'daq0.bin');
    await this.ok('save', 'pump', 'pump.bin');
    return Buffer.concat(['daq0.bin', 'pump.bin'].map((f) => fs.readFileSync(path.join(this.folder, f))));
  }

  // The resident memory of the rig's pelmora.exe in KiB (from /proc: the
  // Wine process whose working folder is the rig's).
  serverMemory() {
    for (const pid of fs.readdirSync('/proc').filter((name) => /^\d+$/.test(name))) {
      try {
        if (fs.readlinkSync(`/proc/${pid}/cwd`) !== this.folder)
          continue;
        const status = fs.readFileSync(`/proc/${pid}/status`, 'utf8');
        if (!/^Name:\s+pelmora\.exe/m.test(status))
          continue;
        return Number(/^VmRSS:\s+(\d+) kB/m.exec(status)[1]);
      } catch {
        // gone meanwhile, or not ours
      }
    }
    throw new Error('no pelmora.exe runs in the rig');
  }

  // A client certificate store of the rig's own, so that each rig's
  // client has a certificate of its own; the server's is accepted.
  async certificates() {
    if (!this.manager) {
      this.manager = new OPCUACertificateManager({
        rootFolder: path.join(this.folder, 'client-pki'), automaticallyAcceptUnknownCertificate: true,
      });
      await this.manager.initialize();
    }
    return this.manager;
  }

  // A client certificate of its own, in the rig's folder, signed by its
  // key: {certificateFile, privateKeyFile, applicationUri}. Dates as Date.
  async clientCertificate(name, {subject = `CN=${name}`, applicationUri = kClientUri,
                                 notBefore, notAfter} = {}) {
    const key = await crypto.generatePrivateKey(2048);
    const now = Date.now();
    const {cert} = await crypto.createSelfSignedCertificate({
      privateKey: key, subject, applicationUri, dns: ['localhost'],
      notBefore: notBefore ?? new Date(now - 86400000), notAfter: notAfter ?? new Date(now + 30 * 86400000),
      purpose: crypto.CertificatePurpose.ForApplication});
    const certificateFile = path.join(this.folder, `${name}.cert.pem`);
    const privateKeyFile = path.join(this.folder, `${name}.key.pem`);
    fs.writeFileSync(certificateFile, cert);
    fs.writeFileSync(privateKeyFile, (await crypto.privateKeyToPEM(key)).privPem);
    return {certificateFile, privateKeyFile, applicationUri};
  }

  // A connected client and its session: {client, session, close()}.
  // security: 'None' or a policy name (SignAndEncrypt); user: {userName,
  // password} or anonymous; certificate: one of clientCertificate(), else
  // the rig's own; claimUri: the application URI the client says it has
  // when it creates the session, whatever its certificate says (node-opcua
  // would send its certificate's). Fails, with a message, when it takes
  // longer than 'within' ms.
  async connect(server, {security = 'None', user, certificate, claimUri, within = 30000} = {}) {
    const secure = security !== 'None';
    const client = OPCUAClient.create({
      applicationName: 'pelmora-opcua-tests',
      applicationUri: certificate?.applicationUri ?? kClientUri,
      endpointMustExist: false,
      connectionStrategy: {maxRetry: 0, initialDelay: 100, maxDelay: 200},
      securityMode: secure ? MessageSecurityMode.SignAndEncrypt : MessageSecurityMode.None,
      securityPolicy: secure ? SecurityPolicy[security] : SecurityPolicy.None,
      clientCertificateManager: await this.certificates(),
      requestedSessionTimeout: 60000,
      ...(certificate ? {certificateFile: certificate.certificateFile,
                         privateKeyFile: certificate.privateKeyFile} : {}),
    });
    if (claimUri)
      client._getApplicationUri = () => claimUri;
    let timer;
    const late = new Promise((_, reject) => {
      timer = setTimeout(() => reject(new Error(`no session within ${within} ms`)), within);
    });
    try {
      await Promise.race([client.connect(server.url), late]);
      const identity = user ? {type: UserTokenType.UserName, ...user} : undefined;
      const session = await Promise.race([client.createSession(identity), late]);
      return {client, session, close: async () => {
        await session.close().catch(() => {});
        await client.disconnect();
      }};
    } catch (error) {
      await client.disconnect().catch(() => {});
      throw error;
    } finally {
      clearTimeout(timer);
    }
  }

  // Anonymous reads of the labels' values: {label: DataValue}.
  static async read(session, labels) {
    const values = await session.read(labels.map((label) => ({nodeId: `ns=1;s=${label}`,
                                                              attributeId: AttributeIds.Value})));
    return Object.fromEntries(labels.map((label, i) => [label, values[i]]));
  }
}

// The message of what a promise rejects with, or 'resolved'.
export async function refusal(promise) {
  try {
    await promise;
    return 'resolved';
  } catch (error) {
    return String(error.message || error);
  }
}
