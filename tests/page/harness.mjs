// Drives shell/dist/index.html in Debian's headless chromium as the shell would: a fake host
// handler at window.webkit.messageHandlers.vd records every message the page posts, core
// events are fed as the shell feeds lines, and every request but the page file is failed.
// Any page error, console error or outside request fails the test.
import { after, before } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const HERE = dirname(fileURLToPath(import.meta.url));
export const ROOT = join(HERE, '..', '..');
export const PAGE_FILE = join(ROOT, 'shell', 'dist', 'index.html');
export const PAGE_URL = 'http://localhost/index.html';

// Without the background-networking flags chromium keeps dialling out of this closed network.
export const CHROMIUM_ARGS = ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync'];

export function launchBrowser() {
  return chromium.launch({ executablePath: '/usr/bin/chromium', args: CHROMIUM_ARGS });
}

// One browser per test file; each test opens its own context.
export function useBrowser() {
  const b = { browser: null };
  before(async () => {
    b.browser = await launchBrowser();
  });
  after(async () => {
    if (b.browser) await b.browser.close();
  });
  return b;
}

// Waits until cond() holds, for at most ms: for what the page does on its own time, such as
// a page error, which the test cannot step to. The assertion after it says what was missing.
export async function until(cond, ms = 10000) {
  const end = Date.now() + ms;
  while (!cond() && Date.now() < end) await new Promise((r) => setTimeout(r, 10));
}

// A core event line as the core writes it: compact, keys sorted, "<", ">" and "&" escaped.
export function coreLine(ev) {
  const sort = (v) => {
    if (Array.isArray(v)) return v.map(sort);
    if (v && typeof v === 'object') {
      return Object.fromEntries(Object.keys(v).sort().map((k) => [k, sort(v[k])]));
    }
    return v;
  };
  return JSON.stringify(sort(ev)).replace(/</g, '\\u003c').replace(/>/g, '\\u003e')
    .replace(/&/g, '\\u0026');
}

// The page's time under a paused clock: 5 March 2026, 10:00 in Berlin.
export const CLOCK_T0 = Date.UTC(2026, 2, 5, 9, 0);

// Opens the page in a fresh context.
//   native      give the page the host handler (default true)
//   reply       the host's answer: a value, or a function (message) → value; throwing rejects
//   query       appended to the page address ("?demo")
//   storage     local-storage items {key: JSON value} put in place before the first load
//   splash      leave "welcomed" unstored, so the welcome splash shows (default: a returning
//               user, whose page the splash does not cover)
//   clock       install page.clock before the load: true (running from now), the start time,
//               or 'paused' (stopped at CLOCK_T0 from the load on; only runFor moves it)
//   initScript  a function run in the page before its own script
//   allowBlocked  a predicate for outside requests the test expects (they still fail)
//   viewport, dpr, reducedMotion
export async function openPage(t, browser, opts = {}) {
  const native = opts.native !== false;
  const context = await browser.newContext({
    locale: 'de-DE',
    timezoneId: 'Europe/Berlin',
    viewport: opts.viewport || { width: 1240, height: 800 },
    deviceScaleFactor: opts.dpr || 1,
    reducedMotion: opts.reducedMotion || 'no-preference',
    serviceWorkers: 'block',
  });
  const html = readFileSync(PAGE_FILE, 'utf8');
  const p = { context, sent: [], errors: [], blocked: [] };
  await context.route('**/*', (route) => {
    const url = route.request().url();
    if (url.split(/[?#]/)[0] === PAGE_URL) {
      return route.fulfill({ status: 200, contentType: 'text/html; charset=utf-8', body: html });
    }
    if (!(opts.allowBlocked && opts.allowBlocked(url))) p.blocked.push(url);
    return route.abort();
  });
  if (native) {
    const reply = opts.reply === undefined ? true : opts.reply;
    await context.exposeBinding('__vdHost', (_src, m) => {
      p.sent.push(m);
      return typeof reply === 'function' ? reply(m) : reply;
    });
    await context.addInitScript(() => {
      window.webkit = { messageHandlers: { vd: { postMessage: (m) => window.__vdHost(m) } } };
    });
  }
  const storage = { ...(opts.splash ? {} : { 'velquin-drasso.welcomed': true }), ...opts.storage };
  if (Object.keys(storage).length) {
    await context.addInitScript((items) => {
      if (sessionStorage.getItem('__seeded')) return;
      for (const [k, v] of Object.entries(items)) localStorage.setItem(k, v);
      sessionStorage.setItem('__seeded', '1');
    }, Object.fromEntries(Object.entries(storage).map(([k, v]) => [k, JSON.stringify(v)])));
  }
  if (opts.initScript) await context.addInitScript(opts.initScript);
  const page = await context.newPage();
  p.page = page;
  page.on('pageerror', (e) => p.errors.push(String(e)));
  page.on('console', (m) => {
    if (m.type() === 'error') p.errors.push(m.text());
  });
  if (opts.clock === 'paused') {
    await page.clock.install({ time: CLOCK_T0 - 1000 });
    await page.clock.pauseAt(CLOCK_T0);
  } else if (opts.clock) {
    await page.clock.install(opts.clock === true ? {} : { time: opts.clock });
  }
  t.after(async () => {
    await context.close();
    assert.deepEqual(p.errors, [], 'page or console errors');
    assert.deepEqual(p.blocked, [], 'requests for anything but the page file');
  });
  await page.goto(PAGE_URL + (opts.query || ''));

  // Feeds core events, one line each, the way the shell evaluates them.
  p.feed = async (...events) => {
    for (const ev of events) await page.evaluate(`window.VD_ev && window.VD_ev(${coreLine(ev)})`);
  };
  p.text = (sel) => page.locator(sel).first().textContent();
  // The messages of one type, in order.
  p.of = (type) => p.sent.filter((m) => m.type === type);
  p.cmds = () => p.of('cmd').map((m) => m.data);
  return p;
}

// Event fixtures in the core's shapes (rates in bit/s in stats, Mbit/s in results).
export const M = 1e6;

export function link(name, label, over = {}) {
  return { name, label, ip: '192.168.1.2', on: true, state: 'ready', down: 0, up: 0, ping: 0, ...over };
}

export function stats(links, over = {}) {
  const down = links.reduce((a, l) => a + (l.down || 0), 0);
  const up = links.reduce((a, l) => a + (l.up || 0), 0);
  return { ev: 'stats', links, mode: 'off', down, up, phone_waiting: false, order_wrong: false, ...over };
}

export function state(over = {}) {
  return { ev: 'state', drasso: false, pmode: 'main', server: null, version: '1.0.0', ...over };
}

export const SERVER = {
  host: '203.0.113.7', port: 443, outdated: false,
  hetzner: { id: 1, type: 'cx23', location: 'nbg1', city: 'Nürnberg', eur_month: 4.71, arch: 'x86', build: '1.0.0-2' },
};

export function result(over = {}) {
  return { at: Date.now() - 4 * 60000, down: 861.4, up: 178.6, ping: 9, bonded: false, links: null, ...over };
}
