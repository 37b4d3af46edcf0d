// Screenshots of the Tempo-Test and Server & Team views, the dialogs and the splash for a
// person to look at (not a test):
//   node tests/page/shots-views.mjs [out dir]      default: a new temporary folder
// The demo's Tempo-Test and set-up form, the create confirmation, creation at 40 %, the
// diagnostics dialog, a team server with its code, a rented server due for an update, and the
// splash, all at 1240×800.
import { mkdtempSync, mkdirSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { launchBrowser, openPage, state, SERVER } from './harness.mjs';

const out = process.argv[2] || mkdtempSync(join(tmpdir(), 'vd-shots-'));
mkdirSync(out, { recursive: true });

const WELCOMED = { 'velquin-drasso.welcomed': true };
const viewport = { width: 1240, height: 800 };
// Made up: the shape of a share code, no server's key.
const FAKE_CODE = 'VD1-eyJoIjoiMjAzLjAuMTEzLjciLCJwIjo0NDMsImsiOiJmYWtlIiwiYyI6ImZha2UifQ';

const IFACES = [
  { name: 'Ethernet', port: 'Intel(R) Ethernet Connection I219-V', up: true, running: true,
    addrs: ['192.168.178.24', 'fe80::1c2d:3e4f:5a6b:7c8d'], used: true, why: 'verwendet' },
  { name: 'WLAN', port: 'Intel(R) Wi-Fi 6 AX201 160MHz', up: true, running: true,
    addrs: ['192.168.2.31'], used: true, why: 'verwendet' },
  { name: 'Ethernet 3', port: 'Apple Mobile Device Ethernet', up: true, running: true,
    addrs: ['169.254.12.7'], used: false, why: 'keine IPv4-Adresse' },
  { name: 'vEthernet (WSL)', port: 'Hyper-V Virtual Ethernet Adapter', up: true, running: true,
    addrs: ['172.28.0.1'], used: false, why: 'virtueller Adapter (VPN/VM) – wird nicht gebündelt' },
  { name: 'Bluetooth-Netzwerkverbindung', port: 'Bluetooth Device (PAN)', up: false, running: false,
    addrs: null, used: false, why: 'nicht verbunden' },
];

const browser = await launchBrowser();
const t = { after: () => {} };
const shot = async (p, name, wait = 1500) => {
  await p.page.waitForTimeout(wait);
  await p.page.screenshot({ path: join(out, `${name}.png`) });
};
try {
  let p = await openPage(t, browser, { native: false, query: '?demo&test', viewport });
  await shot(p, 'demo-test', 3000);
  await p.context.close();

  p = await openPage(t, browser, { native: false, query: '?demo&server&new', viewport });
  await shot(p, 'demo-server-new');
  await p.page.fill('#hzToken', 'fake-token');
  await p.page.click('#hzGo');
  await shot(p, 'create-dialog', 600);
  await p.context.close();

  p = await openPage(t, browser, { viewport, storage: WELCOMED });
  await p.feed(state({ drasso: true }));
  await p.page.evaluate(() => window.VD_go('server'));
  await p.page.fill('#hzToken', 'fake-token');
  await p.page.click('#hzQuote');
  await p.feed({ ev: 'quote', ok: true, options: [
    { type: 'cx23', location: 'nbg1', city: 'Nürnberg', cores: 2, memory: 4, traffic_tb: 20, total: 4.71, hourly: 0.0075, arch: 'amd64' },
  ] });
  await p.page.click('#hzGo');
  await p.page.click('.dlg .mbtn');
  await p.feed({ ev: 'setup', pct: 40, step: 'Velquin-Drasso-Server wird installiert …' });
  await shot(p, 'create-progress-40');
  await p.feed({ ev: 'diag', ifaces: IFACES });
  await shot(p, 'diag-dialog', 600);
  await p.context.close();

  p = await openPage(t, browser, { viewport, storage: WELCOMED });
  await p.feed(state({ drasso: true, server: { host: '203.0.113.7', port: 443 } }));
  await p.page.evaluate(() => window.VD_go('server'));
  await p.page.click('#codeShow');
  await p.feed({ ev: 'code', code: FAKE_CODE });
  await shot(p, 'team-server', 600);
  await p.context.close();

  p = await openPage(t, browser, { viewport, storage: WELCOMED });
  await p.feed(state({ drasso: true, server: { ...SERVER, outdated: true } }));
  await p.page.evaluate(() => window.VD_go('server'));
  await shot(p, 'rented-server-update', 600);
  await p.page.click('#srvUpdGo');
  await p.page.click('.dlg .mbtn');
  await p.feed({ ev: 'setup', pct: 40, step: 'Server startet …' });
  await shot(p, 'update-progress-40');
  await p.context.close();

  p = await openPage(t, browser, { viewport });
  await shot(p, 'splash', 2700);
  await p.context.close();
} finally {
  await browser.close();
}
console.log(out);
