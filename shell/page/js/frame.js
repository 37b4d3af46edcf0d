// The frame all views share: modes, the state object, messages to the shell, the event
// dispatch, navigation, keys, external links and the page globals.

const $ = (id) => document.getElementById(id);

// The host's message handler, read once; the shell gives the page exactly this object.
const HOST = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.vd;
const NATIVE = !!HOST;
// "demo" right after "?" or "&" (a prefix: demo=1 counts too).
const DEMO = !NATIVE && /[?&]demo/.test(location.search);
const REDUCE = !!(window.matchMedia && window.matchMedia('(prefers-reduced-motion: reduce)').matches);

const VIEWS = ['live', 'test', 'server'];

const S = {
  pmode: 'main',
  drasso: false,
  server: null,
  mode: 'off',
  links: [],
  last: null,
  testing: false,
  phoneWaiting: false,
  orderWrong: false,
  routeIface: '',
  orderDismiss: false,
};

let view = 'live';

// Chart samples in Mbit/s, oldest first, at most 60 each.
const HIST = { d: [], u: [] };

// Local storage under the page's prefix; unreadable or unwritable storage behaves as empty.
const store = {
  get(k, d) {
    try {
      const v = localStorage.getItem('velquin-drasso.' + k);
      return v === null ? d : JSON.parse(v);
    } catch (err) {
      return d;
    }
  },
  set(k, v) {
    try {
      localStorage.setItem('velquin-drasso.' + k, JSON.stringify(v));
    } catch (err) {
      // full or forbidden storage: the value lives only as long as the page
    }
  },
};

// Posts one message to the shell. Resolves to the host's answer, or to false when the post
// failed or was refused; it never rejects and never throws into the caller.
function native(type, data) {
  if (!NATIVE) return Promise.resolve(false);
  try {
    return Promise.resolve(HOST.postMessage({ type, data: data === undefined ? {} : data }))
      .catch(() => false);
  } catch (err) {
    return Promise.resolve(false);
  }
}

function cmd(c) {
  if (NATIVE) native('cmd', c);
  else if (DEMO) demoCmd(c);
}

function onState(e) {
  S.pmode = e.pmode || 'main';
  markMode();
  S.drasso = !!e.drasso;
  S.server = e.server || null;
  if (e.lasttest !== undefined && e.lasttest !== null) {
    S.last = e.lasttest;
    renderTempo();
    renderTestResult(e.lasttest);
  }
  renderDrasso();
  renderServer();
  setTestWhat();
}

function onFixorder(e) {
  toast(e.msg || (e.ok ? 'Erledigt.' : 'Hat nicht geklappt.'));
  if (!e.ok) S.orderDismiss = true;
  renderLinks();
}

const EVENTS = {
  stats: (e) => onStats(e),
  state: (e) => onState(e),
  speed: (e) => onSpeed(e),
  quote: (e) => onQuote(e),
  setup: (e) => onSetup(e),
  import: (e) => onImport(e),
  code: (e) => onCode(e),
  deleted: (e) => onDeleted(e),
  fixorder: (e) => onFixorder(e),
  toast: (e) => toast(e.msg),
  fatal: (e) => toast(e.msg),
  diag: (e) => onDiag(e),
};

function dispatch(e) {
  if (!e || typeof e !== 'object' || typeof e.ev !== 'string' || !e.ev) return;
  if (!Object.prototype.hasOwnProperty.call(EVENTS, e.ev)) return;
  EVENTS[e.ev](e);
}

// Anything but the three views is ignored, so a wrong name never blanks the page.
function go(p) {
  if (!VIEWS.includes(p)) return;
  view = p;
  document.querySelectorAll('#nav [data-p]').forEach((b) => b.classList.toggle('on', b.dataset.p === p));
  for (const v of VIEWS) $('pg-' + v).hidden = v !== p;
  animateAll();
  if (p === 'live') setTimeout(drawChart, 0);
}

const KEY_VIEWS = { 1: 'live', 2: 'test', 3: 'server' };

function onKey(e) {
  if (!(e.ctrlKey || e.metaKey)) return;
  const p = KEY_VIEWS[e.key];
  if (!p || document.querySelector('.ov')) return;
  e.preventDefault();
  go(p);
}

// The host catches no links itself: in native mode the page posts "open" for a link marked
// external, unless a script before it handled the click, and always keeps the web view from
// acting on it (else the host's new-window handling would open it a second time). Elsewhere
// the link opens as written (target _blank, rel noopener).
function onExtClick(e) {
  if (!NATIVE) return;
  const a = e.target && e.target.closest ? e.target.closest('a[data-ext]') : null;
  if (!a) return;
  if (!e.defaultPrevented) native('open', { url: a.href });
  e.preventDefault();
}

function wireFrame() {
  document.querySelectorAll('#nav [data-p]').forEach((b) => b.addEventListener('click', () => go(b.dataset.p)));
  document.addEventListener('keydown', onKey);
  document.addEventListener('click', onExtClick);
  window.VD_ev = dispatch;
  window.VD_go = go;
  window.VD_spin = (v) => spinLogo(!!v);
  window.VD_logoRect = () => {
    const r = $('logo').getBoundingClientRect();
    return [r.left, r.top, r.width, r.height];
  };
  window.VD_setScale = (v) => document.documentElement.style.setProperty('--fs', String(v));
}
