// Screenshots of the page for a person to look at (not a test):
//   node tests/page/shots.mjs [out dir]      default: a new temporary folder
// Live view with three bonded links at 1240×800, 975 px and the window's minimum 900×620,
// and the other views at 1240×800.
import { mkdtempSync, mkdirSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { launchBrowser, openPage, state, stats, link, result, SERVER, M } from './harness.mjs';

const out = process.argv[2] || mkdtempSync(join(tmpdir(), 'vd-shots-'));
mkdirSync(out, { recursive: true });

const rows = [
  { name: 'en8', label: 'LAN-Kabel', down: 468.2, up: 94.1, ping: 9 },
  { name: 'en0', label: 'WLAN', down: 301.7, up: 60.3, ping: 16 },
  { name: 'en7', label: 'iPhone (USB)', down: 91.5, up: 24.2, ping: 31 },
];

function tick(k) {
  const w = 40 * Math.sin(k / 6);
  return stats([
    link('en8', 'LAN-Kabel', { state: 'bonded', down: (452 + w + 10) * M, up: 92 * M, ping: 9.4 }),
    link('en0', 'WLAN', { state: 'bonded', down: (318 - w / 2 + 12) * M, up: 61 * M, ping: 16.8 }),
    link('en7', 'iPhone (USB)', { state: 'stalled', down: 0.02 * M, up: 0, ping: -1 }),
    link('wlx1', 'USB-WLAN', { state: 'off', on: false }),
  ], { mode: 'bonded' });
}

const sizes = [
  ['live-1240x800', { width: 1240, height: 800 }],
  ['live-975x800', { width: 975, height: 800 }],
  ['live-900x620', { width: 900, height: 620 }],
  ['live-700x800', { width: 700, height: 800 }],
];

const browser = await launchBrowser();
const t = { after: () => {} };
try {
  for (const [name, viewport] of sizes) {
    const p = await openPage(t, browser, { viewport, storage: { 'velquin-drasso.welcomed': true } });
    await p.feed(state({ drasso: true, pmode: 'bond', server: SERVER, lasttest: result({ bonded: true, links: rows }) }));
    for (let k = 0; k < 40; k++) await p.feed(tick(k));
    await p.page.waitForTimeout(2500);
    await p.page.screenshot({ path: join(out, `${name}.png`) });
    if (name === 'live-1240x800') {
      await p.page.evaluate(() => document.getElementById('main').scrollTo(0, 9999));
      await p.page.screenshot({ path: join(out, 'live-1240x800-end.png') });
      for (const v of ['test', 'server']) {
        await p.page.evaluate((x) => window.VD_go(x), v);
        await p.page.waitForTimeout(300);
        await p.page.screenshot({ path: join(out, `${v}-1240x800.png`) });
      }
    }
    await p.context.close();
  }
  const p = await openPage(t, browser, { viewport: { width: 1240, height: 800 }, storage: { 'velquin-drasso.welcomed': true } });
  await p.page.waitForTimeout(500);
  await p.page.screenshot({ path: join(out, 'load-1240x800.png') });
  await p.context.close();
} finally {
  await browser.close();
}
console.log(out);
