// pelmora serve's page in Debian's Chromium, headless, driven by
// puppeteer-core: the plot and the table show what another process writes,
// the hex view shows the bytes, a write with the token lands and one
// without is refused. Prints the page's update rate.
import assert from 'node:assert/strict';
import {after, before, test} from 'node:test';

import puppeteer from 'puppeteer-core';

import {Rig} from './harness.mjs';

let rig, server, browser, page;
const problems = [];

before(async () => {
  rig = new Rig();
  server = await rig.serve('--allow-write');
  const args = ['--disable-gpu', '--no-first-run', '--disable-dev-shm-usage'];
  if (process.getuid && process.getuid() === 0)
    args.push('--no-sandbox');  // Chromium refuses to run as root with its sandbox
  browser = await puppeteer.launch({executablePath: process.env.PELMORA_CHROMIUM,
                                    headless: true, args, timeout: 60000});
  page = await browser.newPage();
  page.on('console', (message) => {
    if (message.type() === 'error')
      problems.push(message.text());
  });
  page.on('pageerror', (error) => problems.push(error.message));
  await page.goto(server.url, {waitUntil: 'load'});
});

after(async () => {
  await browser?.close();
  rig?.remove();
});

async function cellOf(label, column) {
  return page.$eval(`#values tr[data-label="${label}"]`,
                    (row, index) => row.cells[index].textContent, column);
}

test('the plot and the table show the value another process writes', async () => {
  // flow first: a sample that sees the new count saw the new flow too.
  await rig.ok('write', 'double', 'daq0', '0x10', '-0.25');
  await rig.ok('write', 'int', 'daq0', '0', '777');
  await page.waitForFunction(() => {
    const cell = document.querySelector('#values tr[data-label="count"] td.value');
    return cell !== null && cell.textContent === '777';
  }, {timeout: 20000});
  assert.equal(await cellOf('flow', 4), '-0.25');
  assert.equal(await cellOf('gone', 4), '');
  assert.match(await cellOf('gone', 5), /-1005 Device not found/);
  assert.ok(await page.$('#plot .uplot canvas'), 'uPlot drew its canvas');
  const last = await page.evaluate(() => {
    const data = window.pelmoraPlot.data;
    return [data[1].at(-1), data[2].at(-1), data[4].at(-1), window.pelmoraPlot.series[1].label];
  });
  assert.deepEqual(last, [777, -0.25, null, 'count']);
});

test('the page updates several times a second', async () => {
  const count = () => page.evaluate(() => Number(document.body.dataset.updates));
  const start = await count();
  const began = Date.now();
  await new Promise((resolve) => setTimeout(resolve, 4000));
  const rate = ((await count()) - start) * 1000 / (Date.now() - began);
  console.log(`page updates: ${rate.toFixed(1)} per second`);
  assert.ok(rate >= 1, `${rate} updates a second`);
});

test('the hex view shows a range of a device', async () => {
  await page.$eval('#hex-device', (input) => { input.value = 'daq0'; });
  await page.$eval('#hex-length', (input) => { input.value = '24'; });
  await page.click('#hex-show');
  await page.waitForFunction(() => document.getElementById('hex').textContent.includes('\n'),
                             {timeout: 10000});
  assert.equal(await page.$eval('#hex', (pre) => pre.textContent),
               '00000000  09 03 00 00 00 00 00 00 00 00 00 00 00 00 00 00\n' +
               '00000010  00 00 00 00 00 00 d0 bf');
});

async function writeThroughPage(token) {
  const fields = {'#write-device': 'daq0', '#write-offset': '0x20', '#write-value': '31337',
                  '#write-token': token};
  for (const [selector, value] of Object.entries(fields))
    await page.$eval(selector, (input, text) => { input.value = text; }, value);
  await page.select('#write-type', 'int');
  await page.$eval('#write-result', (span) => { span.textContent = ''; });
  await page.click('#write-submit');
  await page.waitForFunction(() => document.getElementById('write-result').textContent !== '',
                             {timeout: 10000});
  return page.$eval('#write-result', (span) => span.textContent);
}

test('a write through the page lands with the token and is refused without', async () => {
  assert.match(await writeThroughPage(''), /^Refused: a write needs the server's token/);
  assert.match(await writeThroughPage('0'.repeat(32)), /^Refused: /);
  assert.equal(await rig.ok('read', 'int', 'daq0', '0x20'), '0\n');
  assert.equal(await writeThroughPage(server.token), 'Written');
  assert.equal(await rig.ok('read', 'int', 'daq0', '0x20'), '31337\n');
});

test('the page ran without errors and loaded nothing from elsewhere', async () => {
  const refusals = problems.filter((text) => !/status of 403/.test(text));
  assert.deepEqual(refusals, []);
  const resources = await page.evaluate(() =>
    performance.getEntriesByType('resource').map((entry) => new URL(entry.name).origin));
  assert.ok(resources.every((origin) => origin === new URL(server.url).origin), `${resources}`);
  // The notices of what the page and the server are built with.
  const notices = await page.$$eval('footer a', (links) => Promise.all(links.map(async (link) => {
    const response = await fetch(link.href);
    return [response.status, /Permission is hereby granted|License: Expat/.test(await response.text())];
  })));
  assert.deepEqual(notices, [[200, true], [200, true], [200, true]]);
});
