// The Server & Team view: quote and offers, creation with its confirmation and progress, the
// update, the server in use, share codes, joining and removal. Tokens and codes here are fake.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { useBrowser, openPage, state, SERVER } from './harness.mjs';

const B = useBrowser();
const TOKEN = 'hz-fake-token-0123';
// The shape of a share code, carrying no server's key.
const CODE = 'VD1-ZmFrZS1jb2RlLWZvci10ZXN0cw';
const TEAM = { host: '198.51.100.20', port: 443 };

function offer(type, location, city, cores, over = {}) {
  return { type, location, city, cores, memory: 4, traffic_tb: 20, total: 4.71, hourly: 0.0075, arch: 'amd64', ...over };
}

// Records, for every message the page posts, whether a dialog was still open at that moment.
function watchDialogs() {
  if (!window.webkit) return;
  const vd = window.webkit.messageHandlers.vd;
  const post = vd.postMessage;
  window.__ovAtPost = [];
  vd.postMessage = (m) => {
    window.__ovAtPost.push([m.type, !!document.querySelector('.ov')]);
    return post(m);
  };
}

function look(p) {
  return p.page.evaluate(() => {
    const $ = (id) => document.getElementById(id);
    const shown = (id) => !$(id).hidden;
    const kv = [...$('srvKv').children];
    const toast = $('toast');
    return {
      none: shown('srvNone'), have: shown('srvHave'), opts: shown('hzOpts'), prog: shown('hzProg'),
      rows: [...$('optList').children].map((r) => ({
        name: r.querySelector('.oname').textContent,
        det: r.querySelector('.odet').textContent,
        price: r.querySelector('.oprice').firstChild.textContent,
        priceNote: r.querySelector('.oprice small').textContent,
        on: r.classList.contains('on'),
      })),
      hzErr: $('hzErr').textContent, joinErr: $('joinErr').textContent,
      quoteBtn: [$('hzQuote').textContent, $('hzQuote').disabled],
      joinBtn: [$('joinGo').textContent, $('joinGo').disabled],
      hzBar: $('hzBar').style.width, hzStep: $('hzStep').textContent,
      updBar: $('srvUpdBar').style.width, updStep: $('srvUpdStep').textContent,
      upd: shown('srvUpd'), updProg: shown('srvUpdProg'),
      kv: kv.filter((_, i) => i % 2 === 0).map((dt, i) => [dt.textContent, kv[2 * i + 1].textContent]),
      del: $('srvDel').textContent, delText: $('delText').textContent,
      code: shown('codeBox') ? $('codeBox').textContent : null, copy: shown('codeCopy'),
      token: $('hzToken').value, join: $('joinCode').value,
      view: ['live', 'test', 'server'].filter((v) => !$('pg-' + v).hidden)[0],
      toast: toast.classList.contains('on') ? toast.textContent : '',
      dialogs: [...document.querySelectorAll('.ov')].map((ov) => {
        const btns = [...ov.querySelectorAll('.df button')];
        return {
          title: ov.querySelector('.dh').textContent,
          body: ov.querySelector('.db').textContent,
          bold: [...ov.querySelectorAll('.db b')].map((b) => b.textContent),
          buttons: btns.map((b) => [b.textContent, b.className]),
          sparks: btns.map((b) => !!b.querySelector('canvas.magic')),
        };
      }),
    };
  });
}

async function serverPage(t, opts = {}) {
  const p = await openPage(t, B.browser, { initScript: watchDialogs, ...opts });
  await p.page.evaluate(() => window.VD_go('server'));
  p.look = () => look(p);
  p.okDlg = () => p.page.click('.ov:last-of-type .df button:last-child');
  p.cancelDlg = () => p.page.click('.ov:last-of-type .df button:first-child');
  p.backdrop = () => p.page.mouse.click(5, 5);
  return p;
}

test('quote: the token is trimmed and checked, the button waits, failures show their text', async (t) => {
  const p = await serverPage(t);
  for (const blank of ['', '   ']) {
    await p.page.fill('#hzToken', blank);
    await p.page.click('#hzQuote');
    assert.equal((await p.look()).hzErr, 'Bitte das Hetzner-Token einfügen.');
  }
  assert.deepEqual(p.cmds(), []);
  await p.page.fill('#hzToken', `  ${TOKEN}  `);
  await p.page.click('#hzQuote');
  assert.deepEqual(p.cmds(), [{ cmd: 'quote', token: TOKEN }]);
  let got = await p.look();
  assert.deepEqual([got.hzErr, got.quoteBtn], ['', ['Lädt …', true]]);

  await p.feed({ ev: 'quote', ok: false, msg: 'Das Hetzner-Token stimmt nicht.' });
  got = await p.look();
  assert.deepEqual([got.hzErr, got.quoteBtn, got.opts], ['Das Hetzner-Token stimmt nicht.', ['Preise abrufen', false], false]);
  await p.page.click('#hzQuote');
  await p.feed({ ev: 'quote', ok: true, options: [offer('cx23', 'nbg1', 'Nürnberg', 2)] });
  await p.page.click('#hzQuote');
  await p.feed({ ev: 'quote', ok: false });
  got = await p.look();
  assert.equal(got.hzErr, 'Hat nicht geklappt.');
  assert.deepEqual([got.opts, got.rows.map((r) => [r.name, r.on])], [true, [['CX23 · Nürnberg', true]]],
    'a failed quote keeps the earlier offers');
});

test('offers: rows, the preselected first with 2 cores, a click moves the mark', async (t) => {
  const p = await serverPage(t);
  const marks = async () => (await p.look()).rows.map((r) => r.on);
  const cases = [
    [[1, 1, 2], [false, false, true]],
    [[1, 1], [true, false]],
    [[2, 4, 1], [true, false, false]],
    [[], []],
  ];
  for (const [cores, want] of cases) {
    await p.feed({ ev: 'quote', ok: true, options: cores.map((c, i) => offer(`t${i}`, 'nbg1', 'Nürnberg', c)) });
    assert.deepEqual(await marks(), want, `cores ${cores}`);
  }
  // No offers: the block shows an empty list and "Server einrichten" does nothing.
  assert.equal((await p.look()).opts, true);
  await p.page.click('#hzGo');
  assert.deepEqual((await p.look()).dialogs, []);
  await p.feed({ ev: 'quote', ok: true });
  assert.deepEqual(await marks(), [], 'options missing');

  await p.feed({ ev: 'quote', ok: true, options: [
    offer('cx23', 'nbg1', 'Nürnberg', 2),
    offer('cx11', 'fsn1', undefined, 1, { memory: 3.8, traffic_tb: 0, total: 3.29 }),
    offer('cpx31', 'hel1', 'Helsinki', 4, { memory: 8, traffic_tb: undefined, total: 1234.5 }),
    offer('cax21', 'fsn1', 'Falkenstein', 4, { traffic_tb: 1.4 }),
  ] });
  assert.deepEqual((await p.look()).rows, [
    { name: 'CX23 · Nürnberg', det: '2 Kerne · 4 GB RAM · 20 TB Traffic inklusive · für hohe Tempos', price: '4,71\u00a0€', priceNote: 'pro Monat inkl. IPv4', on: true },
    { name: 'CX11 · fsn1', det: '1 Kern · 4 GB RAM · Traffic inklusive', price: '3,29\u00a0€', priceNote: 'pro Monat inkl. IPv4', on: false },
    { name: 'CPX31 · Helsinki', det: '4 Kerne · 8 GB RAM · Traffic inklusive · für hohe Tempos', price: '1.234,50\u00a0€', priceNote: 'pro Monat inkl. IPv4', on: false },
    { name: 'CAX21 · Falkenstein', det: '4 Kerne · 4 GB RAM · 1 TB Traffic inklusive · für hohe Tempos', price: '4,71\u00a0€', priceNote: 'pro Monat inkl. IPv4', on: false },
  ]);
  await p.page.click('#optList .opt:nth-child(3)');
  assert.deepEqual(await marks(), [false, false, true, false]);
  await p.page.click('#optList .opt:nth-child(2)');
  assert.deepEqual(await marks(), [false, true, false, false]);
  await p.page.click('#hzGo');
  await p.okDlg();
  assert.deepEqual(p.cmds().at(-1), { cmd: 'create', token: '', pick: 'cx11@fsn1' });
});

test('creation: confirmation, cancel by backdrop or button, progress, error and done', async (t) => {
  const p = await serverPage(t);
  await p.page.fill('#hzToken', ` ${TOKEN} `);
  await p.page.click('#hzQuote');
  await p.feed({ ev: 'quote', ok: true, options: [
    offer('cx23', 'nbg1', 'Nürnberg', 1), offer('cpx22', 'nbg1', 'Nürnberg', 2, { total: 8.32, hourly: 0.0133 }),
  ] });
  await p.page.click('#optList .opt:nth-child(1)');
  await p.page.click('#hzGo');
  let got = await p.look();
  assert.deepEqual(got.dialogs, [{
    title: 'Sind Sie sicher?',
    body: 'Velquin Drasso legt jetzt einen Server bei Hetzner in Nürnberg an. Ca. 4,71\u00a0€ pro Monat (ca. 0,01\u00a0€ pro Stunde) gehen von Ihrem Hetzner-Konto. Preise live von Hetzner, Abrechnung stundengenau, jederzeit löschbar.',
    bold: ['Ca. 4,71\u00a0€ pro Monat'],
    buttons: [['Abbrechen', 'btn'], ['Ja, Server einrichten', 'mbtn']],
    sparks: [false, true],
  }]);
  // No key closes it; the backdrop and "Abbrechen" do, and send nothing.
  for (const key of ['Escape', 'Enter', 'Control+1']) await p.page.keyboard.press(key);
  assert.equal((await p.look()).dialogs.length, 1);
  await p.page.mouse.click(640, 400 - 40); // inside the dialog
  assert.equal((await p.look()).dialogs.length, 1);
  await p.backdrop();
  assert.deepEqual((await p.look()).dialogs, []);
  await p.page.click('#hzGo');
  await p.cancelDlg();
  got = await p.look();
  assert.deepEqual([got.dialogs, got.opts, got.prog], [[], true, false]);
  assert.deepEqual(p.cmds(), [{ cmd: 'quote', token: TOKEN }]);
  assert.equal(await p.page.locator('.ov').count(), 0);

  await p.page.click('#hzGo');
  await p.okDlg();
  assert.deepEqual(p.cmds().at(-1), { cmd: 'create', token: TOKEN, pick: 'cx23@nbg1' });
  assert.deepEqual((await p.page.evaluate(() => window.__ovAtPost)).filter(([ty]) => ty === 'cmd').at(-1),
    ['cmd', false], 'the dialog is gone before the command goes');
  got = await p.look();
  assert.deepEqual([got.dialogs, got.opts, got.prog, got.hzBar, got.hzStep], [[], false, true, '3%', 'Startet …']);
  await p.feed({ ev: 'setup', pct: 40, step: 'Velquin-Drasso-Server wird installiert …' });
  got = await p.look();
  assert.deepEqual([got.hzBar, got.hzStep, got.updBar], ['40%', 'Velquin-Drasso-Server wird installiert …', '']);
  await p.feed({ ev: 'setup' });
  assert.deepEqual([(await p.look()).hzBar, (await p.look()).hzStep], ['0%', '']);

  await p.feed({ ev: 'setup', error: 'Diesen Server gibt es bei Hetzner gerade nicht. Bitte Preise neu abrufen.' });
  got = await p.look();
  assert.deepEqual([got.prog, got.opts, got.hzErr, got.token],
    [false, true, 'Diesen Server gibt es bei Hetzner gerade nicht. Bitte Preise neu abrufen.', ` ${TOKEN} `]);

  await p.page.click('#hzGo');
  await p.okDlg();
  await p.feed({ ev: 'setup', pct: 98, step: 'Alter Server wird gelöscht …' }, { ev: 'setup', done: true });
  got = await p.look();
  assert.deepEqual([got.token, got.prog, got.toast, got.view], ['', false, 'Fertig! Dein Velquin-Drasso-Server läuft.', 'live']);
  assert.deepEqual([got.none, got.have], [true, false], 'the form changes with the state event only');
  await p.feed(state({ server: SERVER }));
  got = await p.look();
  assert.deepEqual([got.none, got.have], [false, true]);
});

test('the server in use: the list, the removal texts, the update tip', async (t) => {
  const p = await serverPage(t);
  const cases = [
    [null, { none: true, have: false }],
    [SERVER, {
      none: false, have: true, upd: false, del: 'Server löschen',
      delText: 'Löscht den Server bei Hetzner. Danach entstehen keine Kosten mehr.',
      kv: [['Anbieter', 'Hetzner · Nürnberg'], ['Server', 'CX23'], ['Kosten', 'ca. 4,71\u00a0€ pro Monat'], ['Adresse', '203.0.113.7']],
    }],
    [{ ...SERVER, outdated: true }, { upd: true }],
    [{ host: 'h.example', port: 443, outdated: true, hetzner: { location: 'hel1' } }, {
      upd: true, kv: [['Anbieter', 'Hetzner · hel1'], ['Server', ''], ['Kosten', 'ca. 0,00\u00a0€ pro Monat'], ['Adresse', 'h.example']],
    }],
    [{ ...TEAM, outdated: true }, {
      none: false, have: true, upd: false, del: 'Verbindung entfernen', delText: 'Trennt diesen PC vom Server deines Teams.',
      kv: [['Zugang', 'Drasso-Code vom Team'], ['Adresse', '198.51.100.20']],
    }],
    [null, { none: true, have: false }],
  ];
  for (const [server, want] of cases) {
    await p.feed(state({ server }));
    const got = await p.look();
    for (const [k, v] of Object.entries(want)) assert.deepEqual(got[k], v, `${server ? server.host : 'none'}: ${k}`);
  }
  await p.feed(state({ server: SERVER }));
  assert.equal(await p.page.getAttribute('#srvKv dd:last-child', 'class'), 'mono');
});

test('update: confirmation, progress routed by the update alone, done and error', async (t) => {
  const p = await serverPage(t);
  const due = { ...SERVER, outdated: true };
  await p.feed(state({ server: due }));
  await p.page.click('#srvUpdGo');
  let got = await p.look();
  assert.deepEqual(got.dialogs, [{
    title: 'Sind Sie sicher?',
    body: 'Velquin Drasso legt einen neuen Server bei Hetzner (Nürnberg) an und löscht danach den alten. Für die paar Minuten, in denen beide laufen, fallen nur wenige Cent an – danach wie bisher ca. 4,71\u00a0€ pro Monat von Ihrem Hetzner-Konto.',
    bold: ['ca. 4,71\u00a0€ pro Monat'],
    buttons: [['Abbrechen', 'btn'], ['Ja, aktualisieren', 'mbtn']],
    sparks: [false, true],
  }]);
  await p.backdrop();
  assert.deepEqual(p.cmds(), []);
  await p.page.click('#srvUpdGo');
  await p.okDlg();
  assert.deepEqual(p.cmds(), [{ cmd: 'update-server' }]);
  got = await p.look();
  assert.deepEqual([got.upd, got.updProg, got.updBar, got.updStep], [false, true, '3%', 'Startet …']);
  await p.feed(state({ server: due }), { ev: 'setup', pct: 40, step: 'Server startet …' });
  got = await p.look();
  assert.deepEqual([got.upd, got.updBar, got.updStep, got.hzBar], [false, '40%', 'Server startet …', ''],
    'no tip while the update runs; the creation bar stays');
  await p.feed({ ev: 'setup', done: true });
  got = await p.look();
  assert.deepEqual([got.updProg, got.upd, got.toast], [false, true, 'Fertig! Dein Server ist auf dem neuesten Stand.']);
  // Not updating: progress belongs to a creation.
  await p.feed({ ev: 'setup', pct: 50, step: 'x' });
  got = await p.look();
  assert.deepEqual([got.updBar, got.hzBar], ['40%', '50%']);

  await p.page.click('#srvUpdGo');
  await p.okDlg();
  await p.feed({ ev: 'setup', error: 'Kein eigener Hetzner-Server eingerichtet.' });
  got = await p.look();
  assert.deepEqual([got.updProg, got.upd, got.toast], [false, true, 'Kein eigener Hetzner-Server eingerichtet.']);
});

test('share code: shown, copied through the host, a failed copy says so', async (t) => {
  let reply = true;
  const p = await serverPage(t, {
    reply: (m) => {
      if (m.type !== 'copy') return true;
      if (reply === 'throw') throw new Error('no clipboard');
      return reply;
    },
  });
  await p.feed(state({ server: SERVER }));
  assert.deepEqual([(await p.look()).code, (await p.look()).copy], [null, false]);
  await p.page.click('#codeShow');
  assert.deepEqual(p.cmds(), [{ cmd: 'export' }]);
  await p.feed({ ev: 'code', code: CODE });
  assert.deepEqual([(await p.look()).code, (await p.look()).copy], [CODE, true]);
  for (const [answer, want] of [[true, 'Drasso-Code kopiert'], [false, 'Kopieren hat nicht geklappt.'],
    ['throw', 'Kopieren hat nicht geklappt.'], [true, 'Drasso-Code kopiert']]) {
    reply = answer;
    await p.page.evaluate(() => { document.getElementById('toast').textContent = ''; });
    await p.page.click('#codeCopy');
    await p.page.waitForFunction(() => document.getElementById('toast').textContent !== '');
    assert.equal((await p.look()).toast, want, `host answers ${answer}`);
  }
  assert.deepEqual(p.of('copy').map((m) => m.data), Array(4).fill({ text: CODE }));
  // The shell's bridge copies itself; nothing goes to the core.
  assert.deepEqual(p.cmds(), [{ cmd: 'export' }]);
});

test('share code outside the shell: the browser clipboard, and its refusal', async (t) => {
  const p = await serverPage(t, { native: false });
  await p.context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: 'http://localhost' });
  await p.feed(state({ server: SERVER }), { ev: 'code', code: CODE });
  await p.page.click('#codeCopy');
  await p.page.waitForFunction(() => document.getElementById('toast').textContent !== '');
  assert.equal((await p.look()).toast, 'Drasso-Code kopiert');
  assert.equal(await p.page.evaluate(() => navigator.clipboard.readText()), CODE);
  await p.page.evaluate(() => {
    document.getElementById('toast').textContent = '';
    navigator.clipboard.writeText = () => Promise.reject(new Error('denied'));
  });
  await p.page.click('#codeCopy');
  await p.page.waitForFunction(() => document.getElementById('toast').textContent !== '');
  assert.equal((await p.look()).toast, 'Kopieren hat nicht geklappt.');
});

test('a shown code goes with its server: removal, a new server or another host hide it', async (t) => {
  const cases = [
    ['the server goes', [state({ server: null })], null],
    ['the server goes and comes back', [state({ server: null }), state({ server: SERVER })], null],
    ['an update gives a new host', [state({ server: { ...SERVER, host: '203.0.113.99' } })], null],
    ['a team server replaces it', [state({ server: TEAM })], null],
    ['the same server again', [state({ server: { ...SERVER, outdated: true } }), state({ server: SERVER })], CODE],
  ];
  for (const [name, events, want] of cases) {
    const p = await serverPage(t);
    await p.feed(state({ server: SERVER }), { ev: 'code', code: CODE }, ...events);
    const got = await p.look();
    assert.deepEqual([got.code, got.copy], [want, want !== null], name);
    if (want === null) {
      // Copying right after finds nothing to copy; the next code shows again.
      await p.feed(state({ server: SERVER }), { ev: 'code', code: 'VD1-bmV1ZXItZmFrZQ' });
      assert.equal((await p.look()).code, 'VD1-bmV1ZXItZmFrZQ', name);
    }
  }
});

test('join: the code is trimmed and must start with VD1-; the answer frees the button', async (t) => {
  const p = await serverPage(t);
  for (const bad of ['', '   ', 'vd1-abc', 'VD2-abc', 'xVD1-abc', 'VD1']) {
    await p.page.fill('#joinCode', bad);
    await p.page.click('#joinGo');
    assert.equal((await p.look()).joinErr, 'Ein Drasso-Code fängt mit VD1- an.', JSON.stringify(bad));
  }
  assert.deepEqual(p.cmds(), []);
  await p.page.fill('#joinCode', `   ${CODE}   `);
  await p.page.click('#joinGo');
  assert.deepEqual(p.cmds(), [{ cmd: 'import', code: CODE }]);
  let got = await p.look();
  assert.deepEqual([got.joinErr, got.joinBtn], ['', ['Prüft …', true]]);
  await p.feed({ ev: 'import', ok: false, msg: 'Der Server antwortet nicht: Zeitüberschreitung' });
  got = await p.look();
  assert.deepEqual([got.joinErr, got.joinBtn, got.join], ['Der Server antwortet nicht: Zeitüberschreitung',
    ['Verbinden', false], `   ${CODE}   `]);
  await p.page.click('#joinGo');
  await p.feed({ ev: 'import', ok: true });
  got = await p.look();
  assert.deepEqual([got.join, got.joinBtn, got.toast, got.view],
    ['', ['Verbinden', false], 'Verbunden! Du nutzt jetzt den Server deines Teams.', 'live']);
});

test('removal: delete a rented server, forget a team server, and the answers', async (t) => {
  const p = await serverPage(t);
  const cases = [
    [SERVER, {
      title: 'Server wirklich löschen?',
      body: 'Der Server wird bei Hetzner gelöscht. Drasso-Codes, die du im Team verteilt hast, funktionieren danach nicht mehr.',
      bold: ['Drasso-Codes, die du im Team verteilt hast, funktionieren danach nicht mehr.'],
      buttons: [['Abbrechen', 'btn'], ['Löschen', 'btn danger']],
      sparks: [false, false],
    }, 'delete-server'],
    [TEAM, {
      title: 'Verbindung entfernen?', body: 'Dieser PC nutzt den Server deines Teams dann nicht mehr.', bold: [],
      buttons: [['Abbrechen', 'btn'], ['Entfernen', 'btn danger']],
      sparks: [false, false],
    }, 'forget-server'],
  ];
  for (const [server, dlg, command] of cases) {
    await p.feed(state({ server }));
    await p.page.click('#srvDel');
    assert.deepEqual((await p.look()).dialogs, [dlg]);
    await p.backdrop();
    await p.page.click('#srvDel');
    await p.cancelDlg();
    assert.deepEqual(p.cmds(), [], `${command}: nothing before OK`);
    await p.page.click('#srvDel');
    await p.okDlg();
    assert.deepEqual(p.cmds(), [{ cmd: command }]);
    assert.deepEqual((await p.look()).dialogs, []);
    p.sent.length = 0;
  }
  for (const [ev, want] of [
    [{ ok: true }, 'Server gelöscht. Es entstehen keine Kosten mehr.'],
    [{ ok: false, msg: 'Hetzner antwortet nicht.' }, 'Hetzner antwortet nicht.'],
    [{ ok: false }, 'Löschen hat nicht geklappt.'],
  ]) {
    await p.feed({ ev: 'deleted', ...ev });
    assert.equal((await p.look()).toast, want);
  }
});

test('markup in every text from the core stays text', async (t) => {
  const bad = '<img src=x onerror="window.__owned=1">';
  const p = await serverPage(t);
  await p.page.fill('#hzToken', TOKEN);
  await p.page.click('#hzQuote');
  await p.feed({ ev: 'quote', ok: true, options: [offer(bad, bad, bad, 2, { total: bad, hourly: bad })] });
  let got = await p.look();
  assert.equal(got.rows[0].name, `${bad.toUpperCase()} · ${bad}`);
  await p.page.click('#hzGo');
  got = await p.look();
  assert.equal(got.dialogs[0].body, `Velquin Drasso legt jetzt einen Server bei Hetzner in ${bad} an. Ca. 0,00\u00a0€ pro Monat (ca. 0,00\u00a0€ pro Stunde) gehen von Ihrem Hetzner-Konto. Preise live von Hetzner, Abrechnung stundengenau, jederzeit löschbar.`);
  await p.okDlg();
  await p.feed({ ev: 'setup', pct: 5, step: bad });
  assert.equal((await p.look()).hzStep, bad);
  await p.feed({ ev: 'setup', error: bad });
  assert.equal((await p.look()).hzErr, bad);
  await p.page.click('#hzQuote');
  await p.feed({ ev: 'quote', ok: false, msg: bad });
  assert.equal((await p.look()).hzErr, bad);
  await p.page.fill('#joinCode', 'VD1-x');
  await p.page.click('#joinGo');
  await p.feed({ ev: 'import', ok: false, msg: bad });
  assert.equal((await p.look()).joinErr, bad);

  const srv = { host: bad, port: 443, outdated: true, hetzner: { type: bad, city: bad, location: bad, eur_month: 1 } };
  await p.feed(state({ server: srv }), { ev: 'code', code: bad });
  got = await p.look();
  assert.deepEqual(got.kv, [['Anbieter', `Hetzner · ${bad}`], ['Server', bad.toUpperCase()], ['Kosten', 'ca. 1,00\u00a0€ pro Monat'], ['Adresse', bad]]);
  assert.equal(got.code, bad);
  await p.page.click('#srvUpdGo');
  assert.ok((await p.look()).dialogs[0].body.includes(`bei Hetzner (${bad}) an`));
  await p.okDlg();
  await p.feed({ ev: 'setup', step: bad }, { ev: 'setup', error: bad });
  assert.equal((await p.look()).toast, bad);
  await p.feed({ ev: 'deleted', ok: false, msg: bad });
  assert.equal((await p.look()).toast, bad);

  assert.equal(await p.page.locator('img:not(#logo img):not(#splash img)').count(), 0);
  assert.equal(await p.page.evaluate(() => window.__owned), undefined);
});

test('the token is sent and nowhere kept: not in storage, not in the document', async (t) => {
  const p = await serverPage(t);
  await p.page.fill('#hzToken', TOKEN);
  await p.page.click('#hzQuote');
  await p.feed({ ev: 'quote', ok: true, options: [offer('cx23', 'nbg1', 'Nürnberg', 2)] });
  await p.page.click('#hzGo');
  await p.okDlg();
  await p.feed({ ev: 'setup', error: 'nein' });
  const found = await p.page.evaluate((tok) => ({
    storage: Object.keys(localStorage).filter((k) => localStorage.getItem(k).includes(tok)),
    markup: document.documentElement.outerHTML.includes(tok),
  }), TOKEN);
  assert.deepEqual(found, { storage: [], markup: false });
  assert.deepEqual(p.sent.filter((m) => JSON.stringify(m).includes(TOKEN)).map((m) => m.data.cmd), ['quote', 'create']);
});
