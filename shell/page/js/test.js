// Tempo-Test view and the test history. The core runs the test and reports it in speed
// events; the page shows the phases on its gauges, the result with one row per link, and keeps
// its last eight tests in local storage.

const HIST_MAX = 8;
// A test whose core went away (the shell restarts a crashed core without a reload) would keep
// the buttons disabled for good: this long without a speed line ends it as a failed one.
const SPEED_QUIET_MS = 60000;
const FAILED_TEST = 'Messung hat nicht geklappt. Bitte Internet prüfen.';
const PHASE_LABELS = { down: 'DOWNLOAD', up: 'UPLOAD' };

let speedQuiet = 0;

// The latest time a date can hold, in Unix milliseconds.
const MAX_TIME = 8.64e15;

function finite(v) {
  return typeof v === 'number' && Number.isFinite(v);
}

// The stored history. Anything but a list reads as empty, and entries without a usable time,
// download or upload are dropped, so a damaged store never breaks the view or the start step.
function readHist() {
  const v = store.get('tests', []);
  if (!Array.isArray(v)) return [];
  return v.filter((h) => h && typeof h === 'object' && finite(h.t) && Math.abs(h.t) <= MAX_TIME &&
    finite(h.d) && finite(h.u));
}

function addHist(e) {
  const entry = { t: e.at || Date.now(), d: e.down, u: e.up, p: e.ping, b: e.bonded === true };
  store.set('tests', [entry, ...readHist()].slice(0, HIST_MAX));
}

function setTestButtons(enabled) {
  $('testBtn').disabled = !enabled;
  $('reTest').disabled = !enabled;
}

function watchSpeed() {
  clearTimeout(speedQuiet);
  speedQuiet = S.testing ? setTimeout(() => onSpeed({ phase: 'done' }), SPEED_QUIET_MS) : 0;
}

function clearResult() {
  for (const id of ['rDown', 'rUp', 'rPing']) $(id).textContent = '–';
  $('rLinks').textContent = '';
}

function onSpeed(e) {
  if (e.phase === 'start') {
    S.testing = true;
    setTestButtons(false);
    $('testPhase').textContent = 'PING';
    clearResult();
    $('gLab').textContent = 'MISST · PING';
    $('gWhen').textContent = e.auto ? 'automatisch, dauert ca. 25 Sekunden' : 'dauert ca. 25 Sekunden';
    watchSpeed();
    return;
  }
  if (e.phase === 'done') {
    S.testing = false;
    watchSpeed();
    setTestButtons(true);
    G.test.set(0);
    $('testPhase').textContent = 'FERTIG';
    if (num(e.down) > 0 || num(e.up) > 0) {
      S.last = e;
      renderTestResult(e);
      addHist(e);
      renderHist();
    } else {
      toast(FAILED_TEST);
    }
    renderTempo();
    renderLinks();
    return;
  }
  const label = PHASE_LABELS[e.phase] || 'PING';
  $('testPhase').textContent = label;
  $('gLab').textContent = 'MISST · ' + label;
  G.test.set(e.mbps);
  G.live.set(e.mbps);
  watchSpeed();
}

// One row of the result or history lists: a first cell, "↓ …", "↑ …" and the ping in small
// type. Every value goes in as text.
function statRow(first, down, up, ping) {
  const row = document.createElement('div');
  row.className = 'row';
  const d = document.createElement('span');
  d.textContent = '↓ ' + fmt(down);
  const u = document.createElement('span');
  u.textContent = '↑ ' + fmt(up);
  const p = document.createElement('small');
  p.textContent = fmtPing(ping) + ' ms';
  row.append(first, d, u, p);
  return row;
}

function renderTestResult(e) {
  $('rDown').textContent = fmt(e.down);
  $('rUp').textContent = fmt(e.up);
  $('rPing').textContent = fmtPing(e.ping);
  let note = e.bonded ? 'gebündelt über deinen Server' : 'alle Leitungen gleichzeitig';
  if (e.at) note += ' · ' + ago(e.at);
  $('resNote').textContent = note;
  const box = $('rLinks');
  box.textContent = '';
  const rows = Array.isArray(e.links) ? e.links.filter((r) => r && typeof r === 'object') : [];
  for (const r of rows) {
    const label = document.createElement('b');
    label.textContent = text(r.label);
    box.append(statRow(label, r.down, r.up, r.ping));
  }
}

function renderHist() {
  const box = $('hist');
  const list = readHist();
  box.textContent = '';
  if (!list.length) {
    const empty = document.createElement('div');
    empty.className = 'empty';
    empty.textContent = 'Noch kein Test gemacht.';
    box.append(empty);
    return;
  }
  for (const h of list) {
    const when = document.createElement('span');
    const how = document.createElement('small');
    how.textContent = h.b ? '· mit Drasso' : '· ohne Drasso';
    when.append(fmtDate(h.t) + ' ', how);
    box.append(statRow(when, h.d, h.u, h.p));
  }
}

function setTestWhat() {
  $('testWhat').textContent = S.server && S.mode === 'bonded'
    ? 'Der Test misst über alle Leitungen gebündelt bis zu deinem Server.'
    : 'Der Test misst jede Leitung gleichzeitig – so viel schaffen alle zusammen.';
}

function wireTest() {
  handle('speed', onSpeed);
  watchState((e) => {
    if (e.lasttest !== undefined && e.lasttest !== null) renderTestResult(e.lasttest);
    setTestWhat();
  });
  $('testBtn').addEventListener('click', () => {
    if (!S.testing) cmd({ cmd: 'speedtest' });
  });
}
