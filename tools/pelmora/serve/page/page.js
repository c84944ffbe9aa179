// The page of pelmora serve: polls /api/values, plots the numbers with
// uPlot, lists the current values, shows a device's bytes and writes values
// through /api/write with the server's token.
'use strict';

const kPollMilliseconds = 250;
const kPoints = 240;  // one minute at the poll rate

const state = document.getElementById('state');
const tbody = document.querySelector('#values tbody');
let plot = null;
let labels = [];
let data = [[]];
let updates = 0;

function text(cell, value) {
  cell.textContent = value;
  return cell;
}

function makePlot(list) {
  labels = list.map((v) => v.label);
  data = [[]].concat(labels.map(() => []));
  const series = [{}].concat(labels.map((label, i) => ({
    label,
    stroke: `hsl(${(i * 137) % 360}, 70%, 40%)`,
  })));
  plot = new uPlot({width: 800, height: 300, series, scales: {x: {time: true}}}, data,
                   document.getElementById('plot'));
  window.pelmoraPlot = plot;  // for the browser's console, and tests
}

function showValues(list) {
  if (plot === null || list.length !== labels.length)
    makePlot(list);
  data[0].push(Date.now() / 1000);
  list.forEach((v, i) => data[i + 1].push(v.status === 0 ? v.value : null));
  if (data[0].length > kPoints)
    data.forEach((column) => column.shift());
  plot.setData(data);

  const rows = list.map((v) => {
    const row = document.createElement('tr');
    row.dataset.label = v.label;
    if (v.status !== 0)
      row.className = 'failed';
    text(row.insertCell(), v.label);
    text(row.insertCell(), v.device);
    text(row.insertCell(), '0x' + v.offset.toString(16));
    text(row.insertCell(), v.type);
    text(row.insertCell(), v.status === 0 ? v.text : '').className = 'value';
    text(row.insertCell(), v.status === 0 ? 'ok' : v.message);
    return row;
  });
  tbody.replaceChildren(...rows);
  updates += 1;
  document.body.dataset.updates = String(updates);
}

async function poll() {
  try {
    const response = await fetch('/api/values', {cache: 'no-store'});
    if (!response.ok)
      throw new Error(`HTTP ${response.status}`);
    showValues(await response.json());
    state.textContent = `Updated ${new Date().toLocaleTimeString()}`;
  } catch (error) {
    state.textContent = `Not updated: ${error.message}`;
  }
  setTimeout(poll, kPollMilliseconds);
}

async function showBytes(event) {
  if (event)
    event.preventDefault();
  const query = new URLSearchParams({
    device: document.getElementById('hex-device').value,
    offset: document.getElementById('hex-offset').value,
    length: document.getElementById('hex-length').value,
  });
  const out = document.getElementById('hex');
  try {
    const response = await fetch('/api/bytes?' + query, {cache: 'no-store'});
    const body = await response.json();
    if (!response.ok) {
      out.textContent = body.error || body.message;
      return;
    }
    const lines = [];
    for (let at = 0; at < body.hex.length; at += 32) {
      const offset = (body.offset + at / 2).toString(16).padStart(8, '0');
      const bytes = body.hex.slice(at, at + 32).match(/../g).join(' ');
      lines.push(`${offset}  ${bytes}`);
    }
    out.textContent = lines.join('\n');
  } catch (error) {
    out.textContent = error.message;
  }
}

async function write(event) {
  event.preventDefault();
  const result = document.getElementById('write-result');
  result.textContent = '';
  const headers = {'Content-Type': 'application/json'};
  const token = document.getElementById('write-token').value.trim();
  if (token !== '')
    headers['X-Pelmora-Token'] = token;
  try {
    const response = await fetch('/api/write', {
      method: 'POST',
      headers,
      body: JSON.stringify({
        device: document.getElementById('write-device').value,
        offset: document.getElementById('write-offset').value,
        type: document.getElementById('write-type').value,
        value: document.getElementById('write-value').value,
      }),
    });
    const body = await response.json();
    result.className = response.ok ? 'written' : 'refused';
    result.textContent = response.ok ? 'Written' : `Refused: ${body.error || body.message}`;
  } catch (error) {
    result.className = 'refused';
    result.textContent = `Refused: ${error.message}`;
  }
}

document.getElementById('hex-form').addEventListener('submit', showBytes);
document.getElementById('write-form').addEventListener('submit', write);
poll();
