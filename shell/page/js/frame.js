// The frame all views share: modes, the state object, messages to the shell, the event
// dispatch, navigation, keys, external links and the page globals. It knows no view: each view
// registers with it what it handles (`handle` for a core event, `watchState` for what it shows
// of a state event, `onShow` for a view coming into sight).

const $ = (id) => document.getElementById(id);

// An element's text, set only when it differs: the same text set again still repaints it,
// which for the figures of a stats event a second is most of what a resting window draws.
function setText(el, s) {
  if (el.textContent !== s) el.textContent = s;
}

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

// Where commands go in the demo, which answers them itself (set by the demo at its start).
let demoHost = null;

function cmd(c) {
  if (NATIVE) native('cmd', c);
  else if (demoHost) demoHost(c);
}

function setDemoHost(fn) {
  demoHost = fn;
}

// Core events by name, each with the one handler a view registered for it.
const EVENTS = Object.create(null);

function handle(ev, fn) {
  if (EVENTS[ev]) throw new Error(`two handlers for the ${ev} event`);
  EVENTS[ev] = fn;
}

// What the views show of a state event, in the order they registered; each is called with the
// event once S holds its values.
const STATE_WATCH = [];

function watchState(fn) {
  STATE_WATCH.push(fn);
}

function onState(e) {
  S.pmode = e.pmode || 'main';
  S.drasso = !!e.drasso;
  S.server = e.server || null;
  if (e.lasttest !== undefined && e.lasttest !== null) S.last = e.lasttest;
  for (const fn of STATE_WATCH) fn(e);
}

function dispatch(e) {
  if (!e || typeof e !== 'object' || typeof e.ev !== 'string' || !e.ev) return;
  if (e.ev === 'state') onState(e);
  else if (EVENTS[e.ev]) EVENTS[e.ev](e);
}

// Called with the view's name each time one is put on screen.
const SHOW_WATCH = [];

function onShow(fn) {
  SHOW_WATCH.push(fn);
}

// Anything but the three views is ignored, so a wrong name never blanks the page.
function go(p) {
  if (!VIEWS.includes(p)) return;
  view = p;
  document.querySelectorAll('#nav [data-p]').forEach((b) => b.classList.toggle('on', b.dataset.p === p));
  for (const v of VIEWS) $('pg-' + v).hidden = v !== p;
  for (const fn of SHOW_WATCH) fn(p);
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
  window.VD_setScale = (v) => document.documentElement.style.setProperty('--fs', String(v));
}
