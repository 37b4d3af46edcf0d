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

class Gauge {
  constructor(el) {
    this.el = el;
    this.canvas = el.querySelector('canvas');
    this.num = el.querySelector('.gnum');
    this.target = 0;
    this.shown = 0;
    this.parts = [];
    const loop = () => {
      if (!this.el.isConnected) return;
      requestAnimationFrame(loop);
      this.frame();
    };
    requestAnimationFrame(loop);
  }

  set(v) {
    this.target = Math.max(0, num(v));
  }

  frame() {
    if (!rendered(this.el)) return;
    this.shown += (this.target - this.shown) * 0.08;
    const f = frac(this.shown);
    const W = this.canvas.clientWidth;
    const ctx = fitCanvas(this.canvas, W, W);
    const c = W / 2;
    const R = W * 0.5 / 1.36 * 0.86;
    const lw = Math.max(6, W * 0.022);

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
      ctx.fillStyle = i / 9 <= f + 0.001 ? 'rgba(212,181,254,.9)' : 'rgba(255,255,255,.28)';
      ctx.fillText(m === 1000 ? '1 G' : String(m), c + Math.cos(a) * rl, c + Math.sin(a) * rl);
    });

    const end = ARC0 + ARC * f;
    const glow = Math.min(1, 1.15 * f);
    if (f > 0.002) {
      ctx.save();
      const g = ctx.createLinearGradient(c - R, c + R, c + R, c - R);
      g.addColorStop(0, '#6E3FD0');
      g.addColorStop(0.55, '#B48AF7');
      g.addColorStop(1, '#F1E6FF');
      ctx.strokeStyle = g;
      ctx.shadowColor = 'rgba(180,138,247,1)';
      ctx.shadowBlur = 8 + 46 * glow;
      ctx.beginPath();
      ctx.arc(c, c, R, ARC0, end);
      ctx.stroke();
      ctx.restore();

      ctx.save();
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

      if (!REDUCE) this.spawn(f, end, c, R);
    }
    this.drawParticles(ctx);

    this.el.style.setProperty('--gl', glow.toFixed(3));
    this.num.textContent = fmt(this.shown < 0.05 ? 0 : this.shown);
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

  drawParticles(ctx) {
    if (!this.parts.length) return;
    ctx.save();
    ctx.globalCompositeOperation = 'lighter';
    ctx.shadowColor = '#B48AF7';
    ctx.shadowBlur = 8;
    for (let i = this.parts.length - 1; i >= 0; i--) {
      const p = this.parts[i];
      p.x += p.vx;
      p.y += p.vy;
      p.vx *= 0.985;
      p.vy *= 0.985;
      p.l -= p.d;
      if (p.l <= 0) {
        this.parts.splice(i, 1);
        continue;
      }
      ctx.globalAlpha = 0.85 * p.l;
      ctx.fillStyle = p.r > 1.6 ? '#D4B5FE' : '#B48AF7';
      ctx.beginPath();
      ctx.arc(p.x, p.y, p.r * p.l + 0.3, 0, 2 * PI);
      ctx.fill();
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

function drawChart() {
  const cv = $('chart');
  const W = cv.clientWidth;
  if (!W) return;
  const H = cv.clientHeight;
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
// 36 px above and below it (style sheet); it never takes clicks.
const MAGIC = new WeakSet();

function magic(btn) {
  if (!btn || MAGIC.has(btn)) return;
  MAGIC.add(btn);
  const cv = document.createElement('canvas');
  cv.className = 'magic';
  cv.setAttribute('aria-hidden', 'true');
  btn.insertBefore(cv, btn.firstChild);
  const sparks = [];
  if (REDUCE) return;
  btn.addEventListener('click', () => {
    const W = cv.clientWidth;
    const H = cv.clientHeight;
    for (let k = 0; k < 40; k++) {
      const a = Math.random() * 2 * PI;
      const sp = 1.5 + 3.5 * Math.random();
      sparks.push({
        x: W / 2, y: H / 2, vx: Math.cos(a) * sp, vy: Math.sin(a) * sp - 1,
        l: 1, d: 0.018 + 0.02 * Math.random(), r: 1 + 1.8 * Math.random(),
      });
    }
  });
  const loop = () => {
    if (!cv.isConnected) return;
    requestAnimationFrame(loop);
    if (!rendered(cv)) return;
    const W = cv.clientWidth;
    const H = cv.clientHeight;
    const ctx = fitCanvas(cv, W, H);
    ctx.clearRect(0, 0, W, H);
    if (sparks.length < MAX_SPARKS && Math.random() < 0.3) {
      sparks.push({
        x: 28 + Math.random() * Math.max(1, W - 56), y: H - 36,
        vx: (Math.random() - 0.5) * 0.25, vy: -0.25 - 0.55 * Math.random(),
        l: 1, d: 0.006 + 0.01 * Math.random(), r: 0.6 + 1.2 * Math.random(),
      });
    }
    ctx.save();
    ctx.shadowColor = '#B48AF7';
    ctx.shadowBlur = 6;
    for (let i = sparks.length - 1; i >= 0; i--) {
      const s = sparks[i];
      s.x += s.vx;
      s.y += s.vy;
      if (s.r > 1.5) s.vy += 0.03;
      s.l -= s.d;
      if (s.l <= 0) {
        sparks.splice(i, 1);
        continue;
      }
      ctx.globalAlpha = 0.9 * s.l;
      ctx.fillStyle = Math.random() < 0.5 ? '#D4B5FE' : '#B48AF7';
      ctx.beginPath();
      ctx.arc(s.x, s.y, s.r, 0, 2 * PI);
      ctx.fill();
    }
    ctx.restore();
  };
  requestAnimationFrame(loop);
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
  G.live = new Gauge($('gLive'));
  if ($('gTest')) G.test = new Gauge($('gTest'));
  const logo = $('logo');
  logo.addEventListener('pointerenter', () => spinLogo(true));
  logo.addEventListener('pointerleave', () => spinLogo(false));
  window.addEventListener('resize', drawChart);
}
