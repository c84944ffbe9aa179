// The page of pelmora serve: the list's samples as the server pushes them
// (/api/stream, or /api/values polled where the stream fails), one small
// plot per value with its own scale, larger plots of the values picked, a
// table filtered by label, a device's bytes, and writes with the server's
// token, which is asked for when a request needs it and kept for the tab's
// life only.
'use strict';

const kMaxPanels = 48;        // panels drawn at a time; the filter narrows them
const kDrawMilliseconds = 250;  // the page redraws at most this often
const kTokenKey = 'pelmora-token';

const $ = (id) => document.getElementById(id);
const state = $('state');

let info = {allowWrite: false, interval: 100};
let entries = [];  // from /api/values: label, device, offset, type, unit
let latest = null;  // the last sample: {t, values, texts, status, messages}
let windowSeconds = 60;
let step = 'sample';  // 'sample': each sample; 'second': last, min, max a second
let times = [];       // seconds since 1970
let last = [], mins = [], maxs = [];  // per entry, beside times
let bucket = null;    // the second still coming, when step is 'second'
let panels = new Map();  // label -> {element, plot, ...}
let picked = new Set();
let bigPlots = [];
let dirty = false;
let updates = 0, missed = 0, received = [];
let source = null, polling = null, streamFailures = 0;

// ---- numbers and axes --------------------------------------------------

const kNumber = new Intl.NumberFormat('en-US', {maximumFractionDigits: 6});

function tickText(value) {
  if (value === null || !Number.isFinite(value))
    return '';
  const size = Math.abs(value);
  if (size !== 0 && (size >= 1e15 || size < 1e-6))
    return value.toExponential(3).replace(/\.?0+e/, 'e');
  return kNumber.format(value);
}

// A y-axis as wide as its longest label, so that no label is cut.
function axisSize(u, values, axisIndex, cycle) {
  const axis = u.axes[axisIndex];
  if (cycle > 1)
    return axis._size;
  let size = axis.ticks.size + axis.gap;
  const longest = (values ?? []).reduce((a, b) => (b.length > a.length ? b : a), '');
  if (longest !== '') {
    u.ctx.font = axis.font[0];
    size += u.ctx.measureText(longest).width / devicePixelRatio;
  }
  return Math.ceil(size) + 2;
}

// A step of 1, 2 or 5 times a power of ten near 'rough'.
function niceStep(rough) {
  const power = 10 ** Math.floor(Math.log10(rough));
  const scaled = rough / power;
  return (scaled < 1.5 ? 1 : scaled < 3.5 ? 2 : scaled < 7.5 ? 5 : 10) * power;
}

// Where the y-axis has its labels: uPlot's own choice, or, where that
// leaves fewer than two in a small plot (values that differ far down their
// digits), three steps across the scale, or at worst its two ends.
function ySplits(u, axisIndex, min, max, incr, space) {
  const found = [];
  if (incr > 0)
    for (let k = Math.ceil(min / incr); k * incr <= max && found.length < 50; ++k)
      found.push(+(k * incr).toPrecision(15));
  if (found.length >= 2 || !(max > min))
    return found;
  const step = niceStep((max - min) / 3);
  const ticks = [];
  for (let k = Math.ceil(min / step); k * step <= max && ticks.length < 10; ++k)
    ticks.push(+(k * step).toPrecision(15));
  return ticks.length >= 2 ? ticks : [min, max];
}

function yAxis(extra = {}) {
  return {size: axisSize, space: 20, splits: ySplits, values: (u, ticks) => ticks.map(tickText),
          ...extra};
}

// How long a span of seconds is, in words: 45 s, 10 min, 1 h.
function spanText(seconds) {
  if (seconds < 120)
    return `${Math.max(0, Math.round(seconds))} s`;
  if (seconds < 7200)
    return `${Math.round(seconds / 60)} min`;
  return `${Math.round(seconds / 3600)} h`;
}

// Each plot's own y-range: the data with a margin, and around a value that
// does not change, a little either side of it rather than down to zero.
function yRange(u, low, high) {
  if (low === null || high === null)
    return [0, 1];
  if (low === high) {
    const pad = Math.max(Math.abs(low) * 0.01, 1e-9, low === 0 ? 1 : 0);
    return [low - pad, high + pad];
  }
  const pad = (high - low) * 0.08;
  return [low - pad, high + pad];
}

function colour(i) {
  return `hsl(${(i * 137) % 360}, 65%, 38%)`;
}

// ---- samples -----------------------------------------------------------

function resetData() {
  times = [];
  last = entries.map(() => []);
  mins = step === 'sample' ? last : entries.map(() => []);
  maxs = step === 'sample' ? last : entries.map(() => []);
  bucket = null;
}

function trim() {
  const from = Date.now() / 1000 - windowSeconds;
  let drop = 0;
  while (drop < times.length && times[drop] < from)
    ++drop;
  if (drop === 0)
    return;
  times.splice(0, drop);
  last.forEach((column) => column.splice(0, drop));
  if (step === 'second') {
    mins.forEach((column) => column.splice(0, drop));
    maxs.forEach((column) => column.splice(0, drop));
  }
}

function flushBucket() {
  if (bucket === null)
    return;
  times.push(bucket.second);
  bucket.last.forEach((v, i) => last[i].push(v));
  bucket.min.forEach((v, i) => mins[i].push(v));
  bucket.max.forEach((v, i) => maxs[i].push(v));
  bucket = null;
}

function addSample(sample) {
  latest = sample;
  updates += 1;
  received.push(Date.now());
  document.body.dataset.updates = String(updates);
  const t = sample.t / 1000;
  if (step === 'sample') {
    times.push(t);
    sample.values.forEach((v, i) => last[i].push(v));
  } else {
    const second = Math.floor(t);
    if (bucket !== null && bucket.second !== second)
      flushBucket();
    if (bucket === null)
      bucket = {second, last: sample.values.map(() => null), min: sample.values.map(() => null),
                max: sample.values.map(() => null)};
    sample.values.forEach((v, i) => {
      bucket.last[i] = v;
      if (v === null)
        return;
      if (bucket.min[i] === null || v < bucket.min[i])
        bucket.min[i] = v;
      if (bucket.max[i] === null || v > bucket.max[i])
        bucket.max[i] = v;
    });
  }
  trim();
  dirty = true;
}

async function loadHistory() {
  const labels = [...new Set([...visibleLabels(), ...picked])];
  step = windowSeconds <= 60 ? 'sample' : 'second';
  resetData();
  if (labels.length === 0)
    return;
  const query = new URLSearchParams({window: String(windowSeconds), labels: labels.join(',')});
  const response = await fetch('/api/history?' + query, {cache: 'no-store'});
  if (!response.ok)
    return;
  const history = await response.json();
  const index = new Map(entries.map((e, i) => [e.label, i]));
  times = history.t.map((t) => t / 1000);
  const empty = () => times.map(() => null);
  last = entries.map(empty);
  mins = step === 'sample' ? last : entries.map(empty);
  maxs = step === 'sample' ? last : entries.map(empty);
  history.labels.forEach((label, k) => {
    const i = index.get(label);
    if (step === 'sample') {
      last[i] = history.values[k];
      mins[i] = maxs[i] = last[i];
    } else {
      last[i] = history.last[k];
      mins[i] = history.min[k];
      maxs[i] = history.max[k];
    }
  });
  if (step === 'sample') {
    mins = last;
    maxs = last;
  }
  dirty = true;
}

// ---- the stream, and polling where it fails ----------------------------

function startStream() {
  source = new EventSource('/api/stream');
  source.onmessage = (message) => {
    streamFailures = 0;
    addSample(JSON.parse(message.data));
  };
  source.addEventListener('missed', (message) => {
    missed = JSON.parse(message.data).total;
  });
  source.onerror = () => {
    streamFailures += 1;
    if (streamFailures >= 3) {
      source.close();
      source = null;
      startPolling();
      setTimeout(() => { stopPolling(); startStream(); }, 15000);
    }
  };
}

function startPolling() {
  const every = Math.max(250, info.interval);
  const poll = async () => {
    try {
      const response = await fetch('/api/values', {cache: 'no-store'});
      if (!response.ok)
        throw new Error(`HTTP ${response.status}`);
      const list = await response.json();
      const messages = {};
      list.forEach((v, i) => { if (v.status !== 0) messages[i] = v.message; });
      addSample({t: Date.now(), values: list.map((v) => (v.status === 0 ? v.value : null)),
                 texts: list.map((v) => (v.status === 0 ? v.text : null)),
                 status: list.map((v) => v.status), messages, polled: true});
    } catch (error) {
      state.textContent = `Not updated: ${error.message}`;
    }
  };
  polling = setInterval(poll, every);
}

function stopPolling() {
  clearInterval(polling);
  polling = null;
}

// ---- panels, the picked plots and the table ---------------------------

function filterText() {
  return $('filter').value.trim().toLowerCase();
}

function matching() {
  const filter = filterText();
  return entries.filter((e) => e.label.toLowerCase().includes(filter));
}

function visibleLabels() {
  return matching().slice(0, kMaxPanels).map((e) => e.label);
}

function plotSize(element, height) {
  return {width: Math.max(120, Math.floor(element.clientWidth)), height};
}

function makePanel(entry, i) {
  const element = document.createElement('div');
  element.className = 'panel';
  element.dataset.label = entry.label;
  element.innerHTML = '<div class="panel-head"><span class="panel-label"></span>' +
      '<span class="panel-where"></span></div><div class="panel-value"></div>' +
      '<div class="panel-range"><span class="panel-min"></span><span class="panel-max"></span></div>' +
      '<div class="panel-plot"></div><div class="panel-span"></div>';
  element.querySelector('.panel-label').textContent = entry.label;
  element.querySelector('.panel-label').title = entry.label;
  element.querySelector('.panel-where').textContent = entry.type;
  element.addEventListener('click', () => togglePick(entry.label));
  $('panels').append(element);
  const holder = element.querySelector('.panel-plot');
  const plot = new uPlot({
    ...plotSize(holder, 90),
    legend: {show: false},
    cursor: {show: false},
    scales: {x: {time: true}, y: {range: yRange}},
    axes: [{show: false}, yAxis({ticks: {size: 3}, gap: 3, font: '11px system-ui, sans-serif'})],
    series: [{}, {stroke: colour(i), width: 1.5, spanGaps: false}],
  }, [[], []], holder);
  return {element, plot, holder, index: i};
}

function rebuildPanels() {
  for (const panel of panels.values())
    panel.plot.destroy();
  panels = new Map();
  $('panels').replaceChildren();
  const shown = matching();
  shown.slice(0, kMaxPanels).forEach((entry) => {
    panels.set(entry.label, makePanel(entry, entries.indexOf(entry)));
  });
  $('panels-note').textContent = shown.length > kMaxPanels
      ? `Showing ${kMaxPanels} of ${shown.length} values: filter by label to see others.`
      : shown.length === 0 ? 'No label matches the filter.' : '';
  for (const label of picked)
    panels.get(label)?.element.classList.add('picked');
  dirty = true;
}

function rebuildTable() {
  const shown = matching();
  const rows = shown.map((entry) => {
    const row = document.createElement('tr');
    row.dataset.label = entry.label;
    for (const text of [entry.label, entry.device, '0x' + entry.offset.toString(16), entry.type]) {
      const cell = row.insertCell();
      cell.textContent = text;
    }
    row.insertCell().className = 'value';
    row.insertCell().className = 'status';
    const box = document.createElement('input');
    box.type = 'checkbox';
    box.checked = picked.has(entry.label);
    box.setAttribute('aria-label', `plot ${entry.label}`);
    box.addEventListener('change', () => togglePick(entry.label));
    row.insertCell().append(box);
    return row;
  });
  document.querySelector('#values tbody').replaceChildren(...rows);
  $('table-note').textContent = `${shown.length} of ${entries.length} values`;
  dirty = true;
}

function togglePick(label) {
  if (picked.has(label))
    picked.delete(label);
  else
    picked.add(label);
  panels.get(label)?.element.classList.toggle('picked', picked.has(label));
  const box = document.querySelector(`#values tr[data-label="${label}"] input`);
  if (box)
    box.checked = picked.has(label);
  rebuildPicked();
}

function rebuildPicked() {
  bigPlots.forEach((b) => b.plot.destroy());
  bigPlots = [];
  const holder = $('picked');
  holder.replaceChildren();
  $('picked-section').hidden = picked.size === 0;
  if (picked.size === 0)
    return;
  const indexes = [...picked].map((label) => entries.findIndex((e) => e.label === label));
  const height = window.innerWidth < 600 ? 200 : 260;
  const groups = $('overlay').checked ? [indexes] : indexes.map((i) => [i]);
  for (const group of groups) {
    const element = document.createElement('div');
    element.className = 'big';
    holder.append(element);
    const unitOf = (i) => (entries[i].unit ? ` (${entries[i].unit})` : '');
    const big = {plot: null, group, element, hover: false};
    const plot = new uPlot({
      hooks: {setLegend: [() => fillLegend(big)]},
      ...plotSize(element, height),
      scales: {x: {time: true}, y: {range: yRange}},
      axes: [{}, yAxis()],
      // The legend shows the latest values while the pointer is off the
      // plot, and those under it while it is on.
      series: [{value: (u, v, s, idx) => new Date((idx == null || v == null ? latest.t / 1000 : v) * 1000)
                   .toLocaleTimeString()},
               ...group.map((i) => ({label: entries[i].label + unitOf(i), stroke: colour(i),
                                     width: 1.5,
                                     value: (u, v, s, idx) => (idx == null || v == null ? valueText(i)
                                                                                 : tickText(v))}))],
    }, [[], ...group.map(() => [])], element);
    big.plot = plot;
    element.addEventListener('mouseenter', () => { big.hover = true; });
    element.addEventListener('mouseleave', () => { big.hover = false; });
    bigPlots.push(big);
  }
  dirty = true;
}

// With the pointer off a picked plot, its legend shows the latest values
// (uPlot's own shows none then); run after each of uPlot's legend updates.
function fillLegend(big) {
  if (big.hover || latest === null || !big.plot)
    return;
  const cells = big.plot.root.querySelectorAll('.u-legend .u-series .u-value');
  if (cells.length !== big.group.length + 1)
    return;
  cells[0].textContent = new Date(latest.t).toLocaleTimeString();
  big.group.forEach((i, k) => { cells[k + 1].textContent = valueText(i); });
}

function windowRange(i) {
  let low = null, high = null;
  for (const v of mins[i])
    if (v !== null && (low === null || v < low))
      low = v;
  for (const v of maxs[i])
    if (v !== null && (high === null || v > high))
      high = v;
  if (bucket !== null) {
    if (bucket.min[i] !== null && (low === null || bucket.min[i] < low))
      low = bucket.min[i];
    if (bucket.max[i] !== null && (high === null || bucket.max[i] > high))
      high = bucket.max[i];
  }
  return [low, high];
}

function series(i) {
  if (bucket === null)
    return [times, last[i]];
  return [[...times, bucket.second], [...last[i], bucket.last[i]]];
}

function valueText(i) {
  if (latest === null)
    return '';
  return latest.status[i] === 0 ? latest.texts[i] : '';
}

function draw() {
  if (!dirty || latest === null)
    return;
  dirty = false;
  for (const [label, panel] of panels) {
    const i = panel.index;
    const entry = entries[i];
    const failed = latest.status[i] !== 0;
    panel.element.classList.toggle('failed', failed);
    const value = panel.element.querySelector('.panel-value');
    if (failed) {
      value.textContent = latest.messages[i] ?? `status ${latest.status[i]}`;
    } else if (entry.unit) {
      // A long value may wrap, but its unit stays whole, on the line of the
      // value's last character.
      const text = valueText(i);
      const tail = document.createElement('span');
      tail.className = 'panel-tail';
      const unit = document.createElement('span');
      unit.className = 'panel-unit';
      unit.textContent = entry.unit;
      tail.append(text.slice(-1), unit);
      value.replaceChildren(text.slice(0, -1), tail);
    } else {
      value.textContent = valueText(i);
    }
    const [low, high] = windowRange(i);
    panel.element.querySelector('.panel-min').textContent = low === null ? '' : `min ${tickText(low)}`;
    panel.element.querySelector('.panel-max').textContent = high === null ? '' : `max ${tickText(high)}`;
    panel.plot.setData(series(i));
    // The time the plot spans: the window, or as much of it as there is.
    const x = series(i)[0];
    const spanned = x.length > 1 ? Math.min(windowSeconds, x[x.length - 1] - x[0]) : 0;
    panel.element.querySelector('.panel-span').textContent =
        `last ${spanText(spanned)}` + (spanned < windowSeconds - 1 ? ` of ${spanText(windowSeconds)}` : '');
  }
  for (const big of bigPlots) {
    const x = series(big.group[0])[0];
    big.plot.setData([x, ...big.group.map((i) => series(i)[1])]);
    fillLegend(big);
  }
  const index = new Map(entries.map((e, i) => [e.label, i]));
  for (const row of document.querySelectorAll('#values tbody tr')) {
    const i = index.get(row.dataset.label);
    row.classList.toggle('failed', latest.status[i] !== 0);
    row.cells[4].textContent = valueText(i);
    row.cells[5].textContent = latest.status[i] === 0 ? 'ok' : (latest.messages[i] ?? '');
  }
  const now = Date.now();
  received = received.filter((t) => t > now - 2000);
  const how = polling !== null ? 'Polling (the stream is unavailable)' : 'Live';
  state.textContent = `${how}: ${(received.length / 2).toFixed(0)} samples/s, ` +
      `updated ${new Date(latest.t).toLocaleTimeString()}` +
      (missed > 0 ? `, ${missed} samples skipped to keep up` : '');
}

function resize() {
  for (const panel of panels.values())
    panel.plot.setSize(plotSize(panel.holder, 90));
  const height = window.innerWidth < 600 ? 200 : 260;
  for (const big of bigPlots)
    big.plot.setSize(plotSize(big.element, height));
}

// ---- the token, bytes and writes ---------------------------------------

function askToken(reason) {
  return new Promise((resolve) => {
    const dialog = $('token-dialog');
    $('token-reason').textContent = reason;
    $('token').value = '';
    const done = (token) => {
      dialog.close();
      $('token-form').onsubmit = null;
      $('token-cancel').onclick = null;
      resolve(token);
    };
    $('token-form').onsubmit = (event) => {
      event.preventDefault();
      const token = $('token').value.trim();
      if (token !== '')
        sessionStorage.setItem(kTokenKey, token);
      done(token || null);
    };
    $('token-cancel').onclick = () => done(null);
    dialog.showModal();
    $('token').focus();
  });
}

// A request that may need the token: sent without it (or with the one this
// tab holds), and once more with one asked for when the server wants it.
async function withToken(url, options, reason) {
  for (let attempt = 0; attempt < 2; ++attempt) {
    const headers = {...(options.headers ?? {})};
    const token = sessionStorage.getItem(kTokenKey);
    if (token)
      headers['X-Pelmora-Token'] = token;
    const response = await fetch(url, {...options, headers, cache: 'no-store'});
    const body = await response.json();
    if (response.status !== 403 || !/token/.test(body.error ?? '') || attempt === 1)
      return {response, body};
    if (token)
      sessionStorage.removeItem(kTokenKey);
    if ((await askToken(reason)) === null)
      return {response, body};
  }
  return null;
}

async function showBytes(event) {
  event.preventDefault();
  const query = new URLSearchParams({
    device: $('hex-device').value,
    offset: $('hex-offset').value,
    length: $('hex-length').value,
  });
  const out = $('hex');
  try {
    const {response, body} = await withToken('/api/bytes?' + query, {},
        'Bytes outside the list\'s values need the server\'s token (the second line pelmora serve printed).');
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
  const result = $('write-result');
  result.textContent = '';
  try {
    if (!sessionStorage.getItem(kTokenKey))
      await askToken('A write needs the server\'s token (the second line pelmora serve printed).');
    const {response, body} = await withToken('/api/write', {
      method: 'POST',
      headers: {'Content-Type': 'application/json'},
      body: JSON.stringify({
        device: $('write-device').value,
        offset: $('write-offset').value,
        type: $('write-type').value,
        value: $('write-value').value,
      }),
    }, 'That token was refused: enter the server\'s token.');
    result.className = response.ok ? 'written' : 'refused';
    result.textContent = response.ok ? 'Written' : `Refused: ${body.error || body.message}`;
  } catch (error) {
    result.className = 'refused';
    result.textContent = `Refused: ${error.message}`;
  }
}

// ---- start -------------------------------------------------------------

async function start() {
  info = await (await fetch('/api/info', {cache: 'no-store'})).json();
  entries = (await (await fetch('/api/values', {cache: 'no-store'})).json())
      .map(({label, device, offset, type, unit}) => ({label, device, offset, type, unit}));
  $('write-section').hidden = !info.allowWrite;
  rebuildPanels();
  rebuildTable();
  await loadHistory();
  startStream();
  setInterval(draw, kDrawMilliseconds);
  window.pelmora = {get panels() { return panels; }, entries, get bigPlots() { return bigPlots; }};
}

let filterTimer = null;
$('filter').addEventListener('input', () => {
  clearTimeout(filterTimer);
  filterTimer = setTimeout(() => { rebuildPanels(); rebuildTable(); loadHistory(); }, 200);
});
$('window').addEventListener('change', () => {
  windowSeconds = Number($('window').value);
  loadHistory();
});
$('overlay').addEventListener('change', rebuildPicked);
$('unpick').addEventListener('click', () => { [...picked].forEach(togglePick); });
$('hex-form').addEventListener('submit', showBytes);
$('write-form').addEventListener('submit', write);
new ResizeObserver(resize).observe($('panels'));
start().catch((error) => { state.textContent = `Cannot start: ${error.message}`; });
