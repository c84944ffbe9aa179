// A rig for the tests of pelmora serve: pelmora.exe, pelmora.dll and the
// simulator in a scratch folder, the devices from a config there, and the
// tool run under Wine on the Phar Lap setting (set inside Windows: Wine
// gives every process it starts OS=Windows_NT), so that pelmora.dll loads
// the simulator beside it. The build tells where things are through
// PELMORA_BIN_DIR, PELMORA_SIM_DLL and PELMORA_WINE_RUN.
import {spawn, execFile} from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import {promisify} from 'node:util';

const run = promisify(execFile);

export const kConfig = '0  daq0  4096\n1  pump  256\ndata-folder memory\n';
export const kList =
    '# what the tests watch\n' +
    'count  daq0 0    int\n' +
    'flow   daq0 0x10 double\n' +
    'level  pump 4    float\n' +
    'gone   nosuch 0  int\n';

function needed(name) {
  const value = process.env[name];
  if (!value)
    throw new Error(`${name} is not set: run this test through ctest`);
  return value;
}

function windowsPath(file) {
  return 'Z:' + path.resolve(file).replace(/\//g, '\\');
}

// 'provider' is another gaverth.dll than the simulator (the stand-in of
// the build's bin folder, say), 'env' more variables for the tool's process
// (the stand-in's STANDIN_CALL_DELAY_MS, say).
export class Rig {
  constructor({config = kConfig, list = kList, provider, env = {}} = {}) {
    this.folder = fs.mkdtempSync(path.join(os.tmpdir(), 'pelmora-serve-'));
    const bin = needed('PELMORA_BIN_DIR');
    for (const file of ['pelmora.exe', 'pelmora.dll'])
      fs.copyFileSync(path.join(bin, file), path.join(this.folder, file));
    fs.copyFileSync(provider ?? needed('PELMORA_SIM_DLL'), path.join(this.folder, 'gaverth.dll'));
    fs.writeFileSync(path.join(this.folder, 'rig.ini'), config);
    fs.writeFileSync(path.join(this.folder, 'rig.list'), list);
    this.wineRun = needed('PELMORA_WINE_RUN');
    this.env = {...process.env, PELMORA_SIM_CONFIG: windowsPath(path.join(this.folder, 'rig.ini')),
                ...env};
    this.servers = [];
  }

  // cmd's command line that runs pelmora.exe with these arguments (plain
  // words: the tests pass no blanks or quotes).
  commandLine(args) {
    for (const arg of args)
      if (/[\s"&|<>^%]/.test(arg))
        throw new Error(`argument ${arg} needs quoting`);
    return `set OS=PharLap&& pelmora.exe ${args.join(' ')}`;
  }

  // pelmora.exe run to its end: {code, out, err}.
  async tool(...args) {
    try {
      const {stdout, stderr} = await run(this.wineRun, ['cmd', '/c', this.commandLine(args)],
                                         {cwd: this.folder, env: this.env, timeout: 30000});
      return {code: 0, out: stdout.replace(/\r\n/g, '\n'), err: stderr.replace(/\r\n/g, '\n')};
    } catch (error) {
      if (error.code === undefined || typeof error.code !== 'number')
        throw error;
      return {code: error.code, out: error.stdout.replace(/\r\n/g, '\n'),
              err: error.stderr.replace(/\r\n/g, '\n')};
    }
  }

  async ok(...args) {
    const result = await this.tool(...args);
    if (result.code !== 0)
      throw new Error(`pelmora ${args.join(' ')}: exit ${result.code}: ${result.err}`);
    return result.out;
  }

  // pelmora serve on a free loopback port (127.0.0.1 unless the options
  // give --listen), stopped by stop() or at the latest after its duration:
  // {url, port, token, err, running()}. The list is rig.list unless 'list'
  // names another file of the folder.
  async serve(...options) {
    const listen = options.includes('--listen') ? [] : ['--listen', '127.0.0.1:0'];
    let list = 'rig.list';
    if (options.at(-1)?.endsWith('.list'))
      list = options.pop();
    const args = ['serve', ...listen, '--duration', '180s', ...options, list];
    // A process group of its own, so that stop() ends cmd and the tool.
    const child = spawn(this.wineRun, ['cmd', '/c', this.commandLine(args)],
                        {cwd: this.folder, env: this.env, detached: true,
                         stdio: ['ignore', 'pipe', 'pipe']});
    const server = {child, out: '', err: ''};
    this.servers.push(server);
    child.stderr.on('data', (data) => { server.err += data; });
    // The URL, then the token.
    const wantLines = 2;
    await new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error(`serve printed no URL: ${server.err}`)),
                               30000);
      child.stdout.on('data', (data) => {
        server.out += data;
        if (server.out.split('\n').length > wantLines) {
          clearTimeout(timer);
          resolve();
        }
      });
      child.on('exit', (code) => {
        clearTimeout(timer);
        reject(new Error(`serve exited with ${code}: ${server.err}`));
      });
    });
    const lines = server.out.split(/\r?\n/);
    const url = lines[0];
    const match = /^http:\/\/(?:127\.0\.0\.1|\[::1\]):(\d+)$/.exec(url);
    if (!match)
      throw new Error(`serve's first line is not its URL: ${url}`);
    server.url = url;
    server.port = Number(match[1]);
    const token = /^X-Pelmora-Token: ([0-9a-f]{32})$/.exec(lines[1]);
    if (!token)
      throw new Error(`serve's second line is not the token: ${lines[1]}`);
    server.token = token[1];
    server.running = () => child.exitCode === null && child.signalCode === null;
    return server;
  }

  // pelmora.exe started in a process group of its own and left running:
  // {child, done (a promise of {code, signal, out, err}), interrupt()
  // (Ctrl+C as Wine passes it on: SIGINT to pelmora.exe, which Wine turns
  // into the console's CTRL_C_EVENT), memory() (the resident kilobytes of
  // pelmora.exe, from /proc)}.
  start(...args) {
    const child = spawn(this.wineRun, ['cmd', '/c', this.commandLine(args)],
                        {cwd: this.folder, env: this.env, detached: true,
                         stdio: ['ignore', 'pipe', 'pipe']});
    const run = {child, out: '', err: ''};
    this.servers.push(run);
    child.stdout.on('data', (data) => { run.out += data; });
    child.stderr.on('data', (data) => { run.err += data; });
    run.done = new Promise((resolve) => child.on('close', (code, signal) =>
      resolve({code, signal, out: run.out.replace(/\r\n/g, '\n'), err: run.err.replace(/\r\n/g, '\n')})));
    // The process of pelmora.exe itself, in the group that cmd and Wine's
    // own processes share with it.
    const tool = () => {
      for (const entry of fs.readdirSync('/proc')) {
        if (!/^\d+$/.test(entry))
          continue;
        try {
          const stat = fs.readFileSync(`/proc/${entry}/stat`, 'utf8');
          const group = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[2]);
          const command = fs.readFileSync(`/proc/${entry}/cmdline`, 'utf8');
          if (group === child.pid && /^pelmora\.exe\0/.test(command))
            return Number(entry);
        } catch {
          // gone meanwhile
        }
      }
      return null;
    };
    run.interrupt = () => {
      const pid = tool();
      if (pid === null)
        throw new Error('pelmora.exe is not running');
      process.kill(pid, 'SIGINT');
    };
    run.memory = () => {
      try {
        const pid = tool();
        return pid === null ? null
            : Number(/VmRSS:\s+(\d+)/.exec(fs.readFileSync(`/proc/${pid}/status`, 'utf8'))[1]);
      } catch {
        return null;
      }
    };
    return run;
  }

  stop() {
    for (const server of this.servers) {
      try {
        process.kill(-server.child.pid, 'SIGKILL');
      } catch {
        // already gone
      }
    }
    this.servers = [];
  }

  remove() {
    this.stop();
    fs.rmSync(this.folder, {recursive: true, force: true, maxRetries: 5, retryDelay: 200});
  }
}

// A free loopback port for a helper server (Prometheus).
export async function freePort() {
  const net = await import('node:net');
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.on('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const {port} = server.address();
      server.close(() => resolve(port));
    });
  });
}

// Polls until check() returns something other than undefined, at most
// 'milliseconds'.
export async function until(check, milliseconds, what) {
  const end = Date.now() + milliseconds;
  let last;
  for (;;) {
    try {
      last = await check();
      if (last !== undefined)
        return last;
    } catch (error) {
      last = error;
    }
    if (Date.now() > end)
      throw new Error(`${what}: not within ${milliseconds} ms (last: ${last})`);
    await new Promise((resolve) => setTimeout(resolve, 200));
  }
}
