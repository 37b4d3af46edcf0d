// The toast pill: one message at a time, hidden 3.8 s after the last call.

const TOAST_MS = 3800;
let toastTimer = 0;

function toast(m) {
  const el = $('toast');
  el.textContent = text(m);
  el.classList.add('on');
  clearTimeout(toastTimer);
  toastTimer = setTimeout(() => el.classList.remove('on'), TOAST_MS);
}

// What must not pass unseen: a `fatal` event, and a toast the core marks to stay (a data folder
// it reads but cannot save in). A banner above everything, the welcome splash too, until the
// user closes it; a text shown already is not shown twice (a core started again says it again).
function notice(m) {
  const box = $('notices');
  const t = text(m);
  if ([...box.children].some((n) => n.querySelector('.nmsg').textContent === t)) return;
  const el = document.createElement('div');
  el.className = 'notice';
  el.setAttribute('role', 'alert');
  el.innerHTML = '<div class="nmsg"></div><button class="btn" type="button">Schließen</button>';
  el.querySelector('.nmsg').textContent = t;
  el.querySelector('button').addEventListener('click', () => el.remove());
  box.append(el);
}

// The core's own messages go on the toast; its failures and lasting warnings on a banner.
function wireToast() {
  handle('toast', (e) => (e.stay === true ? notice(e.msg) : toast(e.msg)));
  handle('fatal', (e) => notice(e.msg));
}
