// pelmora serve against hostile and careless clients: malformed HTTP, huge
// headers and bodies, another Host, missing or wrong tokens, paths that
// climb out, ranges out of bounds, too many requests. Each is refused, the
// server answers the next request, and the devices' memory is unchanged.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import {after, before, test} from 'node:test';

import {Rig, until} from './harness.mjs';

// Sends the bytes on a connection of its own (to 127.0.0.1 unless an
// address is given) and collects the answer until the server closes it or
// 'wait' ms pass: {status (0: none), head, body (as Latin-1), bytes (the
// body's), closed, milliseconds (until the answer or the close)}.
function raw(port, bytes, wait = 4000, address = '127.0.0.1') {
  return new Promise((resolve) => {
    const socket = net.connect(port, address);
    const chunks = [];
    let closed = false;
    const began = Date.now();
    const finish = () => {
      clearTimeout(timer);
      socket.destroy();
      const all = Buffer.concat(chunks);
      const text = all.toString('latin1');
      const status = /^HTTP\/1\.1 (\d{3}) /.exec(text);
      const split = text.indexOf('\r\n\r\n');
      resolve({status: status ? Number(status[1]) : 0, head: text.slice(0, split),
               body: split < 0 ? '' : text.slice(split + 4),
               bytes: split < 0 ? Buffer.alloc(0) : all.subarray(split + 4), closed,
               milliseconds: Date.now() - began});
    };
    const timer = setTimeout(finish, wait);
    // One whole response is enough: the server may keep the connection.
    socket.on('data', (data) => {
      chunks.push(data);
      const text = Buffer.concat(chunks).toString('latin1');
      const split = text.indexOf('\r\n\r\n');
      const length = /\r\nContent-Length: (\d+)/i.exec(text.slice(0, split));
      if (split >= 0 && length && text.length - split - 4 >= Number(length[1]))
        finish();
    });
    socket.on('end', () => { closed = true; finish(); });
    socket.on('error', () => { closed = true; finish(); });
    socket.on('connect', () => {
      const parts = Array.isArray(bytes) ? bytes : [bytes];
      (async () => {
        for (const part of parts) {
          if (socket.destroyed)
            return;
          // A write that the server refused midway ends the sending.
          await new Promise((done) => socket.write(part, () => done()));
        }
      })().catch(() => {});
    });
  });
}

function request(method, target, {host, headers = {}, body} = {}) {
  let text = `${method} ${target} HTTP/1.1\r\n`;
  if (host !== null)
    text += `Host: ${host}\r\n`;
  for (const [name, value] of Object.entries(headers))
    text += `${name}: ${value}\r\n`;
  if (body !== undefined)
    text += `Content-Length: ${Buffer.byteLength(body)}\r\n`;
  text += 'Connection: close\r\n\r\n';
  return body === undefined ? text : text + body;
}

let rig, server, readOnly;

before(async () => {
  rig = new Rig();
  await rig.ok('write', 'int', 'daq0', '0', '1111', '2222', '3333');
  await rig.ok('write', 'double', 'daq0', '0x10', '2.5');
  [server, readOnly] = await Promise.all([
    rig.serve('--allow-write', '--max-rate', '100000'),
    rig.serve('--max-rate', '5'),
  ]);
});

after(() => rig?.remove());

async function memory() {
  await rig.ok('save', 'daq0', 'daq0.bin');
  await rig.ok('save', 'pump', 'pump.bin');
  return Buffer.concat(['daq0.bin', 'pump.bin'].map((f) => fs.readFileSync(path.join(rig.folder, f))));
}

async function stillAnswers(port) {
  const answer = await raw(port, request('GET', '/api/values', {host: `127.0.0.1:${port}`}));
  assert.equal(answer.status, 200, 'the server no longer answers');
  assert.match(answer.body, /"label":"count"/);
}

test('every hostile request is refused, the server answers on, nothing is written', async (t) => {
  const port = server.port;
  const host = `127.0.0.1:${port}`;
  const token = server.token;
  const write = (body, extra = {}) =>
    request('POST', '/api/write', {host, body, headers: {'Content-Type': 'application/json',
                                                         'X-Pelmora-Token': token, ...extra}});
  const good = JSON.stringify({device: 'daq0', offset: 0, type: 'int', value: 9});
  const before = await memory();

  const cases = [
    // Malformed HTTP.
    {name: 'garbage request line', send: 'GARBAGE\r\n\r\n', status: 400},
    {name: 'no version', send: 'GET /\r\n\r\n', status: 400},
    {name: 'binary bytes', send: Buffer.from([0, 1, 2, 255, 13, 10, 13, 10]), status: 400},
    {name: 'unknown method', send: request('BREW', '/', {host}), status: [400, 404, 405]},
    {name: 'bad chunked body', send: `POST /api/write HTTP/1.1\r\nHost: ${host}\r\n` +
         'Transfer-Encoding: chunked\r\nContent-Type: application/json\r\n' +
         `X-Pelmora-Token: ${token}\r\n\r\nzz\r\n${good}\r\n0\r\n\r\n`, status: [0, 400]},
    {name: 'content length not a number', send: `POST /api/write HTTP/1.1\r\nHost: ${host}\r\n` +
         `Content-Length: x\r\nX-Pelmora-Token: ${token}\r\n\r\n${good}`, status: [0, 400, 415]},
    // Huge headers and bodies.
    {name: 'huge URL', send: request('GET', '/api/values?x=' + 'a'.repeat(100000), {host}),
     status: [0, 400, 414]},
    {name: 'huge header line', send: request('GET', '/', {host, headers: {X: 'a'.repeat(100000)}}),
     status: [0, 400, 431]},
    {name: 'many header lines', send: request('GET', '/', {host, headers: Object.fromEntries(
         Array.from({length: 200}, (_, i) => [`X-${i}`, 'v'.repeat(40)]))}), status: [0, 431]},
    {name: 'endless headers', send: [`GET / HTTP/1.1\r\nHost: ${host}\r\n`,
         ...Array.from({length: 64}, () => 'X-Flood: ' + 'f'.repeat(16 * 1024) + '\r\n')],
     status: [0, 400, 431]},
    // A line that never ends: refused and closed once the head is past its
    // limit, long before the 8 MiB are through and the read times out.
    {name: 'endless header line', send: [`GET / HTTP/1.1\r\nHost: ${host}\r\nX-Flood: `,
         ...Array.from({length: 64}, () => 'f'.repeat(128 * 1024))], status: [0, 431], cut: true},
    // Bodies whose length is in doubt: refused rather than read one way
    // here and another way by a proxy in front.
    ...[['two differing lengths', 'Content-Length: 4\r\nContent-Length: 5'],
        ['length and chunked', 'Content-Length: 4\r\nTransfer-Encoding: chunked'],
        ['chunked and length', 'Transfer-Encoding: chunked\r\nContent-Length: 4'],
        ['negative length', 'Content-Length: -1'],
        ['huge length', 'Content-Length: 99999999999999999999999'],
        ['length past the limit', 'Content-Length: 5000'],
        ['another coding', 'Transfer-Encoding: gzip']].map(([name, lines]) => ({
      name, send: `POST /api/write HTTP/1.1\r\nHost: ${host}\r\n${lines}\r\n` +
                  `Content-Type: application/json\r\nX-Pelmora-Token: ${token}\r\n\r\n{}`,
      status: name === 'length past the limit' || name === 'huge length' ? [400, 413] : 400})),
    {name: 'chunked body past the limit', send: `POST /api/write HTTP/1.1\r\nHost: ${host}\r\n` +
         'Transfer-Encoding: chunked\r\nContent-Type: application/json\r\n' +
         `X-Pelmora-Token: ${token}\r\n\r\n` + '800\r\n' + ' '.repeat(0x800) + '\r\n' +
         '800\r\n' + ' '.repeat(0x800) + '\r\n' + '1\r\n \r\n0\r\n\r\n', status: 413},
    {name: 'huge body', send: write(JSON.stringify({device: 'daq0', offset: 0, type: 'int',
                                                   value: 9, pad: 'p'.repeat(1 << 20)})),
     status: [0, 413]},
    {name: 'body where none belongs', send: request('GET', '/api/values', {host, body: 'x'}),
     status: 400},
    {name: 'empty body on a read', send: request('GET', '/api/values', {host, body: ''}),
     status: 200},
    // Another Host: a page of another site reached through a name that
    // points here.
    {name: 'wrong Host', send: write(good).replace(`Host: ${host}`, 'Host: evil.example'),
     status: 421},
    {name: 'Host with another port', send: request('GET', '/api/values',
                                                   {host: `127.0.0.1:${port + 1}`}), status: 421},
    {name: 'no Host', send: 'GET /api/values HTTP/1.0\r\n\r\n', status: 421},
    // Another site's page asking leave to send the token: never given.
    {name: 'CORS preflight', send: request('OPTIONS', '/api/write', {host, headers: {
         'Origin': 'http://evil.example', 'Access-Control-Request-Method': 'POST',
         'Access-Control-Request-Headers': 'content-type,x-pelmora-token'}}),
     status: [400, 404, 405]},
    {name: 'two Hosts', send: request('GET', '/api/values',
                                      {host, headers: {Host: 'evil.example'}}), status: 421},
    // Writes without the token.
    {name: 'missing token', send: request('POST', '/api/write', {host, body: good,
         headers: {'Content-Type': 'application/json'}}), status: 403},
    {name: 'wrong token', send: write(good, {'X-Pelmora-Token': token.replace(/./, (c) =>
         c === '0' ? '1' : '0')}), status: 403},
    {name: 'a prefix of the token', send: write(good, {'X-Pelmora-Token': token.slice(0, 31)}),
     status: 403},
    {name: 'the token and more', send: write(good, {'X-Pelmora-Token': token + '0'}), status: 403},
    {name: 'the token twice', send: write(good).replace('\r\n\r\n', `\r\nX-Pelmora-Token: ${token}\r\n\r\n`),
     status: 403},
    {name: 'two Content-Types', send: write(good, {'Content-Type': 'text/plain'}).replace(
         'Content-Type: text/plain\r\n', 'Content-Type: application/json\r\nContent-Type: text/plain\r\n'),
     status: 400},
    {name: 'an absolute target for another authority', send: request('GET',
         'http://evil.example/api/values', {host}), status: 421},
    {name: 'an absolute target in another scheme', send: request('GET',
         `ftp://${host}/api/values`, {host}), status: 400},
    {name: 'a JSON type with a suffix', send: write(good, {'Content-Type': 'application/jsonx'}),
     status: 415},
    {name: 'JSON patch', send: write(good, {'Content-Type': 'application/json-patch+json'}),
     status: 415},
    {name: 'token as a parameter', send: request('POST', `/api/write?token=${token}`,
         {host, body: good, headers: {'Content-Type': 'application/json'}}), status: 403},
    {name: 'form post', send: request('POST', '/api/write', {host, body: 'device=daq0',
         headers: {'Content-Type': 'application/x-www-form-urlencoded', 'X-Pelmora-Token': token}}),
     status: 415},
    // Bad writes with the token.
    {name: 'not JSON', send: write('{device: daq0}'), status: 400},
    {name: 'JSON array', send: write('[1,2]'), status: 400},
    {name: 'unknown member', send: write(JSON.stringify({device: 0, offset: 0, type: 'int',
                                                        value: 1, count: 5})), status: 400},
    {name: 'value out of range', send: write(JSON.stringify({device: 0, offset: 0, type: 'byte',
                                                            value: 256})), status: 400},
    {name: 'value as true', send: write(JSON.stringify({device: 0, offset: 0, type: 'int',
                                                       value: true})), status: 400},
    {name: 'a member twice', send: write('{"device":0,"offset":0,"type":"int","value":1,"value":2}'),
     status: 400},
    {name: 'a value that rounds to 0', send: write('{"device":0,"offset":0,"type":"double","value":1e-400}'),
     status: 400},
    {name: 'a float that rounds to 0', send: write('{"device":0,"offset":0,"type":"float","value":1e-50}'),
     status: 400},
    {name: 'a device name with NUL', send: write('{"device":"da\\u0000q0","offset":0,"type":"int","value":1}'),
     status: 400},
    {name: 'an unknown device', send: write(JSON.stringify({device: 'nosuch', offset: 0, type: 'int',
                                                           value: 1})), status: 404},
    {name: 'negative offset', send: write(JSON.stringify({device: 0, offset: -4, type: 'int',
                                                         value: 1})), status: 400},
    {name: 'offset past the end', send: write(JSON.stringify({device: 'pump', offset: 256,
                                                             type: 'int', value: 1})), status: 416},
    {name: 'last offset', send: write(JSON.stringify({device: 0, offset: 0xfffffffe, type: 'int',
                                                     value: 1})), status: 400},
    // Paths that climb out; nothing is served from disk.
    ...['/../../../../etc/passwd', '/assets/../../pelmora.exe', '/%2e%2e/%2e%2e/rig.ini',
        '/assets/..%5c..%5cpelmora.dll', '/rig.list', '/assets/', '/assets/page.js/',
        '/C:/windows/win.ini', '//etc/passwd'].map((target) => (
      {name: `path ${target}`, send: request('GET', target, {host}), status: [400, 404]})),
    // Out-of-range and malformed reads.
    ...['/api/bytes?device=0&offset=0&length=4097', '/api/bytes?device=0&offset=0&length=0',
        '/api/bytes?device=0&offset=0xffffffff&length=2', '/api/bytes?device=0&offset=0',
        '/api/bytes?device=0&offset=0&length=1&length=2', '/api/read?device=0&offset=0&type=long',
        '/api/read?device=70000&offset=0&type=int', '/api/read?device=0&offset=-1&type=int',
        '/api/read?device=0&offset=0&type=int&extra=1', '/api/read?device=&offset=0&type=int',
        '/api/read?device=0&offset=0xfffffffd&type=int', '/api/values?x=1', '/metrics?x=1',
        '/api/read?device=da%00q0&offset=0&type=int', '/api/read?device=daq0&offset=%zz&type=int',
        '/api/history?window=0', '/api/history?window=60&labels=nosuch',
        // Texts a refusal repeats: a backslash, a quote, bytes that are not
        // UTF-8.
        '/api/values?x%5C%22=1', '/api/read?device=%C0%AE%C0%AE&offset=0&type=int',
        '/api/history?window=60&labels=a%5Cb%FF'].map(
      (target) => ({name: `GET ${target}`, send: request('GET', target, {host}), status: 400})),
    // Statuses by cause, and reads beyond the list's entries only with the
    // token.
    ...[['/api/read?device=nosuch&offset=0&type=int', false, 404],
        ['/api/read?device=no%5Csuch%22&offset=0&type=int', true, 404],
        ['/api/read?device=daq0&offset=4092&type=int', true, 200],
        ['/api/read?device=daq0&offset=4093&type=int', true, 416],
        ['/api/bytes?device=daq0&offset=4095&length=1', true, 200],
        ['/api/bytes?device=daq0&offset=4095&length=2', true, 416],
        ['/api/bytes?device=daq0&offset=0&length=4096', true, 200],
        ['/api/read?device=daq0&offset=0x10&type=double', false, 200],
        ['/api/read?device=daq0&offset=0x10&type=float', false, 200],
        ['/api/bytes?device=daq0&offset=0&length=4', false, 200],
        ['/api/read?device=daq0&offset=8&type=int', false, 403],
        ['/api/bytes?device=daq0&offset=0&length=5', false, 403],
        ['/api/read?device=0&offset=0&type=int', false, 403],
        ['/api/read?device=daq0&offset=8&type=int&token=x', false, 400]].map(
      ([target, withToken, status]) => ({name: `GET ${target}${withToken ? ' with the token' : ''}`,
        send: request('GET', target, {host, headers: withToken ? {'X-Pelmora-Token': token} : {}}),
        status})),
    {name: 'HEAD of the values', send: request('HEAD', '/api/values', {host}), status: 200},
    {name: 'a write as GET', send: request('GET', '/api/write', {host}), status: 405},
    {name: 'a write as PUT with a body', send: request('PUT', '/api/write', {host, body: good,
         headers: {'Content-Type': 'application/json', 'X-Pelmora-Token': token}}), status: 405},
    {name: 'read past the device', send: request('GET', '/api/bytes?device=pump&offset=250&length=8',
                                                 {host, headers: {'X-Pelmora-Token': token}}),
     status: 416},
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const answer = await raw(port, c.send);
      const allowed = Array.isArray(c.status) ? c.status : [c.status];
      assert.ok(allowed.includes(answer.status),
                `status ${answer.status}, expected ${allowed}: ${answer.head}\n${answer.body}`);
      assert.doesNotMatch(answer.head, /Access-Control-Allow/i);
      if (c.cut) {
        assert.ok(answer.milliseconds < 1000, `the server read on: ${answer.milliseconds} ms`);
        assert.ok(answer.closed || /\r\nConnection: close/i.test(answer.head), 'the connection stays');
      }
      if (answer.status >= 400) {
        assert.match(answer.body, /^\{"(error|message|status)"/, 'a JSON error');
        // Whatever the request held, its refusal is JSON in UTF-8.
        const parsed = JSON.parse(new TextDecoder('utf-8', {fatal: true}).decode(answer.bytes));
        assert.ok(typeof (parsed.error ?? parsed.message) === 'string', answer.body);
        // An error names what the client asked for, not a call it never made.
        if (/^\{"status"/.test(answer.body))
          assert.match(answer.body, /"message":"(reading|writing) /);
      }
      if (c.name.startsWith('path'))
        assert.doesNotMatch(answer.body, /root:|MZ|\[fonts\]|daq0/);
      await stillAnswers(port);
    });
  }
  assert.ok(server.running(), 'the server is still running');
  assert.deepEqual(await memory(), before, 'something was written');

  // The same write, well formed and with the token, lands.
  const landed = await raw(port, write(good));
  assert.equal(landed.status, 200, landed.body);
  assert.equal(await rig.ok('read', 'int', 'daq0', '0'), '9\n');
});

test('without --allow-write every write is refused, with or without a token', async () => {
  const host = `127.0.0.1:${readOnly.port}`;
  const body = JSON.stringify({device: 'daq0', offset: 8, type: 'int', value: 5});
  for (const token of ['', '0'.repeat(32)]) {
    const headers = {'Content-Type': 'application/json'};
    if (token)
      headers['X-Pelmora-Token'] = token;
    const answer = await raw(readOnly.port, request('POST', '/api/write', {host, body, headers}));
    assert.equal(answer.status, 403, answer.body);
    assert.match(answer.body, /--allow-write/);
    await new Promise((resolve) => setTimeout(resolve, 400));  // within the rate
  }
  assert.equal(await rig.ok('read', 'int', 'daq0', '8'), '3333\n');
});

test('requests past the rate are refused with 429 and Retry-After, and served again after', async () => {
  const host = `127.0.0.1:${readOnly.port}`;
  await new Promise((resolve) => setTimeout(resolve, 1500));  // a full bucket
  const answers = [];
  for (let i = 0; i < 12; ++i)
    answers.push(await raw(readOnly.port, request('GET', '/api/values', {host})));
  const statuses = answers.map((a) => a.status);
  assert.ok(statuses.slice(0, 5).every((s) => s === 200), `${statuses}`);
  assert.ok(statuses.slice(6).every((s) => s === 429), `${statuses}`);
  assert.match(answers.at(-1).head, /\r\nRetry-After: 1/);
  await new Promise((resolve) => setTimeout(resolve, 1200));
  await stillAnswers(readOnly.port);
});

// A client that sends its request a byte at a time, each within the read
// timeout, until the server closes the connection or 'stop' ms pass:
// resolves to the ms until the close, or null when the server read on.
function trickle(port, head, stop) {
  return new Promise((resolve) => {
    const socket = net.connect(port, '127.0.0.1');
    const began = Date.now();
    let timer;
    const finish = (closed) => {
      clearInterval(timer);
      socket.destroy();
      resolve(closed ? Date.now() - began : null);
    };
    socket.on('connect', () => {
      socket.write(head);
      timer = setInterval(() => {
        if (Date.now() - began > stop)
          finish(false);
        else
          socket.write('a');
      }, 500);
    });
    socket.on('close', () => finish(true));
    socket.on('error', () => finish(true));
  });
}

test('a request trickling in is cut after 10 s, so slow clients cannot hold the workers', async () => {
  const host = `127.0.0.1:${readOnly.port}`;
  const head = `GET /api/values HTTP/1.1\r\nHost: ${host}\r\nX-Slow: `;
  // As many slow clients as the server has workers, then a quick one.
  const slow = Array.from({length: 4}, () => trickle(readOnly.port, head, 25000));
  await new Promise((resolve) => setTimeout(resolve, 1000));
  const quick = await raw(readOnly.port, request('GET', '/api/values', {host}), 25000);
  const cut = await Promise.all(slow);
  assert.equal(quick.status, 200, quick.body);
  assert.ok(quick.milliseconds < 13000, `the quick request waited ${quick.milliseconds} ms`);
  for (const ms of cut)
    assert.ok(ms !== null && ms >= 9000 && ms < 14000, `a slow client was cut after ${ms} ms`);
  await stillAnswers(readOnly.port);
});

test('on [::1] the server answers IPv6 clients that name it and refuses other Hosts', async () => {
  const v6 = await rig.serve('--listen', '[::1]:0');
  assert.match(v6.url, /^http:\/\/\[::1\]:\d+$/);
  const cases = [
    {host: `[::1]:${v6.port}`, status: 200},
    {host: `localhost:${v6.port}`, status: 200},
    {host: `127.0.0.1:${v6.port}`, status: 421},
    {host: '[::1]', status: 421},
  ];
  for (const c of cases) {
    const answer = await raw(v6.port, request('GET', '/api/values', {host: c.host}), 4000, '::1');
    assert.equal(answer.status, c.status, `${c.host}: ${answer.head}`);
    if (c.status === 200)
      assert.match(answer.body, /"label":"count"/);
  }
});

test('serve refuses a bad list, bad options and a taken port, and serves nothing', async () => {
  fs.writeFileSync(path.join(rig.folder, 'bad.list'), 'a daq0 0 int\nb daq0 0 long\n');
  const cases = [
    [['serve', '--duration', '1', 'bad.list'], 2,
     /^pelmora: serve: bad\.list, line 2: unknown TYPE "long"/],
    [['serve', '--listen', 'localhost:80', 'rig.list'], 2, /is not ADDR:PORT/],
    [['serve', '--listen', '127.0.0.1:65536', 'rig.list'], 2, /is not ADDR:PORT/],
    [['serve', '--max-rate', '0', 'rig.list'], 2, /--max-rate must be at least 1/],
    [['serve', '--host', 'a/b', 'rig.list'], 2, /is not a host name/],
    [['serve', '--listen', `127.0.0.1:${server.port}`, '--duration', '1', 'rig.list'], 1,
     new RegExp(`^pelmora: cannot listen on 127\\.0\\.0\\.1:${server.port}: address already in use\n`)],
    [['serve', '--listen', '192.0.2.1:0', '--duration', '1', 'rig.list'], 1,
     /^pelmora: cannot listen on 192\.0\.2\.1:0: this machine has no such address\n/],
  ];
  for (const [args, code, err] of cases) {
    const result = await rig.tool(...args);
    assert.equal(result.code, code, `${args.join(' ')}: ${result.err}`);
    assert.equal(result.out, '', args.join(' '));
    assert.match(result.err, err);
  }
  await stillAnswers(server.port);
});

// The answers on one connection to the bytes sent on it, read until 'count'
// whole responses are in: [{status, head, body}].
function responses(port, bytes, count, wait = 5000) {
  return new Promise((resolve, reject) => {
    const socket = net.connect(port, '127.0.0.1');
    let text = '';
    const timer = setTimeout(() => { socket.destroy(); reject(new Error(`got only: ${text}`)); }, wait);
    const parse = () => {
      const found = [];
      let at = 0;
      for (;;) {
        const split = text.indexOf('\r\n\r\n', at);
        if (split < 0)
          break;
        const head = text.slice(at, split);
        const length = Number(/\r\nContent-Length: (\d+)/i.exec(head)?.[1] ?? 0);
        if (text.length < split + 4 + length)
          break;
        found.push({status: Number(/^HTTP\/1\.1 (\d{3})/.exec(head)?.[1]), head,
                    body: text.slice(split + 4, split + 4 + length)});
        at = split + 4 + length;
      }
      return found;
    };
    socket.on('data', (data) => {
      text += data.toString('latin1');
      const found = parse();
      if (found.length >= count) {
        clearTimeout(timer);
        socket.destroy();
        resolve(found);
      }
    });
    socket.on('error', reject);
    socket.on('connect', () => socket.write(bytes));
  });
}

test('pipelined requests are all answered, in order; a body is read only after its checks', async () => {
  const host = `127.0.0.1:${server.port}`;
  const keep = (target, extra = '') => `GET ${target} HTTP/1.1\r\nHost: ${host}\r\n${extra}\r\n`;
  const answers = await responses(server.port,
    keep('/api/read?device=daq0&offset=0x10&type=double') + keep('/nosuch') +
    keep('/api/values') + keep('/api/bytes?device=daq0&offset=0x10&length=8'), 4);
  assert.deepEqual(answers.map((a) => a.status), [200, 404, 200, 200]);
  assert.match(answers[0].body, /"text":"2\.5"/);
  assert.match(answers[2].body, /^\[\{"label":"count"/);
  assert.match(answers[3].body, /"hex":"0000000000000440"/);

  // A write refused for its token gets its answer without the body ever
  // coming, and the connection ends, as its body was not read.
  const head = `POST /api/write HTTP/1.1\r\nHost: ${host}\r\nContent-Type: application/json\r\n` +
               `X-Pelmora-Token: ${'0'.repeat(32)}\r\nContent-Length: 4000\r\n\r\n`;
  const began = Date.now();
  const [refused] = await responses(server.port, head, 1, 3000);
  assert.equal(refused.status, 403);
  assert.match(refused.head, /\r\nConnection: close/i);
  assert.ok(Date.now() - began < 2000);

  // A chunked write within the limit lands, as a write of -0 stays -0.
  const body = JSON.stringify({device: 'daq0', offset: '0x18', type: 'double', value: 0}).replace('0}', '-0}');
  const chunks = `${(12).toString(16)}\r\n${body.slice(0, 12)}\r\n` +
                 `${(body.length - 12).toString(16)}\r\n${body.slice(12)}\r\n0\r\n\r\n`;
  const [written] = await responses(server.port,
    `POST /api/write HTTP/1.1\r\nHost: ${host}\r\nContent-Type: application/json; charset=utf-8\r\n` +
    `X-Pelmora-Token: ${server.token}\r\nTransfer-Encoding: chunked\r\n\r\n${chunks}`, 1);
  assert.equal(written.status, 200, written.body);
  assert.equal(await rig.ok('read', 'double', 'daq0', '0x18'), '-0\n');
  await rig.ok('write', 'double', 'daq0', '0x18', '0');

  // 64 header lines are taken, 65 are not.
  const lines = (n) => Array.from({length: n - 1}, (_, i) => `X-${i}: v\r\n`).join('');
  const [taken, tooMany] = await Promise.all([
    responses(server.port, keep('/api/values', lines(64)), 1),
    responses(server.port, keep('/api/values', lines(65)), 1)]);
  assert.equal(taken[0].status, 200);
  assert.equal(tooMany[0].status, 431);
});

// Everything the server sends on one connection for the bytes, until it
// closes or 'wait' ms pass: {text, closed}.
function everything(port, bytes, wait = 3000) {
  return new Promise((resolve) => {
    const socket = net.connect(port, '127.0.0.1');
    let text = '';
    let closed = false;
    const finish = () => { clearTimeout(timer); socket.destroy(); resolve({text, closed}); };
    const timer = setTimeout(finish, wait);
    socket.on('data', (data) => { text += data.toString('latin1'); });
    socket.on('end', () => { closed = true; finish(); });
    socket.on('error', () => { closed = true; finish(); });
    socket.on('connect', () => socket.write(bytes));
  });
}

test('one answer per request: a body whose end is unknown is never read as a request', async () => {
  const host = `127.0.0.1:${server.port}`;
  const smuggled = `GET /api/values HTTP/1.1\r\nHost: ${host}\r\n\r\n`;
  const codings = ['xchunked', 'gzip', 'identity', 'chunked, identity', 'chunked\r\n identity'];
  for (const [method, coding] of [...codings.map((c) => ['POST', c]), ['GET', 'gzip']]) {
    const target = method === 'POST' ? '/api/write' : '/api/values';
    const {text, closed} = await everything(server.port,
      `${method} ${target} HTTP/1.1\r\nHost: ${host}\r\nTransfer-Encoding: ${coding}\r\n` +
      `Content-Type: application/json\r\nX-Pelmora-Token: ${server.token}\r\n\r\n${smuggled}`);
    const statuses = [...text.matchAll(/HTTP\/1\.1 (\d{3}) /g)].map((m) => Number(m[1]));
    assert.deepEqual(statuses, [400], `${method} with ${JSON.stringify(coding)}: ${text.slice(0, 300)}`);
    assert.ok(closed && /\r\nConnection: close/i.test(text), `${coding}: the connection stays`);
  }
});

test('HTTP/1.0 keep-alive, 100-continue and absolute targets are answered as asked', async () => {
  const host = `127.0.0.1:${server.port}`;
  // An HTTP/1.0 client that asks to keep the connection is told it is kept,
  // and its next request answered.
  const [first, second] = await responses(server.port,
    `GET /api/info HTTP/1.0\r\nHost: ${host}\r\nConnection: keep-alive\r\n\r\n` +
    `GET /api/info HTTP/1.0\r\nHost: ${host}\r\n\r\n`, 2);
  assert.equal(first.status, 200);
  assert.match(first.head, /\r\nConnection: keep-alive/i);
  assert.equal(second.status, 200);
  // Without keep-alive, HTTP/1.0 ends after the answer.
  const plain = await everything(server.port, `GET /api/info HTTP/1.0\r\nHost: ${host}\r\n\r\n`);
  assert.ok(plain.closed, plain.text);
  assert.doesNotMatch(plain.text, /Connection: keep-alive/i);

  // A client that waits for 100 Continue before its body gets it, once the
  // head has passed the write's checks, and then the answer.
  const body = JSON.stringify({device: 'daq0', offset: 0x28, type: 'int', value: 77});
  const socket = net.connect(server.port, '127.0.0.1');
  let text = '';
  socket.on('data', (data) => { text += data.toString('latin1'); });
  await new Promise((resolve) => socket.on('connect', resolve));
  const began = Date.now();
  socket.write(`POST /api/write HTTP/1.1\r\nHost: ${host}\r\nContent-Type: application/json\r\n` +
               `X-Pelmora-Token: ${server.token}\r\nExpect: 100-continue\r\n` +
               `Content-Length: ${body.length}\r\n\r\n`);
  await until(() => /^HTTP\/1\.1 100 Continue\r\n\r\n/.test(text) || undefined, 3000, '100 Continue');
  assert.ok(Date.now() - began < 900, `100 Continue after ${Date.now() - began} ms`);
  socket.write(body);
  await until(() => /HTTP\/1\.1 200 /.test(text) || undefined, 3000, 'the answer after the body');
  socket.destroy();
  assert.equal(await rig.ok('read', 'int', 'daq0', '0x28'), '77\n');

  // An absolute target for this server is its path; HEAD as GET.
  for (const target of [`http://${host}/api/info`, `HTTP://localhost:${server.port}/api/info?`]) {
    const answer = await raw(server.port, request('GET', target, {host}));
    assert.equal(answer.status, 200, `${target}: ${answer.body}`);
    assert.match(answer.body, /"allowWrite":true/);
  }
});

test('a keep-alive connection gets a fresh time for each request', async () => {
  // A request every 2.5 s for 12.5 s on one connection: each within the
  // idle time, all of them together past a request's 10 s.
  const host = `127.0.0.1:${server.port}`;
  const socket = net.connect(server.port, '127.0.0.1');
  await new Promise((resolve) => socket.on('connect', resolve));
  let text = '';
  let closed = false;
  socket.on('data', (data) => { text += data.toString('latin1'); });
  socket.on('close', () => { closed = true; });
  for (let i = 0; i < 6; ++i) {
    socket.write(`GET /api/values HTTP/1.1\r\nHost: ${host}\r\n\r\n`);
    await new Promise((resolve) => setTimeout(resolve, 2500));
  }
  socket.destroy();
  assert.equal(text.match(/HTTP\/1\.1 200 /g)?.length, 6, `${closed ? 'closed' : 'open'}: ${text.slice(0, 200)}`);
});

// A connection that sends the start of a request and then a byte every
// 'every' ms until stopped.
function slowLoris(port, host, every) {
  const socket = net.connect(port, '127.0.0.1');
  socket.on('error', () => {});
  let timer;
  socket.on('connect', () => {
    socket.write(`GET /api/values HTTP/1.1\r\nHost: ${host}\r\nX-Slow: `);
    timer = setInterval(() => socket.write('a'), every);
  });
  return () => { clearInterval(timer); socket.destroy(); };
}

test('256 idle and 16 slow clients do not hold up a good one', async () => {
  const host = `127.0.0.1:${server.port}`;
  const idle = await Promise.all(Array.from({length: 256}, () => new Promise((resolve) => {
    const socket = net.connect(server.port, '127.0.0.1');
    socket.on('error', () => {});
    socket.on('connect', () => resolve(socket));
  })));
  const slow = Array.from({length: 16}, () => slowLoris(server.port, host, 1500));
  await new Promise((resolve) => setTimeout(resolve, 500));
  const times = [];
  for (let i = 0; i < 40; ++i) {
    const answer = await raw(server.port, request('GET', '/api/values', {host}), 3000);
    assert.equal(answer.status, 200);
    times.push(answer.milliseconds);
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
  for (const stop of slow)
    stop();
  for (const socket of idle)
    socket.destroy();
  times.sort((a, b) => a - b);
  const p99 = times[Math.ceil(times.length * 0.99) - 1];
  console.log(`good client with 256 idle and 16 slow: p50 ${times[times.length >> 1]} ms, p99 ${p99} ms`);
  assert.ok(p99 < 200, `p99 ${p99} ms: ${times}`);
});

// The event stream's events as they come: {seq, missed (the missed count
// the server sent before it)}; pause() stops reading for a while.
function stream(port, host) {
  const socket = net.connect(port, '127.0.0.1');
  const events = [];
  let text = '';
  let head = null;
  let missed = 0;
  socket.on('error', () => {});
  socket.on('connect', () => socket.write(`GET /api/stream HTTP/1.1\r\nHost: ${host}\r\n\r\n`));
  socket.on('data', (data) => {
    text += data.toString('latin1');
    if (head === null) {
      const split = text.indexOf('\r\n\r\n');
      if (split < 0)
        return;
      head = text.slice(0, split);
      text = text.slice(split + 4);
    }
    for (let end; (end = text.indexOf('\n\n')) >= 0;) {
      const block = text.slice(0, end);
      text = text.slice(end + 2);
      const data = /^data: (.*)$/m.exec(block)?.[1];
      if (/^event: missed$/m.test(block))
        missed = JSON.parse(data).missed;
      else if (data) {
        events.push({...JSON.parse(data), missed});
        missed = 0;
      }
    }
  });
  return {events, socket, head: () => head};
}

test('the stream sends each sample as taken, and a slow reader the latest with a count', async () => {
  // 1000 entries at 10 ms, so that a paused reader's socket buffers fill
  // soon.
  const many = Array.from({length: 1000}, (_, i) => `v${i} daq0 ${i * 4} int rpm`).join('\n');
  fs.writeFileSync(path.join(rig.folder, 'many.list'), many + '\n');
  const fast = await rig.serve('--interval', '10ms', 'many.list');
  const host = `127.0.0.1:${fast.port}`;
  // A long window of every label is more than one answer holds.
  const history = await raw(fast.port, request('GET', '/api/history?window=3600', {host}));
  assert.equal(history.status, 400, history.body);
  assert.match(history.body, /ask for fewer labels/);
  const quick = stream(fast.port, host);
  const slow = stream(fast.port, host);
  await new Promise((resolve) => setTimeout(resolve, 500));
  slow.socket.pause();
  await new Promise((resolve) => setTimeout(resolve, 6000));
  slow.socket.resume();
  await new Promise((resolve) => setTimeout(resolve, 1500));
  quick.socket.destroy();
  slow.socket.destroy();
  assert.match(quick.head(), /^HTTP\/1\.1 200 [^]*\r\nContent-Type: text\/event-stream/);
  // Every sample, in order, to the reader that keeps up.
  const seqs = quick.events.map((e) => e.seq);
  const gaps = seqs.slice(1).filter((seq, i) => seq !== seqs[i] + 1);
  assert.ok(quick.events.length > 200, `${quick.events.length} events in 8 s at 10 ms`);
  assert.ok(gaps.length <= 2, `gaps at ${gaps}`);
  assert.equal(quick.events.at(-1).values.length, 1000);
  // The slow one missed samples, and was told how many: each gap is the
  // count sent before the event after it.
  assert.ok(slow.events.some((e) => e.missed > 0), 'no sample missed');
  for (let i = 1; i < slow.events.length; ++i)
    assert.equal(slow.events[i].seq - slow.events[i - 1].seq - 1, slow.events[i].missed,
                 `event ${slow.events[i].seq}`);
  assert.ok(slow.events.at(-1).seq >= quick.events.at(-1).seq - 5, 'the slow reader caught up');
});

test('serve started before the provider serves its status and takes the provider once it comes', async () => {
  const early = new Rig();
  try {
    fs.renameSync(path.join(early.folder, 'gaverth.dll'), path.join(early.folder, 'later.dll'));
    const waiting = await early.serve();
    const host = `127.0.0.1:${waiting.port}`;
    const values = await raw(waiting.port, request('GET', '/api/values', {host}));
    assert.equal(values.status, 200);
    const entries = JSON.parse(values.body);
    assert.ok(entries.every((e) => e.status < 0 && /^Pelmora_Init\(\): /.test(e.message)), values.body);
    const read = await raw(waiting.port, request('GET', '/api/read?device=daq0&offset=0&type=int', {host}));
    assert.equal(read.status, 503, read.body);
    assert.match(waiting.err, /Pelmora_Init\(\): .*trying again every second/);
    fs.renameSync(path.join(early.folder, 'later.dll'), path.join(early.folder, 'gaverth.dll'));
    await until(async () => {
      const answer = await raw(waiting.port, request('GET', '/api/values', {host}));
      return JSON.parse(answer.body)[0].status === 0 ? true : undefined;
    }, 5000, 'the values after the provider came');
    const now = await raw(waiting.port, request('GET', '/api/read?device=daq0&offset=0&type=int', {host}));
    assert.equal(now.status, 200, now.body);
  } finally {
    early.remove();
  }
});

test('a device name beyond ASCII is reached in the active code page', async () => {
  const rig1252 = new Rig({config: '0  p\u00fcmp  64\ndata-folder memory\n',
                           list: 'v p\u00fcmp 0 int\n'});
  try {
    const served = await rig1252.serve();
    const host = `127.0.0.1:${served.port}`;
    const read = await raw(served.port, request('GET', '/api/read?device=p%C3%BCmp&offset=0&type=int', {host}));
    assert.equal(read.status, 200, read.body);
    const values = JSON.parse((await raw(served.port, request('GET', '/api/values', {host}))).body);
    assert.equal(values[0].status, 0, JSON.stringify(values));
  } finally {
    rig1252.remove();
  }
});

test('clients that reset their connection at once, or mid-request, leave the server serving', async () => {
  const host = `127.0.0.1:${server.port}`;
  await Promise.all(Array.from({length: 50}, (_, i) => new Promise((resolve) => {
    const socket = net.connect(server.port, '127.0.0.1');
    socket.on('error', () => {});
    socket.on('close', resolve);
    socket.on('connect', () => {
      if (i % 2)
        socket.write(`GET /api/stream HTTP/1.1\r\nHost: ${host}\r\n\r\n`);
      else
        socket.write(`POST /api/write HTTP/1.1\r\nHost: ${host}\r\nContent-Length: 100\r\n`);
      socket.resetAndDestroy();
    });
  })));
  await stillAnswers(server.port);
  assert.ok(server.running());
});
