// Drawing: the two speed gauges, the 60-second chart, the sparks behind the main buttons and
// the logo turn. Every canvas keeps a buffer of its layout size times the pixel density
// (at most 2) and draws in layout pixels.

const MARKS = [0, 5, 10, 25, 50, 100, 250, 500, 750, 1000];
const PI = Math.PI;
const ARC0 = 0.75 * PI;
const ARC = 1.5 * PI;
const MAX_PARTICLES = 420;
const MAX_SPARKS = 26;
const SANS = '-apple-system, BlinkMacSystemFont, "SF Pro Text", "Helvetica Neue", Arial, sans-serif';

function dpr() {
  return Math.min(2, window.devicePixelRatio || 1);
}

// Sizes the buffer to w × h layout pixels and returns the context drawing in layout pixels.
function fitCanvas(cv, w, h) {
  const k = dpr();
  const bw = Math.round(w * k);
  const bh = Math.round(h * k);
  if (cv.width !== bw) cv.width = bw;
  if (cv.height !== bh) cv.height = bh;
  const ctx = cv.getContext('2d');
  ctx.setTransform(k, 0, 0, k, 0, 0);
  return ctx;
}

// Position 0..1 of v on the arc: nine equal sections between the marks.
function frac(v) {
  if (!(v > 0)) return 0;
  for (let i = 1; i < MARKS.length; i++) {
    if (v <= MARKS[i]) return (i - 1 + (v - MARKS[i - 1]) / (MARKS[i] - MARKS[i - 1])) / 9;
  }
  return 1;
}

function rendered(el) {
  return el.isConnected && el.getClientRects().length > 0;
}

// The layout size of a drawing's canvas, [width, height], [0, 0] while it is not rendered.
// Kept from its resize watch, so a frame does not make the browser lay the page out; read
// anew after a view change, before the watch has told.
function watchSize(d, cv) {
  d.size = null;
  d.watch = new ResizeObserver(() => {
    d.size = null;
    animate(d);
  });
  d.watch.observe(cv);
}

function sizeOf(d, cv) {
  if (!d.size) d.size = rendered(cv) ? [cv.clientWidth, cv.clientHeight] : [0, 0];
  return d.size;
}

// One loop for everything that moves. A drawing is in it only while it has something left to
// move and only while the page is visible; `animate` puts it back when that changes. A
// drawing's frame(now) answers what it wants next: REST (nothing), VALUE (a value on its way,
// or a click's burst: the next animation frame) or AMBIENT (only what moves while no value
// changes: particles about a resting gauge, sparks behind a button, the lamps' pulse).
// Ambient motion goes in steps of a 60 Hz frame (STEP_MS) at whatever rate it is drawn, so it
// keeps its speed and density at a lower rate. Where the page is drawn on the CPU (the shell
// sets VD_accelerated to false), every frame paints and hands over the whole window; there
// ambient motion is drawn CPU_AMBIENT_MS apart, values still on every frame. While the window is
// not the focused one, ambient motion stands still and costs nothing.
const REST = 0;
const AMBIENT = 1;
const VALUE = 2;
const STEP_MS = 1000 / 60;
// Ambient motion drawn on the CPU: 10 frames a second (bench/README.md). The sparks go on the
// turns between the gauges': a frame paints the box around all that changed in it, and the
// gauge and a button's sparks far below it together make a box half as large again.
const CPU_AMBIENT_MS = 1000 / 10;
let ambientTurn = 0;
const DRAWINGS = new Set();
const MOVING = new Map();
let animFrame = 0;
let ambientTimer = 0;
let ambientAt = -Infinity;
let ambientDue = false;
// Set by watchAttention at start.
let cpuDrawn = false;
let ambientMs = 0;
let focused = true;

function attended() {
  return focused && document.visibilityState !== 'hidden';
}

function animate(d) {
  MOVING.set(d, VALUE);
  wake();
}

// Asks for the next frame: at once for a value, at the ambient rate for ambient motion alone.
function wake() {
  if (animFrame || document.visibilityState === 'hidden') return;
  let want = REST;
  for (const w of MOVING.values()) want = Math.max(want, w);
  if (want === AMBIENT && !attended()) return;
  if (want === AMBIENT && performance.now() >= ambientAt + ambientMs) ambientDue = true;
  if (want === VALUE || ambientDue) {
    clearTimeout(ambientTimer);
    ambientTimer = 0;
    animFrame = requestAnimationFrame(animTick);
  } else if (want === AMBIENT && !ambientTimer) {
    ambientTimer = setTimeout(() => {
      ambientTimer = 0;
      ambientDue = true;
      wake();
    }, ambientAt + ambientMs - performance.now());
  }
}

function topDialog() {
  const all = document.querySelectorAll('.ov');
  return all.length ? all[all.length - 1] : null;
}

function animTick(now) {
  animFrame = 0;
  // Due by the timer, or by the time when frames come for a value anyway.
  const ambient = attended() && (ambientDue || performance.now() >= ambientAt + ambientMs);
  if (ambient) {
    ambientDue = false;
    // On the clock's beat, not from when its frame came (up to a frame later).
    const t = performance.now();
    ambientAt = t - ambientAt < 2 * ambientMs ? ambientAt + ambientMs : t;
    if (cpuDrawn) ambientTurn ^= 1;
  }
  // Drawn on the CPU, what lies beneath an open dialog's veil keeps its ambient motion still:
  // every frame of it would paint most of the window again for motion hardly seen.
  const veil = cpuDrawn ? topDialog() : null;
  try {
    for (const [d, w] of [...MOVING]) {
      if (w === AMBIENT && (!ambient || (veil && !veil.contains(d.cv || null)) ||
        (cpuDrawn && (d instanceof Sparks ? 1 : 0) !== ambientTurn))) continue;
      const next = d.frame(now);
      if (next) MOVING.set(d, next);
      else MOVING.delete(d);
    }
  } finally {
    wake();
  }
}

// How many 60 Hz steps of ambient motion are due since the drawing last moved; after a pause
// (hidden, unfocused) it goes on from where it stood.
function stepsDue(d, now) {
  const dt = d.movedAt === undefined || now - d.movedAt > 500 ? STEP_MS : now - d.movedAt;
  d.movedAt = now;
  d.owed = (d.owed || 0) + dt;
  const n = Math.max(0, Math.round(d.owed / STEP_MS));
  d.owed -= n * STEP_MS;
  return n;
}

// Everything that draws after the view, the page's visibility or the window's focus changed,
// for the first frame.
function animateAll() {
  for (const d of DRAWINGS) {
    d.size = null;
    animate(d);
  }
}

// The lit lamps pulse by the style sheet, paused (class "calm") where they would paint on their
// own: drawn on the CPU, PULSE sets them on the ambient clock; unattended they stand.
function calm() {
  document.documentElement.classList.toggle('calm', cpuDrawn || !attended());
}

const PULSE = {
  frame(now) {
    if (!document.getAnimations) return REST;
    let lit = false;
    for (const a of document.getAnimations()) {
      if (a.animationName !== 'lamp') continue;
      a.currentTime = now % 2000;
      lit = true;
    }
    return lit ? AMBIENT : REST;
  },
};

function watchAttention() {
  cpuDrawn = window.VD_accelerated === false;
  ambientMs = cpuDrawn ? CPU_AMBIENT_MS / 2 : 0;
  focused = document.hasFocus();
  calm();
  const changed = () => {
    calm();
    if (attended()) animateAll();
  };
  window.addEventListener('focus', () => {
    focused = true;
    changed();
  });
  window.addEventListener('blur', () => {
    focused = false;
    changed();
  });
  document.addEventListener('visibilitychange', changed);
  if (cpuDrawn) {
    DRAWINGS.add(PULSE);
    document.addEventListener('animationstart', (e) => {
      if (e.animationName === 'lamp') animate(PULSE);
    });
  }
}

// A drawing leaves the loop for good once its element has left the document.
function gone(d, el) {
  if (el.isConnected) return false;
  DRAWINGS.delete(d);
  if (d.watch) d.watch.disconnect();
  return true;
}

// A picture drawn once and then only copied from. Copied from a canvas, every copy takes a
// snapshot of it first; an ImageBitmap is one already, which at hundreds of particles a
// frame is a good part of the frame. A browser without a 2D OffscreenCanvas copies from a
// canvas. Returns the context to draw with; spriteImage gives the picture to copy from.
function spriteContext(w, h) {
  if (typeof OffscreenCanvas === 'function') {
    const ctx = new OffscreenCanvas(w, h).getContext('2d');
    if (ctx) return ctx;
  }
  const cv = document.createElement('canvas');
  cv.width = w;
  cv.height = h;
  return cv.getContext('2d');
}

function spriteImage(ctx) {
  return ctx.canvas.transferToImageBitmap ? ctx.canvas.transferToImageBitmap() : ctx.canvas;
}

// Ready images of a disc's shadow. shadowBlur on every particle and spark blurs once per disc
// and frame, which a machine without a GPU cannot keep up with; drawing the blurred disc as an
// image looks the same. One image per blur, pixel density and radius in steps of GLOW_STEP; a
// disc between two steps takes the larger one with its opacity scaled by the ratio of the areas
// (at these sizes the blur keeps little but the amount). Shadows ignore the transform, so the
// blur is in buffer pixels, as it is here.
const GLOW_STEP = 0.125;
const GLOWS = new Map();

function glowImage(r, blur, k) {
  let set = GLOWS.get(blur);
  if (!set || set.k !== k) {
    set = { k, list: [] };
    GLOWS.set(blur, set);
  }
  const i = Math.max(1, Math.ceil(r / GLOW_STEP - 1e-9));
  let g = set.list[i];
  if (!g) {
    const rq = i * GLOW_STEP;
    const half = Math.ceil(rq * k + 1.5 * blur + 2);
    const ctx = spriteContext(2 * half, 2 * half);
    // The disc sits outside the image and only its shadow falls into it.
    const off = 4 * half;
    ctx.shadowColor = '#B48AF7';
    ctx.shadowBlur = blur;
    ctx.shadowOffsetX = off;
    ctx.fillStyle = '#000';
    ctx.beginPath();
    ctx.arc(half - off, half, rq * k, 0, 2 * PI);
    ctx.fill();
    g = { img: spriteImage(ctx), rq, h: half };
    set.list[i] = g;
  }
  return g;
}

// The shadow of a disc of radius r (layout px) centred at x, y, with the given opacity. The
// image goes onto whole buffer pixels, where drawing it is a plain copy; half a pixel is
// nothing to a blur this wide. Leaves the transform at identity.
function discGlow(ctx, x, y, r, alpha, blur, k) {
  const g = glowImage(r, blur, k);
  ctx.setTransform(1, 0, 0, 1, 0, 0);
  ctx.globalAlpha = alpha * (r / g.rq) * (r / g.rq);
  ctx.drawImage(g.img, Math.round(x * k - g.h), Math.round(y * k - g.h));
}

// The disc itself, in layout px.
function disc(ctx, x, y, r, alpha, k) {
  ctx.setTransform(k, 0, 0, k, 0, 0);
  ctx.globalAlpha = alpha;
  ctx.beginPath();
  ctx.arc(x, y, r, 0, 2 * PI);
  ctx.fill();
}

// The readout's text for a value: below 0.05 it reads 0.
const readout = (v) => fmt(v < 0.05 ? 0 : v);

// A change of the arc's end below this many buffer pixels is not drawn anew.
const ARC_STILL_PX = 0.05;
// shown stops gliding this close to its target, at the target.
const SETTLED = 1e-4;

class Gauge {
  constructor(el) {
    this.el = el;
    this.cv = el.querySelector('canvas');
    this.num = el.querySelector('.gnum');
    this.target = 0;
    this.shown = 0;
    this.parts = [];
    // Everything but the particles, drawn again only when it changes: the track and the
    // labels (`base`), the lit arc with its glow, highlight and head (`still`).
    this.base = null;
    this.baseKey = '';
    this.still = null;
    this.stillKey = '';
    this.stillEnd = -1;
    this.glowCv = null;
    // What the canvas and the readout show now.
    this.drawnKey = '';
    this.partsDrawn = false;
    this.numText = this.num.textContent;
    this.glText = '';
    DRAWINGS.add(this);
    watchSize(this, this.cv);
    animate(this);
  }

  set(v) {
    this.target = Math.max(0, num(v));
    if (this.target !== this.shown) animate(this);
  }

  frame(now) {
    if (gone(this, this.el)) return REST;
    // A hidden gauge stands still; it comes back through the resize watch or animateAll.
    const W = sizeOf(this, this.cv)[0];
    if (!W) return REST;
    const k = dpr();
    const c = W / 2;
    const R = W * 0.5 / 1.36 * 0.86;
    const gap = this.target - this.shown;
    let next = Math.abs(gap) < SETTLED ? this.target : this.shown + gap * 0.08;
    // The end of a glide moves the arc by less than is drawn and leaves the readout as it will
    // stay: the gauge goes to its value at once instead of creeping there frame by frame.
    if (Math.abs(frac(next) - frac(this.shown)) * ARC * R * k < ARC_STILL_PX &&
        readout(next) === readout(this.target)) next = this.target;
    this.shown = next;
    const f = frac(this.shown);
    const lw = Math.max(6, W * 0.022);
    const end = ARC0 + ARC * f;
    const glow = Math.min(1, 1.15 * f);
    const lit = f > 0.002;

    for (let n = stepsDue(this, now); n > 0; n--) {
      if (lit && !REDUCE) this.spawn(f, end, c, R);
      this.moveParticles();
    }
    const still = this.stillLayer(W, k, f, c, R, lw, end, glow);
    const key = `${W}/${k}/${this.stillKey}`;
    if (key !== this.drawnKey || this.parts.length || this.partsDrawn) {
      const ctx = fitCanvas(this.cv, W, W);
      ctx.clearRect(0, 0, W, W);
      ctx.drawImage(still, 0, 0, W, W);
      this.drawParticles(ctx, k);
      this.drawnKey = key;
      // One more frame clears the last particle away.
      this.partsDrawn = this.parts.length > 0;
    }

    const gl = glow.toFixed(3);
    if (gl !== this.glText) {
      this.el.style.setProperty('--gl', gl);
      this.glText = gl;
    }
    const shownText = readout(this.shown);
    if (shownText !== this.numText) {
      this.num.textContent = shownText;
      this.numText = shownText;
    }
    if (this.shown !== this.target) return VALUE;
    return this.partsDrawn || (lit && !REDUCE) ? AMBIENT : REST;
  }

  // The track and the mark labels; they change only with the size and with the labels lit.
  baseLayer(W, k, f, c, R, lw) {
    let lit = 0;
    while (lit < MARKS.length && lit / 9 <= f + 0.001) lit++;
    const key = `${W}/${k}/${lit}`;
    if (key === this.baseKey) return this.base;
    this.base = this.base || document.createElement('canvas');
    const ctx = fitCanvas(this.base, W, W);
    ctx.clearRect(0, 0, W, W);
    ctx.lineCap = 'round';
    ctx.lineWidth = lw;
    ctx.strokeStyle = 'rgba(255,255,255,.07)';
    ctx.beginPath();
    ctx.arc(c, c, R, ARC0, ARC0 + ARC);
    ctx.stroke();

    ctx.font = `600 ${Math.max(9, W * 0.022)}px ${SANS}`;
    ctx.textAlign = 'center';
    ctx.textBaseline = 'middle';
    const rl = R - 2.6 * lw;
    MARKS.forEach((m, i) => {
      const a = ARC0 + ARC * i / 9;
      ctx.fillStyle = i < lit ? 'rgba(212,181,254,.9)' : 'rgba(255,255,255,.28)';
      ctx.fillText(m === 1000 ? '1 G' : String(m), c + Math.cos(a) * rl, c + Math.sin(a) * rl);
    });
    this.baseKey = key;
    return this.base;
  }

  // Everything but the particles. Drawn again when the size, the labels or the arc changed by
  // more than can be seen; the key says which picture it holds.
  stillLayer(W, k, f, c, R, lw, end, glow) {
    const base = this.baseLayer(W, k, f, c, R, lw);
    const lit = f > 0.002;
    const same = this.still && this.stillKey.startsWith(this.baseKey + '/') &&
      (lit ? Math.abs(end - this.stillEnd) * R * k < ARC_STILL_PX : this.stillEnd < 0);
    if (same) return this.still;
    this.still = this.still || document.createElement('canvas');
    const ctx = fitCanvas(this.still, W, W);
    ctx.clearRect(0, 0, W, W);
    ctx.drawImage(base, 0, 0, W, W);
    if (lit) {
      this.arcGlow(ctx, W, k, c, R, lw, end, 8 + 46 * glow);
      ctx.save();
      const g = ctx.createLinearGradient(c - R, c + R, c + R, c - R);
      g.addColorStop(0, '#6E3FD0');
      g.addColorStop(0.55, '#B48AF7');
      g.addColorStop(1, '#F1E6FF');
      ctx.lineCap = 'round';
      ctx.lineWidth = lw;
      ctx.strokeStyle = g;
      ctx.beginPath();
      ctx.arc(c, c, R, ARC0, end);
      ctx.stroke();
      ctx.restore();

      ctx.save();
      ctx.lineCap = 'round';
      ctx.strokeStyle = `rgba(255,255,255,${0.35 + 0.5 * glow})`;
      ctx.lineWidth = 0.35 * lw;
      ctx.beginPath();
      ctx.arc(c, c, R, Math.max(ARC0, end - 0.35), end);
      ctx.stroke();
      ctx.restore();

      const hx = c + Math.cos(end) * R;
      const hy = c + Math.sin(end) * R;
      const hr = lw * (2 + 4 * glow);
      const hg = ctx.createRadialGradient(hx, hy, 0, hx, hy, hr);
      hg.addColorStop(0, 'rgba(255,255,255,.95)');
      hg.addColorStop(0.3, 'rgba(212,181,254,.7)');
      hg.addColorStop(1, 'rgba(143,91,234,0)');
      ctx.fillStyle = hg;
      ctx.beginPath();
      ctx.arc(hx, hy, hr, 0, 2 * PI);
      ctx.fill();
    }
    this.stillEnd = lit ? end : -1;
    this.stillKey = `${this.baseKey}/${this.stillEnd}`;
    return this.still;
  }

  // The energy arc's shadow (blur in buffer pixels), drawn small and scaled up: a blur this
  // wide has no detail to lose, and one at full size in every frame of a glide costs more
  // than a frame has. The small image keeps at least 4 of its pixels per standard deviation.
  arcGlow(ctx, W, k, c, R, lw, end, blur) {
    const n = Math.max(1, Math.ceil(W * k * Math.min(1, 8 / blur)));
    const cv = this.glowCv || (this.glowCv = document.createElement('canvas'));
    if (cv.width !== n) cv.width = n;
    if (cv.height !== n) cv.height = n;
    const g = cv.getContext('2d');
    const sc = n / W;
    g.setTransform(1, 0, 0, 1, 0, 0);
    g.clearRect(0, 0, n, n);
    g.setTransform(sc, 0, 0, sc, 0, 0);
    // The stroke lies beside the image; only its shadow falls into it.
    const off = 2 * W;
    g.shadowColor = 'rgba(180,138,247,1)';
    g.shadowBlur = blur * sc / k;
    g.shadowOffsetX = -off * sc;
    g.lineCap = 'round';
    g.lineWidth = lw;
    g.strokeStyle = '#000';
    g.beginPath();
    g.arc(c + off, c, R, ARC0, end);
    g.stroke();
    ctx.save();
    ctx.imageSmoothingEnabled = true;
    ctx.imageSmoothingQuality = 'high';
    ctx.drawImage(cv, 0, 0, W, W);
    ctx.restore();
  }

  spawn(f, end, c, R) {
    const rate = 9 * f * f + (f > 0.01 ? 0.4 : 0);
    let n = Math.floor(rate);
    if (Math.random() < rate - n) n++;
    for (let k = 0; k < n && this.parts.length < MAX_PARTICLES; k++) {
      const head = Math.random() < 0.55;
      const a = head ? end - 0.25 * Math.random() : ARC0 + Math.random() * (end - ARC0);
      const sp = (head ? 1.4 : 0.6) + Math.random() * (1 + 3.2 * f);
      const out = 1 + (Math.random() - 0.3) * 0.5;
      this.parts.push({
        x: c + Math.cos(a) * R,
        y: c + Math.sin(a) * R,
        vx: Math.cos(a) * sp * out - Math.sin(a) * (0.5 + f),
        vy: Math.sin(a) * sp * out + Math.cos(a) * (0.5 + f),
        l: 1,
        d: 0.012 + 0.02 * Math.random(),
        r: 0.6 + Math.random() * (1.2 + 1.6 * f),
      });
    }
  }

  // One 60 Hz step of every particle.
  moveParticles() {
    const parts = this.parts;
    for (let i = parts.length - 1; i >= 0; i--) {
      const p = parts[i];
      p.x += p.vx;
      p.y += p.vy;
      p.vx *= 0.985;
      p.vy *= 0.985;
      p.l -= p.d;
      if (p.l <= 0) parts.splice(i, 1);
    }
  }

  // Additive blending adds up in any order, so the shadows go first, then the discs.
  drawParticles(ctx, k) {
    const parts = this.parts;
    if (!parts.length) return;
    ctx.save();
    ctx.globalCompositeOperation = 'lighter';
    for (let i = parts.length - 1; i >= 0; i--) {
      const p = parts[i];
      discGlow(ctx, p.x, p.y, p.r * p.l + 0.3, 0.85 * p.l, 8, k);
    }
    for (const fill of ['#D4B5FE', '#B48AF7']) {
      ctx.fillStyle = fill;
      for (let i = parts.length - 1; i >= 0; i--) {
        const p = parts[i];
        if ((p.r > 1.6) === (fill === '#D4B5FE')) disc(ctx, p.x, p.y, p.r * p.l + 0.3, 0.85 * p.l, k);
      }
    }
    ctx.restore();
  }
}

function chartLine(ctx, list, W, H, top) {
  ctx.beginPath();
  list.forEach((v, i) => {
    const x = (60 - list.length + i) * W / 59;
    const y = H - (v / top) * (H - 4);
    if (i) ctx.lineTo(x, y);
    else ctx.moveTo(x, y);
  });
}

// What the chart shows now: its size and the samples it was drawn from.
let chartDrawn = { size: '', d: [], u: [] };

const sameList = (a, b) => a.length === b.length && a.every((v, i) => v === b[i]);

function drawChart() {
  const cv = $('chart');
  const W = cv.clientWidth;
  if (!W || document.visibilityState === 'hidden') return;
  const H = cv.clientHeight;
  const size = `${W}/${H}/${dpr()}`;
  const was = chartDrawn;
  if (size === was.size && sameList(HIST.d, was.d) && sameList(HIST.u, was.u)) return;
  chartDrawn = { size, d: HIST.d.slice(), u: HIST.u.slice() };
  const ctx = fitCanvas(cv, W, H);
  const top = Math.max(10, ...HIST.d, ...HIST.u) * 1.15;
  ctx.clearRect(0, 0, W, H);
  ctx.lineWidth = 1;
  ctx.strokeStyle = 'rgba(255,255,255,.05)';
  for (let k = 1; k <= 3; k++) {
    const y = Math.floor(H * k / 4) + 0.5;
    ctx.beginPath();
    ctx.moveTo(0, y);
    ctx.lineTo(W, y);
    ctx.stroke();
  }
  ctx.font = `10px ${SANS}`;
  ctx.textAlign = 'right';
  ctx.textBaseline = 'alphabetic';
  ctx.fillStyle = 'rgba(255,255,255,.35)';
  ctx.fillText(fmt(top) + ' Mbit/s', W - 2, 10);

  ctx.lineJoin = 'round';
  ctx.lineWidth = 2;
  if (HIST.u.length >= 2) {
    chartLine(ctx, HIST.u, W, H, top);
    ctx.strokeStyle = 'rgba(203,203,201,.75)';
    ctx.stroke();
  }
  if (HIST.d.length >= 2) {
    chartLine(ctx, HIST.d, W, H, top);
    ctx.lineTo(W, H);
    ctx.lineTo((60 - HIST.d.length) * W / 59, H);
    ctx.closePath();
    const g = ctx.createLinearGradient(0, 0, 0, H);
    g.addColorStop(0, 'rgba(180,138,247,.35)');
    g.addColorStop(1, 'rgba(180,138,247,0)');
    ctx.fillStyle = g;
    ctx.fill();
    ctx.save();
    chartLine(ctx, HIST.d, W, H, top);
    ctx.strokeStyle = '#B48AF7';
    ctx.shadowColor = 'rgba(180,138,247,.8)';
    ctx.shadowBlur = 8;
    ctx.stroke();
    ctx.restore();
  }
}

// Sparks behind a main button. The canvas reaches 30 px beyond the button at the sides and
// 36 px above and below it (style sheet); it never takes clicks. Ambient sparks keep coming
// while the button is shown, so its drawing stays in the loop until the canvas is hidden.
const MAGIC = new WeakSet();

class Sparks {
  constructor(btn, cv) {
    this.cv = cv;
    this.sparks = [];
    btn.addEventListener('click', () => this.burst());
    DRAWINGS.add(this);
    watchSize(this, cv);
    animate(this);
  }

  burst() {
    const [W, H] = sizeOf(this, this.cv);
    for (let k = 0; k < 40; k++) {
      const a = Math.random() * 2 * PI;
      const sp = 1.5 + 3.5 * Math.random();
      this.sparks.push({
        x: W / 2, y: H / 2, vx: Math.cos(a) * sp, vy: Math.sin(a) * sp - 1,
        l: 1, d: 0.018 + 0.02 * Math.random(), r: 1 + 1.8 * Math.random(), burst: true,
      });
    }
    animate(this);
  }

  // One 60 Hz step: perhaps a new ambient spark, every spark moved.
  step(W, H) {
    const sparks = this.sparks;
    if (sparks.length < MAX_SPARKS && Math.random() < 0.3) {
      sparks.push({
        x: 28 + Math.random() * Math.max(1, W - 56), y: H - 36,
        vx: (Math.random() - 0.5) * 0.25, vy: -0.25 - 0.55 * Math.random(),
        l: 1, d: 0.006 + 0.01 * Math.random(), r: 0.6 + 1.2 * Math.random(),
      });
    }
    for (let i = sparks.length - 1; i >= 0; i--) {
      const s = sparks[i];
      s.x += s.vx;
      s.y += s.vy;
      if (s.r > 1.5) s.vy += 0.03;
      s.l -= s.d;
      if (s.l <= 0) sparks.splice(i, 1);
    }
  }

  // A click's burst flies on every frame; the ambient sparks at the ambient rate.
  frame(now) {
    const cv = this.cv;
    if (gone(this, cv)) return REST;
    const [W, H] = sizeOf(this, cv);
    if (!W) return REST;
    const k = dpr();
    for (let n = stepsDue(this, now); n > 0; n--) this.step(W, H);
    const ctx = fitCanvas(cv, W, H);
    ctx.clearRect(0, 0, W, H);
    const sparks = this.sparks;
    let burst = false;
    ctx.save();
    for (let i = sparks.length - 1; i >= 0; i--) {
      const s = sparks[i];
      burst = burst || !!s.burst;
      discGlow(ctx, s.x, s.y, s.r, 0.9 * s.l, 6, k);
      ctx.fillStyle = Math.random() < 0.5 ? '#D4B5FE' : '#B48AF7';
      disc(ctx, s.x, s.y, s.r, 0.9 * s.l, k);
    }
    ctx.restore();
    return burst ? VALUE : AMBIENT;
  }
}

function magic(btn) {
  if (!btn || MAGIC.has(btn)) return;
  MAGIC.add(btn);
  const cv = document.createElement('canvas');
  cv.className = 'magic';
  cv.setAttribute('aria-hidden', 'true');
  btn.insertBefore(cv, btn.firstChild);
  if (!REDUCE) new Sparks(btn, cv);
}

// The main buttons present at start; dialog buttons get theirs when they are made.
const MAGIC_IDS = ['bBtn', 'testBtn', 'hzGo', 'srvUpdGo'];

function applyMagic() {
  for (const id of MAGIC_IDS) magic($(id));
}

// Logo turn: word mark to monogram on the way in, back on the way out.
function spinLogo(on) {
  const logo = $('logo');
  if (on) {
    if (logo.classList.contains('logo-spin')) return;
    logo.classList.remove('logo-unspin');
    logo.classList.add('logo-spin');
  } else if (logo.classList.contains('logo-spin')) {
    logo.classList.remove('logo-spin');
    void logo.offsetWidth; // restart the animations
    logo.classList.add('logo-unspin');
  }
}

// The two gauges, made at load; gTest lives on the Tempo-Test view.
const G = { live: null, test: null };

function wireGauges() {
  watchAttention();
  G.live = new Gauge($('gLive'));
  if ($('gTest')) G.test = new Gauge($('gTest'));
  const logo = $('logo');
  logo.addEventListener('pointerenter', () => spinLogo(true));
  logo.addEventListener('pointerleave', () => spinLogo(false));
  window.VD_spin = (v) => spinLogo(!!v);
  window.VD_logoRect = () => {
    const r = logo.getBoundingClientRect();
    return [r.left, r.top, r.width, r.height];
  };
  window.addEventListener('resize', drawChart);
  // A view put on screen draws at once; the chart once its view is laid out.
  onShow((p) => {
    animateAll();
    if (p === 'live') setTimeout(drawChart, 0);
  });
  // Nothing is drawn while the page is hidden; coming back draws what moved meanwhile.
  document.addEventListener('visibilitychange', () => {
    if (document.visibilityState !== 'hidden' && view === 'live') drawChart();
  });
  watchDensity();
}

// A window moved to a screen of another pixel density gets its buffers redrawn for it.
function watchDensity() {
  if (!window.matchMedia) return;
  window.matchMedia(`(resolution: ${window.devicePixelRatio || 1}dppx)`).addEventListener('change', () => {
    animateAll();
    drawChart();
    watchDensity();
  }, { once: true });
}
