// The page's pure functions, loaded from their sources with vm (no browser).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import vm from 'node:vm';
import { ROOT } from './harness.mjs';
import { orderFaults } from '../../shell/page/script-order.mjs';

const NAMES = ['fmt', 'fmtPing', 'ago', 'euro', 'fmtDate', 'esc', 'mbit', 'frac', 'loadPct',
  'pingText', 'chooseTip', 'drassoTexts', 'iconFor', 'lastFor', 'ICONS'];

function load() {
  const src = ['format.js', 'gauge.js', 'live.js']
    .map((f) => readFileSync(join(ROOT, 'shell', 'page', 'js', f), 'utf8')).join('\n');
  return vm.runInNewContext(`${src}\n;({${NAMES.join(',')}})`, {});
}

const P = load();

test('fmt: one decimal below 100 on the raw value, none with a thousands point from 100', () => {
  const cases = [
    [0, '0,0'], [12.34, '12,3'], [99.94, '99,9'], [99.96, '100,0'], [100, '100'],
    [468.2, '468'], [1000, '1.000'], [1234.5, '1.235'], [1234.6, '1.235'],
    [undefined, '0,0'], [null, '0,0'], ['x', '0,0'],
  ];
  for (const [v, want] of cases) assert.equal(P.fmt(v), want, `fmt(${v})`);
});

test('fmtPing: positive values rounded, anything else a dash', () => {
  const cases = [[12, '12'], [0.4, '0'], [9.5, '10'], [1234, '1.234'], [0, '–'], [-1, '–'], [undefined, '–']];
  for (const [v, want] of cases) assert.equal(P.fmtPing(v), want, `fmtPing(${v})`);
});

test('ago: minutes, hours and days rounded halves up; the future is now', () => {
  const now = 1_700_000_000_000;
  const s = 1000;
  const min = 60 * s;
  const cases = [
    [29 * s, 'gerade eben'], [30 * s, 'vor 1 Min.'], [59 * min, 'vor 59 Min.'],
    [89 * min, 'vor 1 Std.'], [90 * min, 'vor 2 Std.'], [1439 * min, 'vor 24 Std.'],
    [1440 * min, 'vor 1 Tagen'], [2160 * min, 'vor 2 Tagen'], [-5 * min, 'gerade eben'],
  ];
  for (const [back, want] of cases) assert.equal(P.ago(now - back, now), want, `${back} ms back`);
  assert.equal(P.ago('nonsense', now), '');
});

test('euro and dates in the German form', () => {
  assert.equal(P.euro(4.71), '4,71\u00a0€');
  assert.equal(P.euro(0.0075), '0,01\u00a0€');
  assert.equal(P.euro(8.3), '8,30\u00a0€');
  assert.match(P.fmtDate(Date.UTC(2026, 2, 5, 7, 4)), /^05\.03\., \d\d:04$/);
  assert.equal(P.fmtDate('bad'), '');
});

test('esc: markup characters become entities, the apostrophe stays', () => {
  const cases = [
    [null, ''], [undefined, ''], ['<b>', '&lt;b&gt;'], ['a & "b"', 'a &amp; &quot;b&quot;'],
    ["it's", "it's"], [5, '5'],
  ];
  for (const [v, want] of cases) assert.equal(P.esc(v), want);
});

test('frac: nine equal sections between the marks', () => {
  const cases = [[0, 0], [-3, 0], [2.5, 0.5 / 9], [5, 1 / 9], [75, 4.5 / 9], [100, 5 / 9],
    [1000, 1], [5000, 1], [undefined, 0]];
  for (const [v, want] of cases) assert.ok(Math.abs(P.frac(v) - want) < 1e-12, `frac(${v})`);
});

test('load bar: tested share, else share of all traffic, a sliver when busy, capped', () => {
  // [live down, tested down, live sum] in Mbit/s → percent
  const cases = [
    [0.04, 500, 0.04, 0], [0.06, 500, 0.06, 3], [250, 500, 250, 50], [600, 500, 600, 100],
    [40, 0, 40, 100], [10, 0, 40, 25], [0, 0, 0, 0], [0.5, 0, 0, 3], [2.5, 500, 2.5, 3],
    [2.525, 100, 10, 3], [3.5, 100, 10, 4],
  ];
  for (const [d, td, sum, want] of cases) assert.equal(P.loadPct(d, td, sum), want, `${d}/${td}/${sum}`);
});

test('ping text: a tested ping wins, else the live one', () => {
  const tested = { name: 'a', down: 100, up: 10, ping: 12 };
  const cases = [
    [-1, null, 'keine Antwort'], [0, null, '– ms'], [14.6, null, '15 ms'], [-1, tested, '12 ms'],
    [30, tested, '12 ms'], [30, { ...tested, ping: -1 }, '30 ms'], [7, { down: 0, up: 0, ping: 12 }, '7 ms'],
  ];
  for (const [live, t, want] of cases) assert.equal(P.pingText(live, t), want);
});

test('link icon from the label', () => {
  const cases = [['LAN-Kabel', 'lan'], ['WLAN', 'wlan'], ['iPhone (USB)', 'phone'],
    ['Pixels Handy', 'phone'], ['iPad', 'phone'], ['Ethernet 2', 'plus'], [null, 'plus'], ['lan', 'plus']];
  for (const [label, icon] of cases) assert.equal(P.iconFor(label), P.ICONS[icon], label);
});

test('last result row by exact name', () => {
  const last = { links: [{ name: 'en0', down: 1 }, { name: 'en0', down: 2 }, { name: 'En1', down: 3 }] };
  assert.equal(P.lastFor('en0', last).down, 1);
  assert.equal(P.lastFor('en1', last), null);
  assert.equal(P.lastFor('en0', { links: null }), null);
  assert.equal(P.lastFor('en0', null), null);
});

function st(over) {
  return { links: [], orderWrong: false, orderDismiss: false, phoneWaiting: false, drasso: false,
    mode: 'off', server: null, routeIface: '', ...over };
}
const L = (name, label, over = {}) => ({ name, label, on: true, state: 'ready', ...over });
const two = [L('en8', 'LAN-Kabel', { state: 'main' }), L('en0', 'WLAN', { state: 'bonded' })];

test('tip: the first case that holds', () => {
  const cases = [
    ['order wrong', st({ orderWrong: true, links: two, routeIface: 'en0' }), 1,
      '<b>Der PC schickt einen Teil am Drasso vorbei über WLAN.</b> Videocalls, Spiele und Browser mit HTTP/3 laufen dann nicht über LAN-Kabel – darum wird es langsamer, sobald das Handy dran ist.<button class="btn" type="button" id="fixOrder">LAN-Kabel nach oben setzen</button>'],
    ['order wrong, unknown route, no primary', st({ orderWrong: true, routeIface: 'usb0', links: [L('a', 'A'), L('b', 'B')] }), 1,
      '<b>Der PC schickt einen Teil am Drasso vorbei über usb0.</b> Videocalls, Spiele und Browser mit HTTP/3 laufen dann nicht über die Hauptleitung – darum wird es langsamer, sobald das Handy dran ist.<button class="btn" type="button" id="fixOrder">Hauptleitung nach oben setzen</button>'],
    ['order wrong but dismissed', st({ orderWrong: true, orderDismiss: true, links: two }), 4, null],
    ['stalled', st({ links: [L('a', 'Handy', { state: 'stalled' }), ...two], drasso: true }), 2,
      '<b>Handy hängt gerade.</b> Kein Problem – die Daten laufen automatisch über die anderen Leitungen weiter. Beim Handy hilft es, den Bildschirm anzulassen.'],
    ['phone waiting', st({ phoneWaiting: true, links: two }), 3, null],
    ['off with two active', st({ links: two }), 4,
      '<b>Drasso ist aus</b> – der PC nutzt gerade nur eine Leitung. Einschalten, dann arbeiten alle gleichzeitig.'],
    ['main with a server', st({ drasso: true, mode: 'main', links: two, server: { host: 'h' } }), 5,
      '<b>LAN-Kabel ist deine Hauptleitung</b> – alles läuft zuerst direkt darüber, ohne Umweg. Ist sie zu 75 % ausgelastet, übernehmen die anderen Leitungen neue Verbindungen (gebündelt über deinen Server). So wird es nie langsamer, nur schneller.'],
    ['main without primary or server', st({ drasso: true, mode: 'main', links: [L('a', 'A'), L('b', 'B')] }), 5,
      '<b>Die Hauptleitung ist deine Hauptleitung</b> – alles läuft zuerst direkt darüber, ohne Umweg. Ist sie zu 75 % ausgelastet, übernehmen die anderen Leitungen neue Verbindungen. So wird es nie langsamer, nur schneller.'],
    ['spread without server', st({ drasso: true, mode: 'spread', links: two }), 6,
      '<b>Alle Leitungen arbeiten.</b> Webseiten, Dropbox und Downloads mit mehreren Verbindungen laufen über alle gleichzeitig. Ein einzelner großer Download nutzt eine Leitung – mit dem Velquin-Drasso-Server wird auch der gebündelt („Server &amp; Team“).'],
    ['spread with server', st({ drasso: true, mode: 'spread', links: two, server: { host: 'h' } }), null, null],
    ['bonded, two active', st({ drasso: true, mode: 'bonded', links: two }), null, null],
    ['main, one active', st({ drasso: true, mode: 'main', links: [two[0], { ...two[1], on: false }] }), 7,
      '<b>Tipp:</b> Für mehr Tempo eine zweite Leitung anschließen – LAN-Kabel, Handy per USB-Kabel (Persönlicher Hotspot) oder ein zweites WLAN über einen kleinen Reise-Router am LAN-Anschluss.'],
    ['no links', st({}), 7, null],
  ];
  for (const [name, s, n, html] of cases) {
    const tip = P.chooseTip(s);
    assert.equal(tip ? tip.n : null, n, name);
    if (html) assert.equal(tip.html, html, name);
  }
});

test('tip values are escaped', () => {
  const bad = '<img src=x onerror="alert(1)">';
  const tip = P.chooseTip(st({ orderWrong: true, routeIface: bad, links: [L('a', bad, { state: 'main' })] }));
  assert.ok(!tip.html.includes('<img'), tip.html);
  assert.ok(tip.html.includes('&lt;img src=x onerror=&quot;alert(1)&quot;&gt;'));
  const stalled = P.chooseTip(st({ links: [L('a', bad, { state: 'stalled' })] }));
  assert.ok(!stalled.html.includes('<img'));
});

test('Drasso block texts', () => {
  const one = [L('en8', 'LAN-Kabel', { state: 'main' }), L('en0', 'WLAN', { state: 'off', on: false })];
  const srv = { host: 'h' };
  const cases = [
    [st({ server: srv }), 'Drasso ist aus', 'Der PC surft ganz normal über eine Leitung.'],
    [st({}), 'Drasso ist aus', 'Einschalten – dann nutzt der PC LAN, WLAN und Handy gleichzeitig. Auch ohne Server.'],
    [st({ drasso: true, mode: 'main', links: two, server: srv }), 'Drasso ist an · 2 Leitungen',
      'LAN-Kabel läuft direkt mit vollem Tempo. Ist es ausgelastet, legen die anderen gebündelt obendrauf.'],
    [st({ drasso: true, mode: 'main', links: two }), 'Drasso ist an · 2 Leitungen',
      'LAN-Kabel läuft direkt mit vollem Tempo. Ist es ausgelastet, legen die anderen obendrauf.'],
    [st({ drasso: true, mode: 'main', links: one }), 'Drasso ist an · 1 Leitung',
      'LAN-Kabel läuft direkt mit vollem Tempo. Schließ eine zweite Leitung an, dann gibt’s Extra-Tempo.'],
    [st({ drasso: true, mode: 'main', links: [L('a', 'A', { state: 'bonded' })] }), 'Drasso ist an · 1 Leitung',
      'Hauptleitung wird gesucht …'],
    [st({ drasso: true, mode: 'bonded', links: [L('a', 'A', { state: 'bonded' }), L('b', 'B', { state: 'stalled' }), L('c', 'C', { state: 'connecting' })] }),
      'Drasso ist an · gebündelt · 2 Leitungen', 'Alle Leitungen arbeiten zusammen – auch einzelne Downloads.'],
    [st({ drasso: true, mode: 'bonded', links: [] }), 'Drasso ist an · gebündelt · 0 Leitungen',
      'Schließ eine zweite Leitung an, dann wird’s schneller.'],
    [st({ drasso: true, mode: 'spread', links: two, server: srv }), 'Drasso ist an · 2 Leitungen',
      'Server verbindet … bis dahin werden die Verbindungen verteilt.'],
    [st({ drasso: true, mode: 'spread', links: two }), 'Drasso ist an · 2 Leitungen',
      'Jede Verbindung nimmt die passende Leitung. Mit Server werden auch einzelne Downloads gebündelt.'],
    [st({ drasso: true, mode: 'off', links: two }), 'Drasso verbindet …', 'Einen Moment.'],
    [st({ drasso: true, mode: undefined }), 'Drasso verbindet …', 'Einen Moment.'],
  ];
  for (const [s, title, sub] of cases) assert.deepEqual([...P.drassoTexts(s)], [title, sub]);
});

test('script order: a name from a later script is a fault, wherever in the code it is used', () => {
  const later = 'function later() {}\nconst LATER = 1;\n';
  const cases = [
    // what the first script holds, the faults
    ['function a() { return later(); }', ['a.js:1: later is declared in b.js, which comes after it']],
    ['const a = () =>\n  `${LATER + 1} x`;', ['a.js:2: LATER is declared in b.js, which comes after it']],
    ['function a(o) { return { later: 1, x: o.later, y: o. later }; }', []],
    ["// later()\nconst a = 'later()' + \"LATER\" + `later` + /later\\/\"/.source;", []],
    ['function a(x) { return x ? later : 0; }', ['a.js:1: later is declared in b.js, which comes after it']],
    ['function later() {}', ['b.js: later is declared in a.js already']],
  ];
  for (const [src, want] of cases) {
    assert.deepEqual(orderFaults([['a.js', src], ['b.js', later]]), want, src);
  }
  assert.deepEqual(orderFaults([['b.js', later], ['a.js', 'const a = later() + LATER;']]), [], 'used after');
});
