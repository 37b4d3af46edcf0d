// The frame: modes and the start step, the event dispatch, navigation, keys, external links
// and the head of the document.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { useBrowser, openPage, until, state, stats, link, result, M, SERVER } from './harness.mjs';

const B = useBrowser();

test('start step: native posts "start" once, last, and nothing else; other modes post nothing', async (t) => {
  for (const [mode, opts, want] of [
    ['native', {}, [{ type: 'start', data: {} }]],
    ['native demo query', { query: '?demo' }, [{ type: 'start', data: {} }]],
    ['plain', { native: false }, []],
    ['demo', { native: false, query: '?x=1&demo=1' }, []],
  ]) {
    const p = await openPage(t, B.browser, opts);
    assert.deepEqual(p.sent, want, mode);
    await p.page.reload();
    assert.deepEqual(p.sent, [...want, ...want], `${mode}, after a reload`);
  }
});

test('start step: a failing early step still lets the core start, and its error shows', async (t) => {
  const p = await openPage(t, B.browser, {
    // The spark effect of step 1 cannot insert its canvas.
    initScript: () => {
      const orig = Node.prototype.insertBefore;
      Node.prototype.insertBefore = function (n, r) {
        if (n instanceof HTMLCanvasElement) throw new Error('no canvas here');
        return orig.call(this, n, r);
      };
    },
  });
  // The error is raised again from a timer once the start step is through.
  await until(() => p.errors.length > 0);
  assert.deepEqual(p.sent, [{ type: 'start', data: {} }]);
  assert.equal(await p.text('#barMode'), 'Drasso aus', 'the later steps still ran');
  assert.equal(p.errors.length, 1);
  assert.match(p.errors[0], /no canvas here/);
  p.errors.length = 0;
});

test('the head: language, title, policy with the hash of the one script, no favicon request', async (t) => {
  const p = await openPage(t, B.browser);
  const head = await p.page.evaluate(async () => {
    const script = document.querySelector('script').textContent;
    const hash = await crypto.subtle.digest('SHA-256', new TextEncoder().encode(script));
    return {
      lang: document.documentElement.lang,
      title: document.title,
      csp: document.querySelector('meta[http-equiv="Content-Security-Policy"]').content,
      hash: btoa(String.fromCharCode(...new Uint8Array(hash))),
      scripts: document.scripts.length,
      viewport: document.querySelector('meta[name=viewport]').content,
      robots: document.querySelector('meta[name=robots]').content,
      handlers: [...document.querySelectorAll('*')].flatMap((el) => [...el.attributes].map((a) => a.name))
        .filter((n) => n.startsWith('on')),
    };
  });
  assert.equal(head.lang, 'de');
  assert.equal(head.title, 'Velquin Drasso – Orlemar');
  assert.equal(head.csp, `default-src 'none'; script-src 'sha256-${head.hash}'; style-src 'unsafe-inline'; img-src data:; font-src data:`);
  assert.equal(head.scripts, 1);
  assert.equal(head.viewport, 'width=device-width, initial-scale=1, viewport-fit=cover');
  assert.equal(head.robots, 'noindex, nofollow');
  assert.deepEqual(head.handlers, []);
  assert.equal(await p.text('.foot'), 'Version 1.0.0Ein Programm von OrlemarAlle Leitungen, ein Weg.');
});

test('the display face and both images are embedded and load', async (t) => {
  const p = await openPage(t, B.browser);
  const got = await p.page.evaluate(async () => {
    await document.fonts.ready;
    const imgs = [...document.querySelectorAll('#logo img')];
    await Promise.all(imgs.map((i) => i.decode()));
    return {
      faces: [...document.fonts].filter((f) => f.status === 'loaded').map((f) => `${f.family} ${f.weight}`).sort(),
      imgs: imgs.map((i) => [i.className, i.naturalWidth, i.naturalHeight, i.alt]),
      title: getComputedStyle(document.querySelector('.ptitle')).fontFamily,
    };
  });
  assert.deepEqual(got.faces, ['Unbounded 400', 'Unbounded 800']);
  assert.deepEqual(got.imgs, [['word', 400, 81, 'Orlemar'], ['mark', 291, 64, '']]);
  assert.match(got.title, /^Unbounded, "Helvetica Neue", Arial, sans-serif$/);
});

test('VD_ev ignores what is no event and every unknown one', async (t) => {
  // The first animation frames size the canvases and set the gauges' glow: they have run
  // before the page is looked at, and nothing else moves until the clock runs on.
  const p = await openPage(t, B.browser, { clock: 'paused' });
  await p.page.clock.runFor(500);
  const before = await p.page.evaluate(() => document.body.innerHTML);
  for (const junk of ['null', 'undefined', '{}', '{"ev":""}', '{"ev":"other"}', '{"ev":5}', '"stats"',
    '{"ev":"toString"}', '{"ev":"__proto__"}', '{"ev":"hasOwnProperty"}']) {
    await p.page.evaluate(`window.VD_ev && window.VD_ev(${junk})`);
  }
  await p.page.evaluate('window.VD_ev()');
  // Whatever a handler might have put off until later has run too.
  await p.page.clock.runFor(5000);
  assert.equal(await p.page.evaluate(() => document.body.innerHTML), before);
  assert.deepEqual(p.sent, [{ type: 'start', data: {} }]);
});

test('navigation: buttons, VD_go and the keys; anything else is ignored', async (t) => {
  const p = await openPage(t, B.browser);
  const shown = () => p.page.evaluate(() => ({
    views: ['live', 'test', 'server'].filter((v) => !document.getElementById('pg-' + v).hidden),
    nav: [...document.querySelectorAll('#nav .nb.on')].map((b) => b.dataset.p),
  }));
  assert.deepEqual(await shown(), { views: ['live'], nav: ['live'] });
  await p.page.click('#nav [data-p=server]');
  assert.deepEqual(await shown(), { views: ['server'], nav: ['server'] });
  await p.page.evaluate(() => window.VD_go('test'));
  assert.deepEqual(await shown(), { views: ['test'], nav: ['test'] });
  for (const bad of ['x', '', undefined, 'Live', 'pg-live']) {
    await p.page.evaluate((v) => window.VD_go(v), bad);
    assert.deepEqual(await shown(), { views: ['test'], nav: ['test'] }, `VD_go(${bad})`);
  }

  // Default actions are looked at from a listener of the window, after the page's own.
  await p.page.evaluate(() => {
    window.__keys = [];
    window.addEventListener('keydown', (e) => window.__keys.push([e.key, e.defaultPrevented]));
  });
  const cases = [
    ['Control+1', ['live'], true], ['Meta+3', ['server'], true], ['Control+2', ['test'], true],
    ['Control+4', ['test'], false], ['1', ['test'], false], ['Alt+1', ['test'], false],
  ];
  for (const [keys, views, prevented] of cases) {
    await p.page.keyboard.press(keys);
    assert.deepEqual((await shown()).views, views, keys);
    assert.equal((await p.page.evaluate(() => window.__keys.pop()))[1], prevented, keys);
  }
  // An open dialog overlay takes the keys away.
  await p.page.evaluate(() => document.body.append(Object.assign(document.createElement('div'), { className: 'ov' })));
  await p.page.keyboard.press('Control+1');
  assert.deepEqual((await shown()).views, ['test']);
  assert.equal((await p.page.evaluate(() => window.__keys.pop()))[1], false);
});

test('external links: one "open" per click in native mode, never a new window', async (t) => {
  const p = await openPage(t, B.browser);
  let popups = 0;
  p.context.on('page', () => popups++);
  await p.page.click('#logo');
  await p.page.click('.pname');
  await p.page.waitForTimeout(100);
  assert.deepEqual(p.of('open'), [
    { type: 'open', data: { url: 'https://orlemar.de/' } },
    { type: 'open', data: { url: 'https://orlemar.de/' } },
  ]);
  assert.equal(popups, 0);
  // A script before the page that handled the click itself wins: no second message.
  await p.page.evaluate(() => document.addEventListener('click', (e) => {
    if (e.target.closest('a[href]')) e.preventDefault();
  }, true));
  await p.page.click('.pname');
  await p.page.waitForTimeout(100);
  assert.equal(p.of('open').length, 2);
  assert.equal(popups, 0);
});

test('external links open a new window without opener outside native mode', async (t) => {
  const p = await openPage(t, B.browser, {
    native: false, allowBlocked: (u) => u === 'https://orlemar.de/',
  });
  const [popup] = await Promise.all([p.context.waitForEvent('page'), p.page.click('.pname')]);
  assert.equal(await popup.evaluate(() => window.opener), null);
  assert.equal(await p.page.getAttribute('.brand', 'rel'), 'noopener');
  assert.equal(await p.page.getAttribute('.brand', 'title'), 'orlemar.de');
});

test('a host that refuses every message causes no page error', async (t) => {
  const p = await openPage(t, B.browser, {
    reply: () => {
      throw new Error('refused');
    },
  });
  await p.feed(state({ lasttest: result(), drasso: true, server: SERVER }), stats([link('en0', 'WLAN', { down: 5 * M })]));
  await p.page.click('#bBtn');
  await p.page.waitForTimeout(100);
  assert.deepEqual(p.sent.map((m) => m.type), ['start', 'menubar', 'menubar', 'cmd']);
});

test('toast events show their text; the pill hides 3.8 s after the last one', async (t) => {
  // Paused, so that a busy machine cannot slip real time in between the steps.
  const p = await openPage(t, B.browser, { clock: 'paused' });
  const visible = () => p.page.evaluate(() => document.getElementById('toast').classList.contains('on'));
  await p.feed({ ev: 'toast', msg: 'Netzwerk-Einstellung konnte nicht gesetzt werden: <x>' });
  assert.equal(await p.text('#toast'), 'Netzwerk-Einstellung konnte nicht gesetzt werden: <x>');
  await p.page.clock.runFor(1000);
  await p.feed({ ev: 'toast', msg: 'Noch kein Server eingerichtet.' });
  assert.equal(await p.text('#toast'), 'Noch kein Server eingerichtet.');
  await p.page.clock.runFor(1000);
  await p.feed({ ev: 'toast' });
  assert.equal(await p.text('#toast'), '');
  await p.page.clock.runFor(3799);
  assert.equal(await visible(), true);
  await p.page.clock.runFor(1);
  assert.equal(await visible(), false);
});
