// Number, price, time and markup helpers. German locale throughout; nothing here touches the
// document, so the page tests load this file on its own.

const NF0 = new Intl.NumberFormat('de-DE', { maximumFractionDigits: 0 });
const NF1 = new Intl.NumberFormat('de-DE', { minimumFractionDigits: 1, maximumFractionDigits: 1 });
const NFEUR = new Intl.NumberFormat('de-DE', { style: 'currency', currency: 'EUR' });
const DFSHORT = new Intl.DateTimeFormat('de-DE',
  { day: '2-digit', month: '2-digit', hour: '2-digit', minute: '2-digit' });

// A value from an event: numbers as they are, anything missing or broken as 0.
function num(v) {
  const n = Number(v);
  return Number.isFinite(n) ? n : 0;
}

// bit/s to Mbit/s.
function mbit(b) {
  return num(b) / 1e6;
}

// Mbit/s: from 100 on without decimals (thousands point), below exactly one decimal. The test
// is on the unrounded value, so 99.96 reads 100,0.
function fmt(m) {
  const v = num(m);
  return v >= 100 ? NF0.format(v) : NF1.format(v);
}

function fmtPing(p) {
  const v = num(p);
  return v > 0 ? NF0.format(v) : '–';
}

// Whole number nearest to v, halves up (Math.round does that for positive and negative).
function roundHalfUp(v) {
  return Math.floor(v + 0.5);
}

function ago(t, now = Date.now()) {
  const at = Number(t);
  if (!Number.isFinite(at)) return '';
  const m = roundHalfUp((now - at) / 60000);
  if (m < 1) return 'gerade eben';
  if (m < 60) return `vor ${m} Min.`;
  if (m < 1440) return `vor ${roundHalfUp(m / 60)} Std.`;
  return `vor ${roundHalfUp(m / 1440)} Tagen`;
}

function euro(v) {
  return NFEUR.format(num(v));
}

// dd.mm., hh:mm in local time; an unusable time gives the empty text.
function fmtDate(t) {
  const d = new Date(Number(t));
  return Number.isFinite(d.getTime()) ? DFSHORT.format(d) : '';
}

// A value from an event as text: missing ones as the empty text.
function text(v) {
  return v === null || v === undefined ? '' : String(v);
}

// For the few fixed templates that take values as markup. The apostrophe stays, so templates
// quote attributes with double quotes only.
function esc(s) {
  if (s === null || s === undefined) return '';
  return String(s).replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;')
    .replace(/"/g, '&quot;');
}
