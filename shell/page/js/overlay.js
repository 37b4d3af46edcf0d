// Dialogs (the confirmation before costly or destructive server actions, the list of the PC's
// adapters), copying to the clipboard, and the welcome splash.

const SPLASH_MS = 2900;
const SPLASH_FADE_MS = 500;
let splashTimer = 0;

// Copies t: through the host in native mode, else through the browser's clipboard. Resolves
// to true only when the copy was made; it never rejects.
function copyText(t) {
  if (NATIVE) return native('copy', { text: t }).then((ok) => ok === true);
  try {
    if (!navigator.clipboard || !navigator.clipboard.writeText) return Promise.resolve(false);
    return navigator.clipboard.writeText(t).then(() => true, () => false);
  } catch (err) {
    return Promise.resolve(false);
  }
}

// A dialog over a backdrop at the end of the body, removed when closed. The backdrop closes
// it when a press both starts and ends on it (a selection dragged out of the dialog does not);
// no key closes it. The dialog takes the focus, so a key meant for it never presses the button
// that opened it once more, and hands it back when it closes. Returns the dialog element and
// its close function.
function openDlg(wide, head, body, foot) {
  const ov = document.createElement('div');
  ov.className = 'ov';
  const dlg = document.createElement('div');
  dlg.className = wide ? 'dlg wide' : 'dlg';
  dlg.setAttribute('role', 'dialog');
  dlg.setAttribute('aria-modal', 'true');
  dlg.tabIndex = -1;
  dlg.innerHTML = `<div class="dh">${esc(head)}</div><div class="db">${body}</div><div class="df">${foot}</div>`;
  ov.append(dlg);
  const opener = document.activeElement;
  const close = () => {
    ov.remove();
    if (opener && opener.isConnected && opener.focus && !document.querySelector('.ov')) opener.focus();
  };
  let downOnBackdrop = false;
  ov.addEventListener('pointerdown', (e) => {
    downOnBackdrop = e.target === ov;
  });
  ov.addEventListener('click', (e) => {
    if (e.target === ov && downOnBackdrop) close();
  });
  document.body.append(ov);
  dlg.querySelectorAll('.mbtn').forEach(magic);
  dlg.focus();
  return { dlg, close };
}

function confirmDlg(title, html, okText, ok, danger) {
  const okClass = danger ? 'btn danger' : 'mbtn';
  const { dlg, close } = openDlg(false, title, html,
    `<button class="btn" type="button" data-k="no">Abbrechen</button><button class="${okClass}" type="button" data-k="ok">${esc(okText)}</button>`);
  dlg.querySelector('[data-k=no]').addEventListener('click', close);
  dlg.querySelector('[data-k=ok]').addEventListener('click', () => {
    close();
    ok();
  });
}

const DIAG_HELP = '<p>Fehlt eine Leitung? <b>iPhone:</b> Einstellungen › Persönlicher Hotspot › ' +
  '„Zugriff für andere erlauben“ an, per Kabel anstecken, „Vertrauen“ tippen (unter Linux mit usbmuxd ' +
  'und dem Treiber ipheth). <b>Android:</b> Hotspot › „USB-Tethering“ an. Nach ein paar Sekunden erscheint es hier.</p>';

function addrsOf(a) {
  return Array.isArray(a.addrs) ? a.addrs.map(text) : [];
}

// One line per adapter, shown or not, for whoever helps with the set-up.
function diagText(ifaces) {
  return ifaces.map((a) => `${text(a.name)} | ${text(a.port)} | up=${a.up === true} ` +
    `running=${a.running === true} | ${addrsOf(a).join(', ')} | ${text(a.why)}`).join('\n');
}

function diagRow(a) {
  const row = document.createElement('div');
  row.className = a.used ? 'drow used' : 'drow';
  const addrs = addrsOf(a);
  const parts = [['dn', text(a.port) || text(a.name)],
    ['dd', text(a.name) + (addrs.length ? ' · ' + addrs.join(', ') : '')],
    ['ds', (a.used ? '✓ ' : '') + text(a.why)]];
  for (const [cls, value] of parts) {
    const el = document.createElement('div');
    el.className = cls;
    el.textContent = value;
    row.append(el);
  }
  return row;
}

function onDiag(e) {
  const ifaces = Array.isArray(e.ifaces) ? e.ifaces.filter((a) => a && typeof a === 'object') : [];
  const shown = ifaces.filter((a) => a.up === true || addrsOf(a).length > 0);
  const { dlg, close } = openDlg(true, 'Alle Anschlüsse deines PCs', DIAG_HELP,
    '<button class="btn" type="button" data-k="copy">Kopieren</button><button class="mbtn" type="button" data-k="ok">Fertig</button>');
  const list = document.createElement('div');
  if (shown.length) {
    list.className = 'dlist';
    list.append(...shown.map(diagRow));
  } else {
    list.className = 'empty';
    list.textContent = 'Keine Anschlüsse gefunden.';
  }
  dlg.querySelector('.db').append(list);
  dlg.querySelector('[data-k=ok]').addEventListener('click', close);
  dlg.querySelector('[data-k=copy]').addEventListener('click', () => {
    copyText(diagText(ifaces)).then((ok) => toast(ok
      ? 'Liste kopiert – schick sie an den, der dir beim Einrichten hilft.'
      : 'Kopieren hat nicht geklappt.'));
  });
}

// Resolves with the splash's first complete frame: its fonts and word mark ready, and the page
// on screen (a hidden page draws no frames).
function splashFrame() {
  const ready = [...Array.from(document.fonts, (f) => f.load()), $('splash').querySelector('img').decode()];
  return Promise.all(ready.map((p) => p.catch(() => {})))
    .then(() => new Promise((done) => requestAnimationFrame(done)));
}

// The 2.9 s and the progress line count from the first frame that shows the splash whole, not
// from the start step: the window may come on screen a good while later.
function showSplash() {
  const el = $('splash');
  el.classList.remove('leave');
  el.hidden = false;
  clearTimeout(splashTimer);
  splashFrame().then(() => {
    if (el.hidden || el.classList.contains('leave')) return;
    el.classList.add('run');
    splashTimer = setTimeout(closeSplash, SPLASH_MS);
  });
}

// Stores the flag at once, so a page closed during the fade does not greet again.
function closeSplash() {
  const el = $('splash');
  if (el.hidden || el.classList.contains('leave')) return;
  clearTimeout(splashTimer);
  el.classList.add('leave');
  store.set('welcomed', true);
  setTimeout(() => {
    el.hidden = true;
    el.classList.remove('leave', 'run');
  }, SPLASH_FADE_MS);
}

function wireOverlay() {
  handle('diag', onDiag);
  $('splash').addEventListener('click', closeSplash);
}
