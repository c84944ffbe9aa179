// pelmora serve's page in Debian's Chromium, headless, driven by
// puppeteer-core: each value's panel and the table show what another
// process writes, with its unit and its own scale, axis labels that fit,
// samples pushed by the stream (and polled where the stream is refused), the
// recent past after a reload, the hex view and writes with the token asked
// for, and the page at a desktop's and a phone's width with 6 and 1000
// values, kept as screenshots. Prints the page's update rate.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import {after, before, test} from 'node:test';

import puppeteer from 'puppeteer-core';

import {Rig} from './harness.mjs';

const kList =
    'count  daq0 0    int    rpm\n' +
    'flow   daq0 0x10 double bar\n' +
    'level  pump 4    float  %\n' +
    'big    daq0 0x20 int\n' +
    'temp   daq0 0x28 float  degC\n' +
    'gone   nosuch 0  int\n';
const kMany = Array.from({length: 1000}, (_, i) => `v${i} daq0 ${i * 4} int m/s`).join('\n') + '\n';

let rig, server, readOnly, many, browser, page;
const problems = [];
const shots = process.env.PELMORA_SCREENSHOT_DIR;

async function openPage(url, {width = 1280, height = 900, intercept} = {}) {
  const opened = await browser.newPage();
  await opened.setViewport({width, height});
  opened.on('console', (message) => {
    if (message.type() === 'error')
      problems.push(message.text());
  });
  opened.on('pageerror', (error) => problems.push(error.message));
  if (intercept) {
    await opened.setRequestInterception(true);
    opened.on('request', (request) => intercept(request) ? request.abort() : request.continue());
  }
  await opened.goto(url, {waitUntil: 'load'});
  await opened.waitForFunction(() => Number(document.body.dataset.updates) > 0, {timeout: 20000});
  return opened;
}

before(async () => {
  rig = new Rig({list: kList});
  fs.writeFileSync(path.join(rig.folder, 'many.list'), kMany);
  await rig.ok('write', 'float', 'daq0', '0x28', '700');
  await rig.ok('write', 'int', 'daq0', '0x20', '100000000');
  await rig.ok('write', 'float', 'pump', '4', '42.5');
  [server, readOnly, many] = await Promise.all([
    rig.serve('--allow-write'), rig.serve(), rig.serve('many.list')]);
  const args = ['--disable-gpu', '--no-first-run', '--disable-dev-shm-usage'];
  if (process.getuid && process.getuid() === 0)
    args.push('--no-sandbox');  // Chromium refuses to run as root with its sandbox
  browser = await puppeteer.launch({executablePath: process.env.PELMORA_CHROMIUM,
                                    headless: true, args, timeout: 60000});
  page = await openPage(server.url);
});

after(async () => {
  await browser?.close();
  rig?.remove();
});

async function cellOf(label, column) {
  return page.$eval(`#values tr[data-label="${label}"]`,
                    (row, index) => row.cells[index].textContent, column);
}

const panelValue = (label) => page.$eval(`.panel[data-label="${label}"] .panel-value`,
                                         (element) => element.textContent);

test('each panel and the table show the value another process writes, with its unit', async () => {
  // flow first: a sample that sees the new count saw the new flow too.
  await rig.ok('write', 'double', 'daq0', '0x10', '-0.25');
  await rig.ok('write', 'int', 'daq0', '0', '777');
  await page.waitForFunction(() => {
    const cell = document.querySelector('#values tr[data-label="count"] td.value');
    return cell !== null && cell.textContent === '777';
  }, {timeout: 20000});
  await page.waitForFunction(() =>
    document.querySelector('.panel[data-label="count"] .panel-value').textContent === '777rpm',
                             {timeout: 5000});
  assert.equal(await cellOf('flow', 4), '-0.25');
  assert.equal(await panelValue('flow'), '-0.25bar');
  assert.equal(await panelValue('level'), '42.5%');
  assert.equal(await panelValue('big'), '100000000');
  assert.equal(await cellOf('gone', 4), '');
  assert.match(await cellOf('gone', 5), /-1005 Device not found/);
  assert.match(await panelValue('gone'), /-1005 Device not found/);
  // Each panel's plot has its own scale: temp near 700 and level near 42
  // each fill their own.
  const ranges = await page.evaluate(() => Object.fromEntries(
    ['temp', 'level'].map((label) => {
      const {plot} = window.pelmora.panels.get(label);
      return [label, [plot.scales.y.min, plot.scales.y.max, plot.data[1].at(-1)]];
    })));
  for (const [label, [low, high, value]] of Object.entries(ranges)) {
    assert.ok(low <= value && value <= high, `${label}: ${value} outside ${low}..${high}`);
    assert.ok(high - low < Math.abs(value), `${label}: the scale ${low}..${high} is not its own`);
  }
});

// Every y-axis is as wide as its longest tick label and shows at least two;
// every panel shows a value or its failure, keeps a value's unit whole on
// the value's line, and says the time its plot spans; the table's messages
// wrap within the screen.
async function checkLayout(onPage) {
  const report = await onPage.evaluate(() => {
    const faults = [];
    const plots = [...window.pelmora.panels.values()].map((p) => [p.element.dataset.label, p.plot])
        .concat(window.pelmora.bigPlots.map((b, k) => [`picked ${k}`, b.plot]));
    for (const [label, plot] of plots) {
      const axis = plot.axes[1];
      const ctx = plot.ctx;
      ctx.font = axis.font[0];
      for (const text of axis._values ?? []) {
        const width = ctx.measureText(text).width / devicePixelRatio + axis.ticks.size + axis.gap;
        if (width > axis._size)
          faults.push(`${label}: "${text}" needs ${width.toFixed(1)} of ${axis._size}`);
      }
      const labels = (axis._values ?? []).filter((text) => text !== '');
      if (plot.data[0].length > 1 && labels.length < 2)
        faults.push(`${label}: y-axis labels ${JSON.stringify(labels)}`);
    }
    for (const panel of document.querySelectorAll('.panel')) {
      const label = panel.dataset.label;
      if (panel.querySelector('.panel-value').textContent.trim() === '')
        faults.push(`${label}: no value`);
      // The unit on one line, and on the line of the value's last digit.
      const unit = panel.querySelector('.panel-unit');
      if (unit) {
        const rects = unit.getClientRects();
        const walker = document.createTreeWalker(panel.querySelector('.panel-value'), NodeFilter.SHOW_TEXT);
        let lastText = null;
        for (let node; (node = walker.nextNode());)
          if (!unit.contains(node) && node.textContent !== '')
            lastText = node;
        const digit = document.createRange();
        digit.setStart(lastText, lastText.textContent.length - 1);
        digit.setEnd(lastText, lastText.textContent.length);
        const digitBox = digit.getBoundingClientRect();
        if (rects.length !== 1 || rects[0].bottom < digitBox.top || rects[0].top > digitBox.bottom)
          faults.push(`${label}: the unit is on ${rects.length} lines, apart from the value`);
      }
      const span = panel.querySelector('.panel-span')?.textContent ?? '';
      if (!/^last \d+ (s|min|h)( of \d+ (s|min|h))?$/.test(span))
        faults.push(`${label}: span "${span}"`);
    }
    const wrap = document.querySelector('.table-wrap');
    if (wrap.scrollWidth > wrap.clientWidth + 1)
      faults.push(`the table is ${wrap.scrollWidth} px wide in ${wrap.clientWidth}`);
    for (const cell of document.querySelectorAll('#values td.status'))
      if (cell.scrollWidth > cell.clientWidth + 1)
        faults.push(`${cell.parentElement.dataset.label}: its status is cut`);
    return {faults, panels: document.querySelectorAll('.panel').length};
  });
  assert.deepEqual(report.faults, []);
  return report.panels;
}

test('axis labels fit, at a desktop\'s and a phone\'s width, with 6 and 1000 values', async () => {
  // A long value with a unit, and one that changes only in its 5th digit
  // of nine.
  await rig.ok('write', 'double', 'daq0', '0x10', '-1234567.8901234567');
  await rig.ok('write', 'int', 'daq0', '0x20', '100010000');
  await new Promise((resolve) => setTimeout(resolve, 600));
  await page.click('.panel[data-label="big"]');
  await page.click('.panel[data-label="temp"]');
  await new Promise((resolve) => setTimeout(resolve, 600));
  // The picked plots' legends show the latest values with the pointer
  // off the plots.
  await page.mouse.move(0, 0);
  await new Promise((resolve) => setTimeout(resolve, 400));
  const legends = await page.$$eval('#picked .u-legend .u-series:not(:first-child) .u-value',
                                    (cells) => cells.map((cell) => cell.textContent));
  assert.deepEqual(legends, ['100010000', '700']);
  const manyPage = await openPage(many.url);
  for (const [name, onPage, count] of [['6', page, 6], ['1000', manyPage, 48]]) {
    // A tab in the background draws nothing.
    await onPage.bringToFront();
    for (const width of [1280, 390]) {
      await onPage.setViewport({width, height: 900});
      await new Promise((resolve) => setTimeout(resolve, 700));
      assert.equal(await checkLayout(onPage), count, `${name} values at ${width} px`);
      if (shots) {
        fs.mkdirSync(shots, {recursive: true});
        await onPage.screenshot({path: path.join(shots, `serve-${name}-values-${width}px.png`),
                                 fullPage: width > 400 || name === '6'});
      }
    }
  }
  // With 1000 values the table stays usable: the filter narrows it and the
  // panels.
  assert.equal(await manyPage.$$eval('#values tbody tr', (rows) => rows.length), 1000);
  await manyPage.type('#filter', 'v99');
  await manyPage.waitForFunction(() => document.querySelectorAll('#values tbody tr').length === 11,
                                 {timeout: 5000});
  await manyPage.waitForFunction(() => document.querySelectorAll('.panel').length === 11 &&
                                       [...document.querySelectorAll('.panel-value')].every(
                                           (v) => v.textContent === '0m/s'), {timeout: 5000});
  await manyPage.close();
  await rig.ok('write', 'double', 'daq0', '0x10', '-0.25');
  await page.bringToFront();
  await page.setViewport({width: 1280, height: 900});
});

test('samples are pushed at the sampling rate', async () => {
  const count = () => page.evaluate(() => Number(document.body.dataset.updates));
  const start = await count();
  const began = Date.now();
  await new Promise((resolve) => setTimeout(resolve, 3000));
  const rate = ((await count()) - start) * 1000 / (Date.now() - began);
  console.log(`page updates: ${rate.toFixed(1)} per second`);
  assert.ok(rate >= 6, `${rate} updates a second at 100 ms`);
  assert.match(await page.$eval('#state', (p) => p.textContent), /^Live: /);
});

test('where the stream is refused the page polls, and a reload shows the recent past', async () => {
  const polled = await openPage(server.url, {intercept: (request) => /\/api\/stream/.test(request.url())});
  await polled.waitForFunction(() => /^Polling/.test(document.getElementById('state').textContent),
                               {timeout: 20000});
  const first = await polled.evaluate(() => Number(document.body.dataset.updates));
  await new Promise((resolve) => setTimeout(resolve, 1500));
  assert.ok(await polled.evaluate(() => Number(document.body.dataset.updates)) > first + 2);
  await polled.close();

  await page.reload({waitUntil: 'load'});
  await page.waitForFunction(() => window.pelmora?.panels.get('count')?.plot.data[0].length > 0,
                             {timeout: 10000});
  const points = await page.evaluate(() => window.pelmora.panels.get('count').plot.data[0].length);
  // The test has run for more than 5 s at 10 samples a second.
  assert.ok(points > 40, `${points} points after the reload`);
  // The 10-minute window takes a point a second.
  await page.select('#window', '600');
  await page.waitForFunction(() => {
    const x = window.pelmora.panels.get('count').plot.data[0];
    return x.length > 2 && x.at(-1) - x.at(-2) >= 0.99;
  }, {timeout: 10000});
  await page.select('#window', '60');
});

async function answerToken(onPage, token) {
  await onPage.waitForSelector('#token-dialog[open]', {timeout: 10000});
  await onPage.$eval('#token', (input, text) => { input.value = text; }, token);
  await onPage.click('#token-ok');
}

test('the hex view asks for the token for bytes outside the list', async () => {
  await page.evaluate(() => sessionStorage.clear());
  await page.$eval('#hex-device', (input) => { input.value = 'daq0'; });
  await page.$eval('#hex-length', (input) => { input.value = '24'; });
  await page.click('#hex-show');
  await answerToken(page, server.token);
  await page.waitForFunction(() => document.getElementById('hex').textContent.includes('\n'),
                             {timeout: 10000});
  assert.equal(await page.$eval('#hex', (pre) => pre.textContent),
               '00000000  09 03 00 00 00 00 00 00 00 00 00 00 00 00 00 00\n' +
               '00000010  00 00 00 00 00 00 d0 bf');
  assert.equal(await page.$eval('#token', (input) => input.type), 'password');
});

async function writeThroughPage(token) {
  await page.evaluate(() => sessionStorage.clear());
  const fields = {'#write-device': 'daq0', '#write-offset': '0x30', '#write-value': '31337'};
  for (const [selector, value] of Object.entries(fields))
    await page.$eval(selector, (input, text) => { input.value = text; }, value);
  await page.select('#write-type', 'int');
  await page.$eval('#write-result', (span) => { span.textContent = ''; });
  await page.click('#write-submit');
  await answerToken(page, token);
  if (token !== server.token) {
    // Asked again, and given up.
    await page.waitForSelector('#token-dialog[open]', {timeout: 10000});
    await page.click('#token-cancel');
  }
  await page.waitForFunction(() => document.getElementById('write-result').textContent !== '',
                             {timeout: 10000});
  return page.$eval('#write-result', (span) => span.textContent);
}

test('a write through the page lands with the token and is refused without', async () => {
  assert.match(await writeThroughPage('0'.repeat(32)), /^Refused: a write needs the server's token/);
  assert.equal(await rig.ok('read', 'int', 'daq0', '0x30'), '0\n');
  assert.equal(await writeThroughPage(server.token), 'Written');
  assert.equal(await rig.ok('read', 'int', 'daq0', '0x30'), '31337\n');
  // Without --allow-write there is no form.
  const plain = await openPage(readOnly.url);
  assert.equal(await plain.$eval('#write-section', (section) => section.hidden), true);
  await plain.close();
});

test('the page ran without errors and loaded nothing from elsewhere', async () => {
  const refusals = problems.filter((text) => !/status of 403|ERR_FAILED|net::ERR_/.test(text));
  assert.deepEqual(refusals, []);
  const resources = await page.evaluate(() =>
    performance.getEntriesByType('resource').map((entry) => new URL(entry.name).origin));
  assert.ok(resources.every((origin) => origin === new URL(server.url).origin), `${resources}`);
  // The notices of what the page and the server are built with.
  const notices = await page.$$eval('footer a', (links) => Promise.all(links.map(async (link) => {
    const response = await fetch(link.href);
    return [response.status, /Permission is hereby granted/.test(await response.text())];
  })));
  assert.deepEqual(notices, [[200, true], [200, true], [200, true]]);
});
