// The demo preview: the page opened in a plain browser with "demo" in its query string runs on
// simulated core events. Further words in the query pick what it shows: "main" (the main-link
// mode), "order" (the route tip), "test" (the Tempo-Test view), "server" (Server & Team) and,
// with "server", "new" (the set-up form with offers). It posts nothing.

const DEMO_LINKS = [
  { name: 'en8', label: 'LAN-Kabel', down: 468.2, up: 94.1, ping: 9 },
  { name: 'en0', label: 'WLAN', down: 301.7, up: 60.3, ping: 16 },
  { name: 'en7', label: 'iPhone (USB)', down: 91.5, up: 24.2, ping: 31 },
];

const DEMO_SERVER = {
  host: '49.13.xx.xx', port: 443, outdated: false,
  hetzner: { type: 'cx23', city: 'Nürnberg', eur_month: 4.71 },
};

const DEMO_OFFERS = [
  ['cx23', 'nbg1', 'Nürnberg', 4.71, 0.0075, 'amd64'],
  ['cax11', 'fsn1', 'Falkenstein', 4.71, 0.0075, 'arm64'],
  ['cpx22', 'nbg1', 'Nürnberg', 8.32, 0.0133, 'amd64'],
].map(([type, location, city, total, hourly, arch]) => ({
  type, location, city, cores: 2, memory: 4, traffic_tb: 20, total, hourly, arch,
}));

const DEMO_TICK_MS = 1000;
const DEMO_TEST_TICK_MS = 250;
// At a quarter second per tick: ping up to 1 s, download up to 9 s, upload up to 16 s.
const DEMO_TEST_TICKS = 64;

const demoQuery = (w) => location.search.includes(w);
let demoK = 0;
let demoTest = 0;

function demoStats() {
  demoK += 1;
  const w = 40 * Math.sin(demoK / 6);
  const main = demoQuery('main');
  const rows = [
    ['en8', 'LAN-Kabel', '192.168.178.24', 452 + w + 20 * Math.random(), 92, 9.4],
    ['en0', 'WLAN', '192.168.2.31', 318 - w / 2 + 25 * Math.random(), 61, 16.8],
    ['en7', 'iPhone (USB)', '172.20.10.2', 88 + 18 * Math.random(), 24, 31.2],
  ];
  const down = rows.reduce((a, r) => a + r[3] * 1e6, 0);
  const up = rows.reduce((a, r) => a + r[4] * 1e6, 0);
  const links = rows.map(([name, label, ip, d, u, ping]) => ({
    name, label, ip, on: true, state: main && name === 'en8' ? 'main' : 'bonded',
    down: d * 1e6, up: u * 1e6, ping, share: d * 1e6 / down,
  }));
  let mode = 'off';
  if (S.drasso) mode = main ? 'main' : 'bonded';
  dispatch({
    ev: 'stats', links, down, up, mode,
    phone_waiting: false, order_wrong: demoQuery('order'), route_iface: 'en7',
  });
}

// The tiles and history of a test shown as finished a while ago.
function demoTestView() {
  const now = Date.now();
  go('test');
  G.test.set(842);
  $('testPhase').textContent = 'DOWNLOAD';
  $('rDown').textContent = fmt(861.4);
  $('rUp').textContent = fmt(428.7);
  $('rPing').textContent = fmtPing(14);
  $('resNote').textContent = 'mit Velquin Drasso';
  store.set('tests', [
    { t: now - 10 * 60000, d: 861.4, u: 428.7, p: 14, b: true },
    { t: now - 15 * 60000, d: 498.2, u: 102.3, p: 11, b: false },
  ]);
  renderHist();
}

function demo() {
  setDemoHost(demoCmd);
  dispatch({
    ev: 'state', drasso: true, server: DEMO_SERVER,
    lasttest: {
      at: Date.now() - 4 * 60000, down: 861.4, up: 178.6, ping: 9, bonded: true, links: DEMO_LINKS,
    },
  });
  setInterval(demoStats, DEMO_TICK_MS);
  if (demoQuery('test')) demoTestView();
  if (demoQuery('server')) {
    go('server');
    if (demoQuery('new')) {
      dispatch({ ev: 'state', drasso: S.drasso, pmode: S.pmode, server: null });
      dispatch({ ev: 'quote', ok: true, options: DEMO_OFFERS });
    }
  }
}

// A speed test as the core reports it: "start", a phase line every tick, "done" at the end.
function demoSpeedtest() {
  if (demoTest) return;
  let n = 0;
  demoTest = setInterval(() => {
    n += 1;
    if (n >= DEMO_TEST_TICKS) {
      clearInterval(demoTest);
      demoTest = 0;
      dispatch({
        ev: 'speed', phase: 'done', at: Date.now(), down: 861.4, up: 178.6, ping: 9, bonded: true,
        links: DEMO_LINKS,
      });
      return;
    }
    if (n === 1) dispatch({ ev: 'speed', phase: 'start', auto: false });
    const t = n / 4;
    let phase = 'up';
    let mbps = 410 + 30 * Math.random();
    if (t < 1) {
      phase = 'ping';
      mbps = 0;
    } else if (t < 9) {
      phase = 'down';
      mbps = 820 + 60 * Math.random();
    }
    dispatch({ ev: 'speed', phase, mbps });
  }, DEMO_TEST_TICK_MS);
}

function demoCmd(c) {
  if (!c) return;
  if (c.cmd === 'drasso') {
    S.drasso = !!c.on;
    dispatch({ ev: 'state', drasso: S.drasso, server: S.server });
  } else if (c.cmd === 'speedtest') {
    demoSpeedtest();
  }
}
