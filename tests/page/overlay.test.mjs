// The diagnostics dialog, dialogs side by side, the welcome splash, and the banners that stay.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { useBrowser, openPage, state } from './harness.mjs';

const B = useBrowser();

const IFACES = [
  { name: 'Ethernet', port: 'Intel(R) Ethernet I219-V', up: true, running: true, addrs: ['192.168.178.24', 'fe80::1c2d'], used: true, why: 'verwendet' },
  { name: 'Bluetooth', port: 'Bluetooth Device (PAN)', up: false, running: false, addrs: null, used: false, why: 'nicht verbunden' },
  { name: 'WLAN 2', port: '', up: true, running: true, addrs: null, used: false, why: 'keine IPv4-Adresse' },
  { name: 'Ethernet 3', port: 'USB NIC', up: false, running: false, addrs: ['169.254.1.2'], used: false, why: 'nicht verbunden' },
];
const IFACES_TEXT = [
  'Ethernet | Intel(R) Ethernet I219-V | up=true running=true | 192.168.178.24, fe80::1c2d | verwendet',
  'Bluetooth | Bluetooth Device (PAN) | up=false running=false |  | nicht verbunden',
  'WLAN 2 |  | up=true running=true |  | keine IPv4-Adresse',
  'Ethernet 3 | USB NIC | up=false running=false | 169.254.1.2 | nicht verbunden',
].join('\n');
const HELP = 'Fehlt eine Leitung? iPhone: Einstellungen › Persönlicher Hotspot › „Zugriff für andere erlauben“ an, per Kabel anstecken, „Vertrauen“ tippen (unter Linux mit usbmuxd und dem Treiber ipheth). Android: Hotspot › „USB-Tethering“ an. Nach ein paar Sekunden erscheint es hier.';
const COPIED = 'Liste kopiert – schick sie an den, der dir beim Einrichten hilft.';

function dialogs(p) {
  return p.page.evaluate(() => [...document.querySelectorAll('.ov')].map((ov) => {
    const dlg = ov.querySelector('.dlg');
    const list = dlg.querySelector('.dlist, .empty');
    return {
      cls: dlg.className,
      head: dlg.querySelector('.dh').textContent,
      help: dlg.querySelector('.db p').textContent,
      bold: [...dlg.querySelectorAll('.db p b')].map((b) => b.textContent),
      rows: list.classList.contains('empty') ? list.textContent : [...list.children].map((r) => ({
        used: r.classList.contains('used'),
        cells: [...r.children].map((c) => [c.className, c.textContent]),
      })),
      buttons: [...dlg.querySelectorAll('.df button')].map((b) => [b.textContent, b.className]),
      sparks: [...dlg.querySelectorAll('.df button')].map((b) => !!b.querySelector('canvas.magic')),
    };
  }));
}

const toastText = (p) => p.page.evaluate(() => {
  const el = document.getElementById('toast');
  return el.classList.contains('on') ? el.textContent : '';
});

test('diagnostics: the rows shown, the empty list, and the copy of every adapter', async (t) => {
  let reply = true;
  const p = await openPage(t, B.browser, { reply: (m) => (m.type === 'copy' ? reply : true) });
  await p.page.click('#diagBtn');
  assert.deepEqual(p.cmds(), [{ cmd: 'diag' }]);
  assert.deepEqual(await dialogs(p), [], 'the dialog waits for the answer');

  const cases = [
    ['null, as the core sends it with only loopback', null, 'Keine Anschlüsse gefunden.', ''],
    ['missing', undefined, 'Keine Anschlüsse gefunden.', ''],
    ['only an adapter down without address', [IFACES[1]], 'Keine Anschlüsse gefunden.', IFACES_TEXT.split('\n')[1]],
    ['all kinds', IFACES, [
      { used: true, cells: [['dn', 'Intel(R) Ethernet I219-V'], ['dd', 'Ethernet · 192.168.178.24, fe80::1c2d'], ['ds', '✓ verwendet']] },
      { used: false, cells: [['dn', 'WLAN 2'], ['dd', 'WLAN 2'], ['ds', 'keine IPv4-Adresse']] },
      { used: false, cells: [['dn', 'USB NIC'], ['dd', 'Ethernet 3 · 169.254.1.2'], ['ds', 'nicht verbunden']] },
    ], IFACES_TEXT],
    ['junk rows are skipped', [null, 5, 'x', IFACES[2]], [
      { used: false, cells: [['dn', 'WLAN 2'], ['dd', 'WLAN 2'], ['ds', 'keine IPv4-Adresse']] },
    ], IFACES_TEXT.split('\n')[2]],
  ];
  for (const [name, ifaces, rows, copy] of cases) {
    await p.feed(ifaces === undefined ? { ev: 'diag' } : { ev: 'diag', ifaces });
    assert.deepEqual(await dialogs(p), [{
      cls: 'dlg wide', head: 'Alle Anschlüsse deines PCs', help: HELP, bold: ['iPhone:', 'Android:'], rows,
      buttons: [['Kopieren', 'btn'], ['Fertig', 'mbtn']], sparks: [false, true],
    }], name);
    await p.page.evaluate(() => document.getElementById('toast').classList.remove('on'));
    await p.page.click('.ov .df button:first-child');
    await p.page.waitForFunction(() => document.getElementById('toast').classList.contains('on'));
    assert.deepEqual(p.of('copy').at(-1), { type: 'copy', data: { text: copy } }, name);
    assert.equal(await toastText(p), COPIED, name);
    assert.equal((await dialogs(p)).length, 1, `${name}: the dialog stays open`);
    await p.page.click('.ov .df button:last-child');
    assert.deepEqual(await dialogs(p), [], `${name}: "Fertig" closes`);
  }

  reply = false;
  await p.feed({ ev: 'diag', ifaces: IFACES });
  await p.page.evaluate(() => document.getElementById('toast').classList.remove('on'));
  await p.page.click('.ov .df button:first-child');
  await p.page.waitForFunction(() => document.getElementById('toast').classList.contains('on'));
  assert.equal(await toastText(p), 'Kopieren hat nicht geklappt.');
  await p.page.mouse.click(5, 5);
  assert.deepEqual(await dialogs(p), [], 'the backdrop closes');
  assert.deepEqual(p.cmds(), [{ cmd: 'diag' }], 'copying goes to no core');
});

test('outside the shell "Leitung fehlt?" opens an empty list at once and posts nothing', async (t) => {
  for (const query of ['', '?demo']) {
    const p = await openPage(t, B.browser, { native: false, query });
    await p.page.click('#diagBtn');
    const got = await dialogs(p);
    assert.deepEqual([got.length, got[0].rows], [1, 'Keine Anschlüsse gefunden.'], query);
  }
});

test('dialogs side by side close one at a time; keys close none', async (t) => {
  const p = await openPage(t, B.browser);
  await p.feed({ ev: 'diag', ifaces: [IFACES[0]] }, { ev: 'diag', ifaces: [IFACES[2]] });
  assert.equal((await dialogs(p)).length, 2);
  for (const key of ['Escape', 'Enter', ' ', 'Tab', 'Control+2']) await p.page.keyboard.press(key);
  assert.equal((await dialogs(p)).length, 2);
  await p.page.click('.ov:last-of-type .df button:last-child');
  const left = await dialogs(p);
  assert.deepEqual(left.map((d) => d.rows[0].cells[0][1]), ['Intel(R) Ethernet I219-V']);
  await p.page.click('.ov .df button:last-child');
  assert.deepEqual(await dialogs(p), []);
  assert.equal(await p.page.evaluate(() => document.getElementById('pg-live').hidden), false);
});

test('adapter texts stay text', async (t) => {
  const bad = '<img src=x onerror="window.__owned=1">';
  const p = await openPage(t, B.browser);
  await p.feed({ ev: 'diag', ifaces: [{ name: bad, port: bad, up: true, running: true, addrs: [bad], used: true, why: bad }] });
  const [d] = await dialogs(p);
  assert.deepEqual(d.rows[0].cells, [['dn', bad], ['dd', `${bad} · ${bad}`], ['ds', `✓ ${bad}`]]);
  await p.page.click('.ov .df button:first-child');
  await p.page.waitForFunction(() => document.getElementById('toast').classList.contains('on'));
  assert.equal(p.of('copy')[0].data.text, `${bad} | ${bad} | up=true running=true | ${bad} | ${bad}`);
  assert.equal(await p.page.locator('img:not(#logo img):not(#splash img)').count(), 0);
  assert.equal(await p.page.evaluate(() => window.__owned), undefined);
});

function splash(p) {
  return p.page.evaluate(() => {
    const el = document.getElementById('splash');
    return {
      hidden: el.hidden, leaving: el.classList.contains('leave'),
      welcomed: localStorage.getItem('velquin-drasso.welcomed'),
    };
  });
}

test('splash: its texts, then it closes by itself after 2.9 s and fades for 0.5 s', async (t) => {
  const p = await openPage(t, B.browser, { splash: true, clock: 'paused' });
  const texts = await p.page.evaluate(async () => {
    const el = document.getElementById('splash');
    const img = el.querySelector('img');
    await img.decode();
    return [img.naturalWidth, img.alt, ...['kicker', 'stitle', 'stext'].map((c) => el.querySelector('.' + c).innerText)];
  });
  assert.deepEqual(texts, [400, 'Orlemar', 'HERZLICH WILLKOMMEN', 'Velquin Drasso',
    'LAN, WLAN und Handy arbeiten zusammen.\nAlle Leitungen, eine schnelle Verbindung.']);
  assert.deepEqual(await splash(p), { hidden: false, leaving: false, welcomed: null });
  assert.deepEqual(p.sent, [{ type: 'start', data: {} }], 'the core starts behind it');
  // The time counts from its first frame with its fonts and word mark ready.
  await p.page.evaluate(() => Promise.all([...Array.from(document.fonts, (f) => f.loaded),
    document.querySelector('#splash img').decode()]));
  assert.equal(await p.page.evaluate(() => document.getElementById('splash').classList.contains('run')), false);
  const frame = p.page.evaluate(() => new Promise((done) => requestAnimationFrame(() => done(Date.now()))));
  await p.page.clock.runFor(16);
  const first = await frame;
  assert.equal(await p.page.evaluate(() => document.getElementById('splash').classList.contains('run')), true);
  await p.page.clock.runFor(first + 2899 - await p.page.evaluate(() => Date.now()));
  assert.deepEqual(await splash(p), { hidden: false, leaving: false, welcomed: null });
  await p.page.clock.runFor(1);
  assert.deepEqual(await splash(p), { hidden: false, leaving: true, welcomed: 'true' });
  await p.page.clock.runFor(499);
  assert.equal((await splash(p)).hidden, false);
  await p.page.clock.runFor(1);
  assert.equal((await splash(p)).hidden, true);
  await p.page.reload();
  assert.equal((await splash(p)).hidden, true, 'once welcomed, never again');
});

test('splash: a click closes it at once; a page closed before it closed greets again', async (t) => {
  let p = await openPage(t, B.browser, { splash: true, clock: 'paused' });
  await p.page.clock.runFor(1000);
  await p.page.click('#splash');
  assert.deepEqual(await splash(p), { hidden: false, leaving: true, welcomed: 'true' });
  await p.page.clock.runFor(500);
  assert.equal((await splash(p)).hidden, true);
  await p.page.clock.runFor(3000);
  assert.equal((await splash(p)).hidden, true, 'the timer of 2.9 s does not open it again');

  p = await openPage(t, B.browser, { splash: true, clock: 'paused' });
  await p.page.clock.runFor(2000);
  await p.page.reload();
  assert.deepEqual(await splash(p), { hidden: false, leaving: false, welcomed: null });
});

test('splash: shown unless the stored flag is exactly true, and never in demo mode', async (t) => {
  const cases = [
    [{}, {}, false],
    [{ native: false }, {}, false],
    [{}, { 'velquin-drasso.welcomed': true }, true],
    [{}, { 'velquin-drasso.welcomed': 'true' }, false],
    [{}, { 'velquin-drasso.welcomed': 1 }, false],
    [{}, { 'velquin-drasso.welcomed': false }, false],
    [{ native: false, query: '?demo' }, {}, true],
  ];
  for (const [opts, storage, hidden] of cases) {
    const p = await openPage(t, B.browser, { splash: true, storage, ...opts });
    assert.equal((await splash(p)).hidden, hidden, JSON.stringify([opts, storage]));
  }
});

// The banners on screen, and whether each is what a click at its middle meets (the topmost).
function notices(p) {
  return p.page.evaluate(() => [...document.querySelectorAll('#notices .notice')].map((n) => {
    const r = n.getBoundingClientRect();
    const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
    return { text: n.querySelector('.nmsg').textContent, top: n.contains(hit) && r.height > 0 };
  }));
}

test('fatal on a first start stays above the splash until closed, as does a toast marked to stay', async (t) => {
  const FATAL = 'In „/home/u/.config/Velquin Drasso“ hat dein Benutzer keinen Zugriff – dann starte Velquin Drasso neu.';
  const KEPT = '<b>„/x“</b> ist schreibgeschützt – Velquin Drasso liest ihn, speichert aber keine Änderung.';
  const p = await openPage(t, B.browser, { splash: true, clock: 'paused' });
  // As the core sends them: before its first state event, and again from a core started anew.
  await p.feed({ ev: 'fatal', msg: FATAL }, { ev: 'toast', msg: KEPT, stay: true },
    state(), { ev: 'fatal', msg: FATAL });
  assert.equal((await splash(p)).hidden, false);
  assert.deepEqual(await notices(p), [{ text: FATAL, top: true }, { text: KEPT, top: true }]);
  assert.equal(await toastText(p), '', 'not on the toast, which the splash would hide');

  // Long after the toast's 3.8 s and the splash's close, until the user closes each.
  await p.page.clock.runFor(10000);
  assert.equal((await splash(p)).hidden, true);
  assert.deepEqual((await notices(p)).map((n) => n.text), [FATAL, KEPT]);
  await p.page.click('#notices .notice:first-child button');
  assert.deepEqual((await notices(p)).map((n) => n.text), [KEPT]);
  await p.page.click('#notices .notice button');
  assert.deepEqual(await notices(p), []);

  // Every other toast is the pill's, a stay other than true too.
  for (const ev of [{ ev: 'toast', msg: 'a' }, { ev: 'toast', msg: 'b', stay: 'yes' }]) {
    await p.feed(ev);
    assert.equal(await toastText(p), ev.msg);
  }
  assert.deepEqual(await notices(p), []);
});
