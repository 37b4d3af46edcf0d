// The page in Debian's headless chromium (software rendering), two builds side by side in one
// run. A benchmark, not a test:
//
//   node bench/page_chromium.mjs --before <index.html> --now <index.html> [--runs 3] [--cap 40]
//
// Each run opens both pages, alternating which goes first, at 1240×800 and measures:
//   - ?demo: animation frames a second over 5 s, and the renderer's CPU over the same time;
//   - ?demo: the time from a click sent to the browser to its handler in the page (10 clicks
//     on the Live navigation button, their median);
//   - ?demo&test: the time from the click on "Tempo testen" to "FERTIG" (the demo's test is 64
//     ticks of 250 ms); a page still not done after --cap seconds is reported with its phase;
//   - no events at all (a plain browser, the Live view at rest): the renderer's CPU over 5 s.
// The figures are the medians of the runs, the single runs in brackets.
import { createRequire } from 'node:module';
import { readFileSync } from 'node:fs';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { performance } from 'node:perf_hooks';

const ROOT = join(dirname(fileURLToPath(import.meta.url)), '..');
const require = createRequire(join(ROOT, 'tests', 'page', 'package.json'));
const { chromium } = require('playwright-core');

const ARGS = ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync'];
const URL = 'http://localhost/index.html';
const VIEWPORT = { width: 1240, height: 800 };
const WINDOW_MS = 5000;
const CLICKS = 10;

function usage(msg) {
  if (msg) console.error(msg);
  console.error('usage: node bench/page_chromium.mjs --before <index.html> --now <index.html> [--runs 3] [--cap 40]');
  process.exit(2);
}

function parseArgs(argv) {
  const o = { runs: 3, cap: 40 };
  for (let i = 0; i < argv.length; i++) {
    const k = argv[i];
    const v = argv[i + 1];
    if (k === '--before' || k === '--now') {
      if (!v) usage(`${k} needs a file`);
      o[k.slice(2)] = resolve(v);
      i++;
    } else if (k === '--runs' || k === '--cap') {
      const n = Number(v);
      if (!(n > 0)) usage(`${k} needs a positive number`);
      o[k.slice(2)] = n;
      i++;
    } else {
      usage(`unknown argument ${k}`);
    }
  }
  if (!o.before || !o.now) usage();
  return o;
}

const wallNow = () => performance.timeOrigin + performance.now();
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// CPU seconds of every renderer process, from the browser's own process list.
async function rendererCpu(cdp) {
  const { processInfo } = await cdp.send('SystemInfo.getProcessInfo');
  return processInfo.filter((p) => p.type === 'renderer').reduce((a, p) => a + p.cpuTime, 0);
}

// Opens one page in a fresh context; every request but the page file fails. A script run
// before the page's own records the wall time of every click and of "FERTIG".
async function open(browser, html, query) {
  const context = await browser.newContext({ viewport: VIEWPORT, locale: 'de-DE', timezoneId: 'Europe/Berlin' });
  await context.route('**/*', (route) => (route.request().url().split(/[?#]/)[0] === URL
    ? route.fulfill({ status: 200, contentType: 'text/html; charset=utf-8', body: html })
    : route.abort()));
  await context.addInitScript(() => {
    localStorage.setItem('velquin-drasso.welcomed', 'true');
    const wall = () => performance.timeOrigin + performance.now();
    window.__bench = { clicks: [], done: 0 };
    window.addEventListener('click', () => window.__bench.clicks.push(wall()), true);
    document.addEventListener('DOMContentLoaded', () => {
      const phase = document.getElementById('testPhase');
      if (!phase) return;
      new MutationObserver(() => {
        if (!window.__bench.done && phase.textContent === 'FERTIG') window.__bench.done = wall();
      }).observe(phase, { childList: true, characterData: true, subtree: true });
    });
  });
  const page = await context.newPage();
  await page.goto(URL + query);
  return { context, page };
}

async function centre(page, sel) {
  const r = await page.evaluate((s) => {
    const b = document.querySelector(s).getBoundingClientRect();
    return [b.left + b.width / 2, b.top + b.height / 2];
  }, sel);
  return { x: r[0], y: r[1] };
}

async function framesAndCpu(page, cdp) {
  const c0 = await rendererCpu(cdp);
  const t0 = wallNow();
  const fps = await page.evaluate((ms) => new Promise((done) => {
    let n = 0;
    const t = performance.now();
    const step = () => {
      n++;
      const dt = performance.now() - t;
      if (dt < ms) requestAnimationFrame(step);
      else done(n * 1000 / dt);
    };
    requestAnimationFrame(step);
  }), WINDOW_MS);
  const cpu = (await rendererCpu(cdp) - c0) / ((wallNow() - t0) / 1000);
  return { fps, cpu };
}

async function clickLatency(page) {
  const at = await centre(page, '#nav [data-p=live]');
  const got = [];
  for (let i = 0; i < CLICKS; i++) {
    const n = await page.evaluate(() => window.__bench.clicks.length);
    const sent = wallNow();
    await page.mouse.click(at.x, at.y);
    let handled = 0;
    while (!handled) {
      handled = await page.evaluate((k) => window.__bench.clicks[k] || 0, n);
      if (!handled) await sleep(5);
    }
    got.push(handled - sent);
    await sleep(150);
  }
  return median(got);
}

async function tempoTest(page, capS) {
  await sleep(1000);
  const at = await centre(page, '#testBtn');
  const sent = wallNow();
  await page.mouse.click(at.x, at.y);
  for (;;) {
    const [done, phase] = await page.evaluate(() => [window.__bench.done,
      document.getElementById('testPhase').textContent]);
    if (done) return { s: (done - sent) / 1000 };
    if (wallNow() - sent > capS * 1000) return { s: Infinity, phase };
    await sleep(250);
  }
}

async function measure(browser, cdp, html, capS) {
  const out = {};
  let p = await open(browser, html, '?demo');
  await sleep(2000);
  Object.assign(out, await framesAndCpu(p.page, cdp));
  out.click = await clickLatency(p.page);
  await p.context.close();

  p = await open(browser, html, '?demo&test');
  const t = await tempoTest(p.page, capS);
  out.test = t.s;
  out.testPhase = t.phase;
  await p.context.close();

  p = await open(browser, html, '');
  await sleep(2000);
  out.idleCpu = (await framesAndCpu(p.page, cdp)).cpu;
  await p.context.close();
  return out;
}

function median(xs) {
  const s = [...xs].sort((a, b) => a - b);
  const m = s.length >> 1;
  return s.length % 2 ? s[m] : (s[m - 1] + s[m]) / 2;
}

let CAP = 40;

function fmtN(v, d) {
  if (v === Infinity) return `> ${CAP}`;
  return Number.isFinite(v) ? v.toFixed(d) : 'n/a';
}

async function main() {
  const o = parseArgs(process.argv.slice(2));
  CAP = o.cap;
  const pages = { before: readFileSync(o.before, 'utf8'), now: readFileSync(o.now, 'utf8') };
  const browser = await chromium.launch({ executablePath: '/usr/bin/chromium', args: ARGS });
  const cdp = await browser.newBrowserCDPSession();
  const res = { before: [], now: [] };
  try {
    for (let r = 0; r < o.runs; r++) {
      const order = r % 2 ? ['now', 'before'] : ['before', 'now'];
      for (const k of order) {
        res[k].push(await measure(browser, cdp, pages[k], o.cap));
        process.stderr.write(`run ${r + 1} ${k}: ${JSON.stringify(res[k].at(-1))}\n`);
      }
    }
  } finally {
    await browser.close();
  }

  console.log(`page_chromium: headless chromium --disable-gpu, ${VIEWPORT.width}x${VIEWPORT.height}, median of ${o.runs} runs`);
  console.log(`  before: ${o.before}`);
  console.log(`  now:    ${o.now}`);
  const row = (label, key, d, unit, extra = () => '') => {
    const side = (k) => {
      const xs = res[k].map((x) => x[key]);
      return `${k} ${fmtN(median(xs), d)}${unit}${extra(k)} [${xs.map((x) => fmtN(x, d)).join(', ')}]`;
    };
    console.log(`${label.padEnd(38)}: ${side('before')} | ${side('now')}`);
  };
  row('?demo frames a second', 'fps', 1, '');
  row('?demo renderer CPU, cores', 'cpu', 2, '');
  row('click to its handler, ms', 'click', 1, '');
  row('demo Tempo-Test, click to FERTIG, s', 'test', 1, '', (k) => {
    const open = res[k].filter((x) => !Number.isFinite(x.test));
    return open.length ? ` (${open.length} not done after ${o.cap} s, at ${open.map((x) => x.testPhase).join(', ')})` : '';
  });
  row('no events, renderer CPU, cores', 'idleCpu', 2, '');
}

main().catch((err) => {
  console.error(err);
  process.exit(1);
});
