// The Live view in the browser: controls and their commands, the rows, chips, pings and bars
// from stats events, the Drasso block and lamps, the tips, the top bar and "menubar".
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { useBrowser, openPage, state, stats, link, result, M, SERVER } from './harness.mjs';

const B = useBrowser();

function rowsOf(p) {
  return p.page.evaluate(() => [...document.querySelectorAll('#links .lrow')].map((r) => ({
    name: r.dataset.name,
    label: r.querySelector('.llabel').textContent,
    chip: r.querySelector('.chip').textContent,
    chipClass: r.querySelector('.chip').className,
    sub: r.querySelector('.lsub').textContent,
    down: r.querySelector('.vd').textContent,
    up: r.querySelector('.vu').textContent,
    ping: r.querySelector('.vp').textContent,
    bar: r.querySelector('.lbar i').style.width,
    classes: ['off', 'bonded', 'busy'].filter((c) => r.classList.contains(c)),
    sw: r.querySelector('.sw').classList.contains('on'),
  })));
}

test('controls send exactly their commands', async (t) => {
  const p = await openPage(t, B.browser);
  await p.feed(state({ server: SERVER }), stats([link('en8', 'LAN-Kabel'), link('en0', 'WLAN', { on: false })]));
  await p.page.click('#bBtn');
  assert.equal(await p.text('#bBtnT'), 'Drasso einschalten', 'nothing changes before the next state');
  await p.feed(state({ drasso: true, server: SERVER }));
  await p.page.click('#bBtn');
  await p.page.click('#pmode [data-m=bond]');
  assert.equal(await p.text('#toast'), 'Alles bündeln: Alle Leitungen arbeiten über deinen Server zusammen.');
  await p.page.click('#pmode [data-m=main]');
  assert.equal(await p.text('#toast'), 'Hauptleitung + Extra: Das LAN läuft direkt mit vollem Tempo, WLAN und Handy legen obendrauf.');
  await p.page.click('#links .lrow:nth-child(1) .sw');
  assert.equal(await p.page.locator('#links .lrow:nth-child(1) .sw.on').count(), 0, 'flipped at once');
  await p.page.click('#links .lrow:nth-child(2) .sw');
  await p.page.click('#reTest');
  await p.page.click('#diagBtn');
  await p.page.waitForTimeout(50);
  assert.deepEqual(p.cmds(), [
    { cmd: 'drasso', on: true },
    { cmd: 'drasso', on: false },
    { cmd: 'mode', mode: 'bond' },
    { cmd: 'mode', mode: 'main' },
    { cmd: 'link', name: 'en8', on: false },
    { cmd: 'link', name: 'en0', on: true },
    { cmd: 'speedtest' },
    { cmd: 'diag' },
  ]);
});

test('a plain browser drops every command and posts nothing', async (t) => {
  const p = await openPage(t, B.browser, { native: false });
  await p.feed(state(), stats([link('en8', 'LAN-Kabel')]));
  for (const sel of ['#bBtn', '#pmode [data-m=bond]', '#links .sw', '#reTest', '#diagBtn']) await p.page.click(sel);
  assert.equal(await p.page.evaluate(() => typeof window.__vdHost), 'undefined');
  assert.equal(await p.text('#bBtnT'), 'Drasso einschalten');
});

test('mode control follows the state event; an empty mode is "main"', async (t) => {
  const p = await openPage(t, B.browser);
  const marked = () => p.page.evaluate(() => [...document.querySelectorAll('#pmode .on')].map((b) => b.dataset.m));
  for (const [pmode, want] of [['bond', ['bond']], ['', ['main']], [undefined, ['main']], ['main', ['main']]]) {
    await p.feed(state({ pmode }));
    assert.deepEqual(await marked(), want, String(pmode));
  }
});

const tested = result({
  links: [
    { name: 'en8', label: 'LAN-Kabel', down: 500, up: 50, ping: 12 },
    { name: 'en0', label: 'WLAN', down: 0, up: 0, ping: 20 },
  ],
});

test('rows from stats: chips, sub lines, values, pings, load bars, styles', async (t) => {
  const p = await openPage(t, B.browser);
  await p.feed(state({ drasso: true, lasttest: tested }));
  const cases = [
    ['tested link barely moving is idle', link('en8', 'LAN-Kabel', { state: 'bonded', down: 0.04 * M, ping: 30 }),
      { chip: 'Gebündelt', chipClass: 'chip b', sub: 'Test: ↓ 500 · ↑ 50,0 Mbit/s · en8', down: '0,0', ping: '12 ms', bar: '0%', classes: ['bonded'] }],
    ['tested link just busy shows a sliver', link('en8', 'LAN-Kabel', { state: 'main', down: 0.06 * M }),
      { chip: 'Hauptleitung', chipClass: 'chip b', down: '0,1', bar: '3%', classes: ['busy'] }],
    ['above its tested speed the bar stops full', link('en8', 'LAN-Kabel', { state: 'spread', down: 600 * M, up: 12.34 * M }),
      { chip: 'Aktiv', down: '600', up: '12,3', bar: '100%', classes: ['busy'] }],
    ['half its tested speed', link('en8', 'LAN-Kabel', { state: 'stalled', down: 250 * M }),
      { chip: 'Hängt kurz', chipClass: 'chip w', bar: '50%', classes: ['busy'] }],
    ['untested row with no answer', link('en0', 'WLAN', { state: 'connecting', ping: -1 }),
      { chip: 'Verbindet …', chipClass: 'chip w', sub: 'noch nicht gemessen – wird gleich gemessen · en0', ping: 'keine Antwort', bar: '0%' }],
    ['untested row without a ping yet', link('en0', 'WLAN', { state: 'ready', ping: 0 }),
      { chip: 'Bereit', chipClass: 'chip', ping: '– ms' }],
    ['error with its message', link('en0', 'WLAN', { state: 'error', msg: 'Server nicht erreichbar', ping: 15.5 }),
      { chip: 'Fehler', chipClass: 'chip e', sub: 'Server nicht erreichbar · noch nicht gemessen – wird gleich gemessen · en0', ping: '16 ms' }],
    ['switched off', link('en0', 'WLAN', { state: 'off', on: false }),
      { chip: 'Aus', chipClass: 'chip', classes: ['off'], sw: false }],
    ['unknown state, no rates at all', { name: 'x1', label: 'Neu', state: 'weird' },
      { chip: '', chipClass: 'chip', down: '0,0', up: '0,0', ping: '– ms', classes: ['off'], sw: false }],
  ];
  for (const [name, l, want] of cases) {
    await p.feed(stats([l]));
    const [row] = await rowsOf(p);
    const expect = { classes: [], sw: true, ...want };
    for (const k of Object.keys(expect)) assert.deepEqual(row[k], expect[k], `${name}: ${k}`);
  }
});

test('untested links share the live traffic; the count and the empty list', async (t) => {
  const p = await openPage(t, B.browser);
  await p.feed(stats([
    link('a', 'LAN', { down: 30 * M }), link('b', 'WLAN', { down: 10 * M, on: false }), link('c', 'Handy'),
  ]));
  assert.deepEqual((await rowsOf(p)).map((r) => r.bar), ['75%', '25%', '0%']);
  assert.equal(await p.text('#lnCount'), '3 gefunden · live');
  const tip = await p.text('#lnTip');
  await p.feed(stats([]));
  assert.equal(await p.text('#links'), 'Keine Leitung gefunden. Steck ein LAN-Kabel ein oder verbinde dein Handy per USB.');
  assert.equal(await p.text('#lnCount'), '');
  assert.equal(await p.text('#lnTip'), tip, 'the tip stays as it was');
  assert.equal(await p.page.isVisible('#lnTip'), true);
});

test('rows are kept while names and order stay, rebuilt when they change', async (t) => {
  const p = await openPage(t, B.browser);
  const tag = () => p.page.evaluate(() => document.querySelectorAll('#links .lrow').forEach((r, i) => { r.__tag = i + 1; }));
  const tags = () => p.page.evaluate(() => [...document.querySelectorAll('#links .lrow')].map((r) => r.__tag || 0));
  const a = link('a', 'LAN-Kabel');
  const b = link('b', 'WLAN');
  await p.feed(stats([a, b]));
  await tag();
  await p.feed(stats([{ ...a, label: 'LAN 2', down: 5 * M }, { ...b, state: 'bonded' }]));
  assert.deepEqual(await tags(), [1, 2], 'same names: kept');
  assert.equal((await rowsOf(p))[0].label, 'LAN 2');
  await p.feed(stats([b, a]));
  assert.deepEqual(await tags(), [0, 0], 'swapped: rebuilt');
  assert.deepEqual((await rowsOf(p)).map((r) => r.name), ['b', 'a']);
  await tag();
  await p.feed(stats([b, a, link('c', 'iPhone')]));
  assert.deepEqual(await tags(), [0, 0, 0], 'one more: rebuilt');
  // A rebuilt row's switch still works, and names the link of its own row.
  await p.page.click('#links .lrow:nth-child(3) .sw');
  assert.deepEqual(p.cmds(), [{ cmd: 'link', name: 'c', on: false }]);
});

// The same text set again repaints it: a resting window with a stats event a second must change
// nothing on the page when the figures stay.
test('the same stats again change nothing in the document, with links and without', async (t) => {
  // The clock stands, so the gauge's readout does not glide meanwhile.
  const p = await openPage(t, B.browser, { clock: 'paused' });
  await p.feed(state({ lasttest: result({ down: 300 }) }));
  for (const links of [[], [link('a', 'LAN', { down: 3 * M }), link('b', 'WLAN', { state: 'bonded' })]]) {
    await p.feed(stats(links));
    await p.page.evaluate(() => {
      if (window.__watch) window.__watch.disconnect();
      window.__changes = [];
      window.__watch = new MutationObserver((l) => window.__changes.push(...l.map((r) =>
        `${r.type} ${r.target.id || r.target.className || r.target.parentNode.id}`)));
      window.__watch.observe(document.body, {
        subtree: true, childList: true, characterData: true, attributes: true, attributeFilter: ['class', 'hidden'],
      });
    });
    await p.feed(stats(links));
    assert.deepEqual(await p.page.evaluate(() => window.__changes), [], `${links.length} links`);
  }
});

test('link icons follow the label', async (t) => {
  const p = await openPage(t, B.browser);
  await p.feed(stats([link('a', 'LAN-Kabel'), link('b', 'WLAN'), link('c', 'iPhone (USB)'), link('d', 'USB-Modem')]));
  const icons = await p.page.evaluate(() => [...document.querySelectorAll('#links .lic svg')].map((s) => s.innerHTML));
  assert.equal(new Set(icons).size, 4);
});

test('Drasso block, lamps and the top bar follow state and stats', async (t) => {
  const p = await openPage(t, B.browser);
  const look = () => p.page.evaluate(() => ({
    title: document.getElementById('bTitle').textContent,
    sub: document.getElementById('bSub').textContent,
    btn: document.getElementById('bBtnT').textContent,
    off: document.getElementById('bBtn').classList.contains('off'),
    lamps: ['bLamp', 'barLamp'].map((id) => document.getElementById(id).className),
    bar: document.getElementById('barMode').textContent,
  }));
  assert.deepEqual(await look(), {
    title: 'Drasso ist aus', sub: 'Einschalten – dann nutzt der PC LAN, WLAN und Handy gleichzeitig. Auch ohne Server.',
    btn: 'Drasso einschalten', off: false, lamps: ['lamp', 'lamp'], bar: 'Drasso aus',
  }, 'at load, from the load-time state: no server');
  const two = [link('en8', 'LAN-Kabel', { state: 'main' }), link('en0', 'WLAN', { state: 'bonded' })];
  const cases = [
    [state(), stats(two), 'Drasso ist aus', 'lamp', 'Drasso aus', false],
    [state({ drasso: true }), stats(two), 'Drasso verbindet …', 'lamp y', 'Drasso an · 2', true],
    [state({ drasso: true }), stats(two, { mode: 'main' }), 'Drasso ist an · 2 Leitungen', 'lamp on', 'Drasso an · 2', true],
    [state({ drasso: true }), stats(two, { mode: 'bonded' }), 'Drasso ist an · gebündelt · 2 Leitungen', 'lamp on', 'Drasso an · 2', true],
    [state({ drasso: true }), stats(two, { mode: 'spread' }), 'Drasso ist an · 2 Leitungen', 'lamp on', 'Drasso an · 2', true],
    [state({ drasso: true }), stats([]), 'Drasso verbindet …', 'lamp y', 'Drasso an · 0', true],
  ];
  for (const [st, sx, title, lamp, bar, off] of cases) {
    await p.feed(sx, st);
    const got = await look();
    assert.equal(got.title, title);
    assert.deepEqual(got.lamps, [lamp, lamp], title);
    assert.equal(got.bar, bar);
    assert.equal(got.off, off);
    assert.equal(got.btn, off ? 'Drasso ausschalten' : 'Drasso einschalten');
  }
});

test('tips in the page: shown, hidden, tip 1 and its failed fix', async (t) => {
  const p = await openPage(t, B.browser);
  const two = [link('en8', 'LAN-Kabel', { state: 'main' }), link('en7', 'iPhone (USB)', { state: 'bonded' })];
  await p.feed(state({ drasso: true, server: SERVER }), stats(two, { mode: 'bonded' }));
  assert.equal(await p.page.isVisible('#lnTip'), false, 'no case holds');
  await p.feed(stats(two, { mode: 'main', order_wrong: true, route_iface: 'en7' }));
  assert.match(await p.text('#lnTip'), /^Der PC schickt einen Teil am Drasso vorbei über iPhone \(USB\)\./);
  assert.equal(await p.text('#lnTip b'), 'Der PC schickt einen Teil am Drasso vorbei über iPhone (USB).');
  await p.page.click('#fixOrder');
  assert.equal(await p.text('#fixOrder'), 'Einen Moment …');
  assert.equal(await p.page.isDisabled('#fixOrder'), true);
  assert.deepEqual(p.cmds(), [{ cmd: 'fixorder' }]);
  await p.feed(stats(two, { mode: 'main', order_wrong: true, route_iface: 'en7' }));
  assert.equal(await p.text('#fixOrder'), 'LAN-Kabel nach oben setzen', 'rebuilt at the next render');
  assert.equal(await p.page.isDisabled('#fixOrder'), false);
  await p.feed({ ev: 'fixorder', ok: false, msg: 'Unter Linux wählt Velquin Drasso die Leitungen selbst – hier ist nichts umzustellen.' });
  assert.equal(await p.text('#toast'), 'Unter Linux wählt Velquin Drasso die Leitungen selbst – hier ist nichts umzustellen.');
  assert.match(await p.text('#lnTip'), /^LAN-Kabel ist deine Hauptleitung/, 'tip 1 is gone for good');
  await p.feed(stats(two, { mode: 'main', order_wrong: true, route_iface: 'en7' }));
  assert.match(await p.text('#lnTip'), /^LAN-Kabel ist deine Hauptleitung/);
  for (const [ev, want] of [[{ ev: 'fixorder', ok: true }, 'Erledigt.'], [{ ev: 'fixorder' }, 'Hat nicht geklappt.']]) {
    await p.feed(ev);
    assert.equal(await p.text('#toast'), want);
  }
});

test('text from events stays text', async (t) => {
  const bad = '<img src=x onerror="window.__owned=1">';
  const p = await openPage(t, B.browser);
  await p.feed(
    state({ drasso: true, lasttest: result({ links: [{ name: bad, label: bad, down: 1, up: 1, ping: 1 }] }) }),
    stats([link(bad, bad, { state: 'stalled', msg: bad }), link('b', bad, { state: 'main' })],
      { mode: 'main', order_wrong: true, route_iface: bad }),
  );
  await p.feed(stats([link(bad, bad, { state: 'stalled', msg: bad }), link('b', bad, { state: 'main' })],
    { mode: 'main', route_iface: bad }));
  await p.feed({ ev: 'toast', msg: bad });
  assert.equal(await p.page.locator('img:not(#logo img):not(#splash img)').count(), 0);
  assert.equal(await p.page.evaluate(() => window.__owned), undefined);
  assert.equal((await rowsOf(p))[0].label, bad);
  assert.equal(await p.text('#bSub'), `${bad} läuft direkt mit vollem Tempo. Ist es ausgelastet, legen die anderen obendrauf.`);
  assert.equal(await p.text('#lnTip b'), `${bad} hängt gerade.`);
});

test('the last result: gauge texts, tiles, top bar and "menubar" at every render', async (t) => {
  const p = await openPage(t, B.browser);
  const look = () => p.page.evaluate(() => Object.fromEntries(['gLab', 'gWhen', 'tDown', 'tUp', 'tPing', 'barDown', 'barUp', 'nDown', 'nUp']
    .map((id) => [id, document.getElementById(id).textContent])));
  assert.deepEqual(await look(), {
    gLab: 'DEIN TEMPO', gWhen: 'wird gemessen …', tDown: '0', tUp: '0', tPing: '–', barDown: '0', barUp: '0', nDown: '0', nUp: '0',
  }, 'at load');
  await p.feed(state());
  assert.equal((await look()).barDown, '0', 'a state without a result leaves the load-time numbers');
  await p.feed(stats([link('a', 'LAN', { down: 12.34 * M, up: 99.96 * M })]));
  assert.deepEqual(await look(), {
    gLab: 'DEIN TEMPO', gWhen: 'wird gleich gemessen …', tDown: '–', tUp: '–', tPing: '–', barDown: '–', barUp: '–', nDown: '12,3', nUp: '100,0',
  }, 'stats without a result');
  assert.deepEqual(p.of('menubar'), []);

  const three = [1, 2, 3].map((i) => ({ name: `l${i}`, label: `L${i}`, down: 1, up: 1, ping: 1 }));
  const cases = [
    [result({ links: three }), '3 Leitungen zusammen · gemessen vor 4 Min.'],
    [result({ links: three.slice(0, 1) }), 'gemessen vor 4 Min.'],
    [result({ links: null, bonded: true }), 'gebündelt · gemessen vor 4 Min.'],
  ];
  for (const [r, when] of cases) {
    await p.feed(state({ drasso: true, lasttest: r }));
    assert.equal((await look()).gWhen, when);
  }
  assert.deepEqual(await look(), {
    gLab: 'DEIN TEMPO', gWhen: 'gebündelt · gemessen vor 4 Min.', tDown: '861', tUp: '179', tPing: '9',
    barDown: '861', barUp: '179', nDown: '12,3', nUp: '100,0',
  });
  await p.feed(state({ drasso: true }));
  assert.equal((await look()).tDown, '861', 'a state without a result keeps the last one');
  p.sent.length = 0;
  await p.feed(stats([], { mode: 'bonded' }), state({ drasso: false, lasttest: result({ down: 87.46, up: 10 }) }));
  assert.deepEqual(p.sent, [
    { type: 'menubar', data: { down: 861.4, up: 178.6, on: true, bonded: true } },
    { type: 'menubar', data: { down: 87.46, up: 10, on: false, bonded: true } },
  ]);
});

test('the gauge glides to the last result and reads it once there', async (t) => {
  const p = await openPage(t, B.browser, { clock: 'paused' });
  await p.feed(state({ lasttest: result({ down: 500 }) }));
  await p.page.clock.runFor(16 * 20);
  const mid = await p.text('#gNum');
  assert.notEqual(mid, '500');
  await p.page.clock.runFor(16 * 200);
  assert.equal(await p.text('#gNum'), '500');
  assert.equal(await p.page.evaluate(() => document.getElementById('gLive').style.getPropertyValue('--gl')), '0.894');
});
