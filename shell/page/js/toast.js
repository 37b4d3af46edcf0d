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

// The core's own messages, and its last words before it stops, go on the toast.
function wireToast() {
  handle('toast', (e) => toast(e.msg));
  handle('fatal', (e) => toast(e.msg));
}
