// The demo preview: a plain browser with "demo" in the query runs on simulated events. Random
// parts are pinned to the middle of their range, so every figure is known.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { useBrowser, openPage, CLOCK_T0 } from './harness.mjs';

const B = useBrowser();
const pinRandom = () => {
  Math.random = () => 0.5;
};

function demoPage(t, query, opts = {}) {
  return openPage(t, B.browser, {
    native: false, query, clock: 'paused', reducedMotion: 'reduce', initScript: pinRandom, ...opts,
  });
}

function look(p) {
  return p.page.evaluate(() => {
    const $ = (id) => document.getElementById(id);
    const kv = [...$('srvKv').children].map((x) => x.textContent);
    return {
      view: ['live', 'test', 'server'].filter((v) => !$('pg-' + v).hidden)[0],
      links: [...document.querySelectorAll('#links .lrow')].map((r) => [
        r.querySelector('.llabel').textContent, r.querySelector('.chip').textContent, r.querySelector('.vd').textContent,
        r.querySelector('.vu').textContent,
      ]),
      now: [$('nDown').textContent, $('nUp').textContent],
      live: [$('gWhen').textContent, $('tDown').textContent, $('tUp').textContent, $('tPing').textContent],
      drasso: [$('bBtnT').textContent, $('barMode').textContent],
      title: $('bTitle').textContent,
      tip: $('lnTip').hidden ? '' : $('lnTip').textContent,
      kv,
      none: !$('srvNone').hidden,
      opts: [...$('optList').children].map((r) => [r.querySelector('.oname').textContent, r.querySelector('.odet').textContent,
        r.querySelector('.oprice').firstChild.textContent, r.classList.contains('on')]),
      test: [$('testPhase').textContent, $('rDown').textContent, $('rUp').textContent, $('rPing').textContent,
        $('resNote').textContent, $('testBtn').disabled],
      hist: [...$('hist').children].map((r) => (r.classList.contains('row')
        ? [...r.children].map((c) => c.textContent) : r.textContent)),
    };
  });
}

test('demo: the state, then a stats event every second in bit/s', async (t) => {
  const p = await demoPage(t, '?demo');
  let got = await look(p);
  assert.equal(got.view, 'live');
  assert.deepEqual(got.live, ['gebündelt · gemessen vor 4 Min.', '861', '179', '9']);
  assert.deepEqual(got.kv, ['Anbieter', 'Hetzner · Nürnberg', 'Server', 'CX23', 'Kosten', 'ca. 4,71\u00a0€ pro Monat', 'Adresse', '49.13.xx.xx']);
  assert.deepEqual(got.links, [], 'the first tick comes after a second');
  await p.page.clock.runFor(1000);
  got = await look(p);
  // k = 1: w = 40 · sin(1/6) = 6.636
  assert.deepEqual(got.links, [
    ['LAN-Kabel', 'Gebündelt', '469', '92,0'],
    ['WLAN', 'Gebündelt', '327', '61,0'],
    ['iPhone (USB)', 'Gebündelt', '97,0', '24,0'],
  ]);
  assert.deepEqual(got.now, ['893', '177']);
  assert.deepEqual(got.drasso, ['Drasso ausschalten', 'Drasso an · 3']);
  assert.equal(got.title, 'Drasso ist an · gebündelt · 3 Leitungen');
  await p.page.clock.runFor(1000);
  // k = 2: w = 40 · sin(1/3) = 13.085
  assert.deepEqual((await look(p)).links.map((l) => l[2]), ['475', '324', '97,0']);
});

test('demo variants: "main" and "order" in the query', async (t) => {
  const cases = [
    ['?demo&main', (got) => {
      assert.deepEqual(got.links.map((l) => l[1]), ['Hauptleitung', 'Gebündelt', 'Gebündelt']);
      assert.equal(got.title, 'Drasso ist an · 3 Leitungen');
    }],
    ['?x=1&demo=1&order', (got) => {
      assert.match(got.tip, /^Der PC schickt einen Teil am Drasso vorbei über iPhone \(USB\)\./);
    }],
  ];
  for (const [query, check] of cases) {
    const p = await demoPage(t, query);
    await p.page.clock.runFor(1000);
    check(await look(p));
  }
});

test('demo: Drasso off and on again, and a shell host gets no demo', async (t) => {
  const p = await demoPage(t, '?demo');
  await p.page.clock.runFor(1000);
  await p.page.click('#bBtn');
  await p.page.clock.runFor(1000);
  let got = await look(p);
  assert.deepEqual(got.drasso, ['Drasso einschalten', 'Drasso aus']);
  assert.deepEqual(got.live.slice(1), ['861', '179', '9'], 'the last result stays');
  assert.equal(got.kv[7], '49.13.xx.xx', 'and so does the server');
  await p.page.click('#bBtn');
  await p.page.clock.runFor(1000);
  got = await look(p);
  assert.deepEqual(got.drasso, ['Drasso ausschalten', 'Drasso an · 3']);

  const n = await openPage(t, B.browser, { query: '?demo&test', clock: 'paused' });
  await n.page.clock.runFor(3000);
  got = await look(n);
  assert.deepEqual([got.view, got.links, got.kv, got.hist], ['live', [], [], ['Noch kein Test gemacht.']]);
  assert.deepEqual(n.sent, [{ type: 'start', data: {} }]);
});

test('demo with "test": the Tempo-Test view with its result and a history of two', async (t) => {
  const p = await demoPage(t, '?demo&test');
  await p.page.clock.runFor(2000);
  const got = await look(p);
  assert.equal(got.view, 'test');
  assert.deepEqual(got.test, ['DOWNLOAD', '861', '429', '14', 'mit Velquin Drasso', false]);
  assert.equal(await p.text('#testNum'), '842');
  assert.deepEqual(got.hist, [
    ['05.03., 09:50 · mit Drasso', '↓ 861', '↑ 429', '14 ms'],
    ['05.03., 09:45 · ohne Drasso', '↓ 498', '↑ 102', '11 ms'],
  ]);
  assert.deepEqual(await p.page.evaluate(() => JSON.parse(localStorage.getItem('velquin-drasso.tests'))), [
    { t: CLOCK_T0 - 10 * 60000, d: 861.4, u: 428.7, p: 14, b: true },
    { t: CLOCK_T0 - 15 * 60000, d: 498.2, u: 102.3, p: 11, b: false },
  ]);
});

test('demo with "server": the server in use; with "new" the set-up form with three offers', async (t) => {
  let p = await demoPage(t, '?demo&server');
  let got = await look(p);
  assert.deepEqual([got.view, got.none, got.kv[1]], ['server', false, 'Hetzner · Nürnberg']);

  p = await demoPage(t, '?demo&server&new');
  got = await look(p);
  assert.deepEqual([got.view, got.none], ['server', true]);
  const det = '2 Kerne · 4 GB RAM · 20 TB Traffic inklusive · für hohe Tempos';
  assert.deepEqual(got.opts, [
    ['CX23 · Nürnberg', det, '4,71\u00a0€', true],
    ['CAX11 · Falkenstein', det, '4,71\u00a0€', false],
    ['CPX22 · Nürnberg', det, '8,32\u00a0€', false],
  ]);
  await p.page.click('#optList .opt:nth-child(3)');
  await p.page.click('#hzGo');
  assert.match(await p.text('.ov .db'), /Ca\. 8,32\u00a0€ pro Monat \(ca\. 0,01\u00a0€ pro Stunde\)/);
  await p.page.click('.ov .df button:last-child');
  assert.deepEqual([await p.text('#hzStep'), await p.page.evaluate(() => document.getElementById('hzBar').style.width)],
    ['Startet …', '3%'], 'a creation shows its start; the demo answers nothing more');
});

test('demo Tempo-Test: 64 ticks of 250 ms from the click to "FERTIG", then one more history entry', async (t) => {
  const p = await demoPage(t, '?demo');
  await p.page.evaluate(() => window.VD_go('test'));
  await p.page.click('#testBtn');
  await p.page.click('#testBtn');
  const phase = async () => (await look(p)).test;
  const steps = [
    [250, 'PING', true], [500, 'PING', true], [250, 'DOWNLOAD', true], [7750, 'DOWNLOAD', true],
    [250, 'UPLOAD', true], [250 * 27, 'UPLOAD', true], [250, 'FERTIG', false],
  ];
  for (const [ms, want, busy] of steps) {
    await p.page.clock.runFor(ms);
    const got = await phase();
    assert.deepEqual([got[0], got[5]], [want, busy], `after ${ms} ms more`);
  }
  const got = await look(p);
  assert.deepEqual(got.test.slice(1, 5), ['861', '179', '9', 'gebündelt über deinen Server · gerade eben']);
  assert.deepEqual(got.hist, [['05.03., 10:00 · mit Drasso', '↓ 861', '↑ 179', '9 ms']]);
  await p.page.clock.runFor(30000);
  assert.equal((await look(p)).hist.length, 1, 'the second click started no second test');
  await p.page.click('#testBtn');
  await p.page.clock.runFor(250 * 64);
  assert.equal((await look(p)).hist.length, 2);
});
