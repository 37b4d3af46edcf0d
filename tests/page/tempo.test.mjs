// The Tempo-Test view: speed events, the result card, the history in local storage, the
// watch on a test whose core went away, and the explanation line.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { useBrowser, openPage, state, SERVER, CLOCK_T0 } from './harness.mjs';

const B = useBrowser();
const MIN = 60000;
const HIST_KEY = 'velquin-drasso.tests';

const RES = {
  at: CLOCK_T0 - 4 * MIN, down: 512.3, up: 88.8, ping: 12.4, bonded: true,
  links: [
    { name: 'en8', label: 'LAN-Kabel', down: 400.2, up: 60, ping: 9 },
    { name: 'en0', label: 'WLAN', down: 112.1, up: 28.8, ping: -1 },
  ],
};
const done = (over = {}) => ({ ev: 'speed', phase: 'done', ...RES, ...over });
const start = (auto) => ({ ev: 'speed', phase: 'start', auto });
const EARLIER = { at: CLOCK_T0 - 90 * MIN, down: 48.2, up: 9.1, ping: 20, bonded: false, links: null };

function look(p) {
  return p.page.evaluate(() => {
    const $ = (id) => document.getElementById(id);
    const rows = (id) => [...$(id).children].map((r) => (r.classList.contains('row')
      ? [...r.children].map((c) => c.textContent) : r.textContent));
    const toast = $('toast');
    return {
      phase: $('testPhase').textContent,
      gLab: $('gLab').textContent,
      gWhen: $('gWhen').textContent,
      tiles: ['rDown', 'rUp', 'rPing'].map((id) => $(id).textContent),
      units: [...document.querySelectorAll('#pg-test .ru')].map((u) => u.textContent),
      note: $('resNote').textContent,
      links: rows('rLinks'),
      hist: rows('hist'),
      disabled: [$('testBtn').disabled, $('reTest').disabled],
      live: ['tDown', 'tUp', 'tPing'].map((id) => $(id).textContent),
      toast: toast.classList.contains('on') ? toast.textContent : '',
    };
  });
}

const stored = (p) => p.page.evaluate((k) => JSON.parse(localStorage.getItem(k)), HIST_KEY);

test('speed sequences: start, phases and done, with and without a result', async (t) => {
  const resultRows = [['LAN-Kabel', '↓ 400', '↑ 60,0', '9 ms'], ['WLAN', '↓ 112', '↑ 28,8', '– ms']];
  const cases = [
    {
      name: 'start after a result: tiles and rows cleared, the note kept',
      events: [done(), start(false)],
      want: {
        phase: 'PING', gLab: 'MISST · PING', gWhen: 'dauert ca. 25 Sekunden', tiles: ['–', '–', '–'],
        note: 'gebündelt über deinen Server · vor 4 Min.', links: [], disabled: [true, true],
      },
    },
    {
      name: 'an automatic start',
      events: [start(true)],
      want: { phase: 'PING', gWhen: 'automatisch, dauert ca. 25 Sekunden', disabled: [true, true] },
    },
    {
      name: 'phases name the label on both readouts',
      events: [start(false), { ev: 'speed', phase: 'down', mbps: 300 }],
      want: { phase: 'DOWNLOAD', gLab: 'MISST · DOWNLOAD' },
    },
    { name: 'upload', events: [{ ev: 'speed', phase: 'up', mbps: 80 }], want: { phase: 'UPLOAD', gLab: 'MISST · UPLOAD' } },
    { name: 'ping', events: [{ ev: 'speed', phase: 'ping', mbps: 0 }], want: { phase: 'PING', gLab: 'MISST · PING' } },
    { name: 'an unknown phase reads as ping', events: [{ ev: 'speed', phase: 'warmup' }], want: { phase: 'PING', gLab: 'MISST · PING' } },
    {
      name: 'done with a result fills the card, the history and the Live view',
      events: [start(false), done()],
      want: {
        phase: 'FERTIG', gLab: 'DEIN TEMPO', gWhen: 'gebündelt · gemessen vor 4 Min.',
        tiles: ['512', '88,8', '12'], units: ['Mbit/s', 'Mbit/s', 'ms'],
        note: 'gebündelt über deinen Server · vor 4 Min.', links: resultRows,
        hist: [['05.03., 09:56 · mit Drasso', '↓ 512', '↑ 88,8', '12 ms']],
        disabled: [false, false], live: ['512', '88,8', '12'], toast: '',
      },
      store: [{ t: RES.at, d: 512.3, u: 88.8, p: 12.4, b: true }],
    },
    {
      name: 'done without a result: the toast, no entry, the Live view back at the earlier result',
      events: [state({ lasttest: EARLIER }), start(false), done({ down: 0, up: 0, ping: 0, bonded: false, links: null })],
      want: {
        phase: 'FERTIG', tiles: ['–', '–', '–'], links: [], hist: ['Noch kein Test gemacht.'],
        disabled: [false, false], live: ['48,2', '9,1', '20'], gWhen: 'gemessen vor 2 Std.',
        note: 'alle Leitungen gleichzeitig · vor 2 Std.',
        toast: 'Messung hat nicht geklappt. Bitte Internet prüfen.',
      },
      store: null,
    },
    {
      name: 'done without at stores the page\'s time, the note has no age; links null gives no rows',
      events: [start(false), done({ at: undefined, bonded: false, links: null, up: 0 })],
      want: {
        tiles: ['512', '0,0', '12'], note: 'alle Leitungen gleichzeitig', links: [],
        hist: [['05.03., 10:00 · ohne Drasso', '↓ 512', '↑ 0,0', '12 ms']],
      },
      store: [{ t: CLOCK_T0, d: 512.3, u: 0, p: 12.4, b: false }],
    },
    {
      name: 'only a bonded flag of true counts as "mit Drasso"',
      events: [start(false), done({ bonded: 1 })],
      want: { hist: [['05.03., 09:56 · ohne Drasso', '↓ 512', '↑ 88,8', '12 ms']] },
      store: [{ t: RES.at, d: 512.3, u: 88.8, p: 12.4, b: false }],
    },
  ];
  // The phase cases run on in one page, as one test would; the others start afresh.
  let p = null;
  for (const c of cases) {
    if (!p || !c.name.match(/^(upload|ping|an unknown)/)) p = await openPage(t, B.browser, { clock: 'paused' });
    await p.feed(...c.events);
    const got = await look(p);
    for (const [k, v] of Object.entries(c.want)) assert.deepEqual(got[k], v, `${c.name}: ${k}`);
    if ('store' in c) assert.deepEqual(await stored(p), c.store, `${c.name}: stored`);
  }
});

test('the gauges: phases set both targets, start leaves them, done takes the test gauge to 0', async (t) => {
  // Without particles, and only as many frames as a glide needs to settle (about 110).
  const p = await openPage(t, B.browser, { clock: 'paused', reducedMotion: 'reduce' });
  const reads = async () => {
    await p.page.clock.runFor(2000);
    const live = await p.text('#gNum');
    await p.page.evaluate(() => window.VD_go('test'));
    await p.page.clock.runFor(2000);
    const tst = await p.text('#testNum');
    await p.page.evaluate(() => window.VD_go('live'));
    return [live, tst];
  };
  await p.feed(state({ lasttest: EARLIER }));
  assert.deepEqual(await reads(), ['48,2', '0,0']);
  await p.feed(start(false));
  assert.deepEqual(await reads(), ['48,2', '0,0'], 'start touches no target');
  await p.feed({ ev: 'speed', phase: 'down', mbps: 420 });
  assert.deepEqual(await reads(), ['420', '420']);
  await p.feed({ ev: 'speed', phase: 'ping', mbps: 0 });
  assert.deepEqual(await reads(), ['0,0', '0,0']);
  await p.feed({ ev: 'speed', phase: 'up', mbps: 90 }, { ev: 'speed', phase: 'down' });
  assert.deepEqual(await reads(), ['0,0', '0,0'], 'a missing rate is 0');
  await p.feed({ ev: 'speed', phase: 'up', mbps: 90 }, done());
  assert.deepEqual(await reads(), ['512', '0,0'], 'the Live gauge shows the new result');
});

test('"Tempo testen" asks for a test only while none runs', async (t) => {
  const p = await openPage(t, B.browser, { clock: 'paused' });
  await p.page.evaluate(() => window.VD_go('test'));
  await p.page.click('#testBtn');
  assert.deepEqual(p.cmds(), [{ cmd: 'speedtest' }]);
  await p.feed(start(false));
  await p.page.click('#testBtn', { force: true });
  await p.page.evaluate(() => document.getElementById('testBtn').click());
  assert.deepEqual(p.cmds(), [{ cmd: 'speedtest' }]);
  await p.feed(done());
  await p.page.click('#testBtn');
  assert.deepEqual(p.cmds(), [{ cmd: 'speedtest' }, { cmd: 'speedtest' }]);
});

test('history: newest first, nine tests keep eight, and it outlives a reload', async (t) => {
  const p = await openPage(t, B.browser, { clock: 'paused' });
  assert.deepEqual((await look(p)).hist, ['Noch kein Test gemacht.']);
  for (let i = 1; i <= 9; i++) {
    await p.feed(start(false), done({ at: CLOCK_T0 - (10 - i) * 60 * MIN, down: i, bonded: i % 2 === 0 }));
  }
  const want = [];
  for (let i = 9; i >= 2; i--) {
    want.push({ t: CLOCK_T0 - (10 - i) * 60 * MIN, d: i, u: 88.8, p: 12.4, b: i % 2 === 0 });
  }
  assert.deepEqual(await stored(p), want);
  const rows = (await look(p)).hist;
  assert.equal(rows.length, 8);
  assert.deepEqual(rows[0], ['05.03., 09:00 · ohne Drasso', '↓ 9,0', '↑ 88,8', '12 ms']);
  assert.deepEqual(rows[7], ['05.03., 02:00 · mit Drasso', '↓ 2,0', '↑ 88,8', '12 ms']);
  await p.page.reload();
  assert.deepEqual((await look(p)).hist, rows);
  assert.deepEqual(p.of('start').length, 2);
});

test('a damaged history reads as empty or keeps only its sound entries, and the page still starts', async (t) => {
  const good = { t: CLOCK_T0 - 30 * MIN, d: 100.5, u: 20, p: 8, b: true };
  const cases = [
    ['broken JSON', '{"t":', []],
    ['an object', '{"t":1,"d":2,"u":3}', []],
    ['a text', '"tests"', []],
    ['a number', '5', []],
    ['null', 'null', []],
    ['entries with text, gaps and no numbers', JSON.stringify([
      { t: 'gestern', d: 1, u: 1 }, { t: 1, d: '5', u: 1 }, { t: 1, d: 1 }, null, 'x', 7, [],
      { t: 1e300, d: 1, u: 1 }, good,
    ]), [good]],
  ];
  for (const [name, raw, keep] of cases) {
    const p = await openPage(t, B.browser, {
      clock: 'paused',
      initScript: `localStorage.setItem(${JSON.stringify(HIST_KEY)}, ${JSON.stringify(raw)})`,
    });
    assert.deepEqual(p.of('start').length, 1, `${name}: "start" posted`);
    const hist = (await look(p)).hist;
    assert.deepEqual(hist, keep.length ? [['05.03., 09:30 · mit Drasso', '↓ 101', '↑ 20,0', '8 ms']]
      : ['Noch kein Test gemacht.'], name);
    // The init script puts the damaged value back at every load; a test still stores.
    await p.feed(start(false), done());
    assert.deepEqual(await stored(p), [{ t: RES.at, d: 512.3, u: 88.8, p: 12.4, b: true }, ...keep], name);
  }
});

test('a test that goes quiet for 60 s ends as a failed one; every speed line restarts the wait', async (t) => {
  const p = await openPage(t, B.browser, { clock: 'paused' });
  // A view without canvases: minutes of animation frames would cost minutes here.
  await p.page.evaluate(() => window.VD_go('server'));
  await p.feed(start(false));
  await p.page.clock.runFor(40000);
  await p.feed({ ev: 'speed', phase: 'down', mbps: 50 });
  await p.page.clock.runFor(59990);
  let got = await look(p);
  assert.deepEqual([got.disabled, got.phase], [[true, true], 'DOWNLOAD']);
  await p.page.clock.runFor(20);
  got = await look(p);
  assert.deepEqual([got.disabled, got.phase, got.toast],
    [[false, false], 'FERTIG', 'Messung hat nicht geklappt. Bitte Internet prüfen.']);
  assert.equal(await stored(p), null);
  assert.equal(await p.page.evaluate(() => document.getElementById('testBtn').disabled), false);
  // No watch runs while no test does, and a "done" ends it: 61 s on, no toast is up.
  await p.page.clock.runFor(4000);
  await p.feed({ ev: 'speed', phase: 'up', mbps: 5 }, start(false), done());
  await p.page.clock.runFor(61000);
  got = await look(p);
  assert.deepEqual([got.disabled, got.toast, got.tiles[0]], [[false, false], '', '512']);
});

test('the explanation follows the server and the live mode at every state event', async (t) => {
  const p = await openPage(t, B.browser);
  const what = () => p.text('#testWhat');
  const ALL = 'Der Test misst jede Leitung gleichzeitig – so viel schaffen alle zusammen.';
  const BONDED = 'Der Test misst über alle Leitungen gebündelt bis zu deinem Server.';
  assert.equal(await what(), ALL);
  const cases = [
    ['bonded', SERVER, BONDED], ['bonded', null, ALL], ['main', SERVER, ALL], ['spread', SERVER, ALL],
    ['off', SERVER, ALL], ['bonded', { host: 'team.example', port: 443 }, BONDED],
  ];
  for (const [mode, server, want] of cases) {
    await p.feed({ ev: 'stats', links: [], mode, down: 0, up: 0 }, state({ server }));
    assert.equal(await what(), want, `${mode}, ${server ? server.host : 'no server'}`);
  }
});

test('labels from the result stay text', async (t) => {
  const bad = '<img src=x onerror="window.__owned=1">';
  const p = await openPage(t, B.browser, { clock: 'paused' });
  await p.feed(start(false), done({ links: [{ name: bad, label: bad, down: 1, up: 1, ping: 1 }] }));
  assert.equal(await p.page.locator('img:not(#logo img):not(#splash img)').count(), 0);
  assert.equal(await p.page.evaluate(() => window.__owned), undefined);
  assert.deepEqual((await look(p)).links, [[bad, '↓ 1,0', '↑ 1,0', '1 ms']]);
  assert.equal(await p.page.evaluate(() => document.querySelector('#rLinks .row').firstElementChild.tagName), 'B');
});
