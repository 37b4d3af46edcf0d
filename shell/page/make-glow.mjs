// Prints the background glow of style.css as gradients that already hold their blur:
//
//   node shell/page/make-glow.mjs
//
// Each glow is a circle (70vmax at the top right, 55vmax at the bottom left) filled with a
// radial gradient to its farthest corner and blurred by 40 px. A live blur filter costs its
// work at every repaint beneath it; here the blurred profile is computed once, for a
// 1240×800 window, and written as colour stops in vmax. At other window sizes the stops
// scale with the circles and stay within two levels of 255 of the live blur.
//
// The top bar blurs and saturates (180 %) what lies behind it, which is only the glow on the
// page background: its gradients are the same with saturated colours.
//
// The lit lamp's glow swells from 10 to 16 px and back every 2 s, eased in and out. Drawn in
// 15 steps a second it changes by under half a pixel per step, and the page repaints 15 times
// a second for it instead of in every frame.

const VMAX = 12.4;
const SIGMA = 40;
const GLOWS = [
  // name, colour, alpha at the centre, alpha at 55 %, circle size (vmax), centre (x, y)
  ['bottom left', [110, 72, 180], 0.26, 0.06, 55, '-0.5vmax', 'calc(100vh + 4.5vmax)'],
  ['top right', [133, 103, 171], 0.32, 0.08, 70, 'calc(100vw - 3vmax)', '1vmax'],
];

// Alpha of the unblurred circle at distance r (px): the gradient reaches transparent at the
// box's corner (D / √2), the circle clips it at D / 2.
function circle(r, D, a0, a1) {
  if (r > D / 2) return 0;
  const t = r / (D / Math.SQRT2);
  return t <= 0.55 ? a0 + (a1 - a0) * t / 0.55 : a1 * (1 - (t - 0.55) / 0.45);
}

function blurred(r0, D, a0, a1) {
  const h = 2;
  const L = 4 * SIGMA;
  let s = 0;
  let w = 0;
  for (let dx = -L; dx <= L; dx += h) {
    for (let dy = -L; dy <= L; dy += h) {
      const g = Math.exp(-(dx * dx + dy * dy) / (2 * SIGMA * SIGMA));
      s += g * circle(Math.hypot(r0 + dx, dy), D, a0, a1);
      w += g;
    }
  }
  return s / w;
}

// The fewest stops that keep the profile within tol (Ramer-Douglas-Peucker).
function simplify(pts, tol) {
  const keep = new Set([0, pts.length - 1]);
  const split = (i, j) => {
    let worst = -1;
    let at = -1;
    for (let k = i + 1; k < j; k++) {
      const t = (pts[k][0] - pts[i][0]) / (pts[j][0] - pts[i][0]);
      const e = Math.abs(pts[i][1] + t * (pts[j][1] - pts[i][1]) - pts[k][1]);
      if (e > worst) {
        worst = e;
        at = k;
      }
    }
    if (worst > tol) {
      keep.add(at);
      split(i, at);
      split(at, j);
    }
  };
  split(0, pts.length - 1);
  return [...keep].sort((a, b) => a - b).map((k) => pts[k]);
}

// CSS saturate(s) on an sRGB colour.
function saturate([r, g, b], s) {
  return [
    (0.213 + 0.787 * s) * r + (0.715 - 0.715 * s) * g + (0.072 - 0.072 * s) * b,
    (0.213 - 0.213 * s) * r + (0.715 + 0.285 * s) * g + (0.072 - 0.072 * s) * b,
    (0.213 - 0.213 * s) * r + (0.715 - 0.715 * s) * g + (0.072 + 0.928 * s) * b,
  ].map((v) => Math.round(v));
}

// The colour comes from the custom property `colour` (r,g,b), which the page's background and
// the bar set each to their own.
function gradient(colour, stops, x, y) {
  const end = stops.at(-1)[0];
  const list = stops.map(([v, a], i) => `rgba(var(${colour}),${i === stops.length - 1 ? 0 : +a.toFixed(4)}) ${+v.toFixed(2)}vmax`);
  return `radial-gradient(circle ${+end.toFixed(2)}vmax at ${x} ${y},\n    ${list.join(',\n    ')})`;
}

const profiles = [];
const plain = [];
const bar = [];
GLOWS.forEach(([, rgb, a0, a1, size, x, y], i) => {
  const D = size * VMAX;
  const pts = [];
  for (let r = 0; r <= D / 2 + 3.75 * SIGMA; r += 2) pts.push([r, blurred(r, D, a0, a1)]);
  pts.push([D / 2 + 4 * SIGMA, 0]);
  const stops = simplify(pts, 0.0006).map(([r, a]) => [r / VMAX, a]);
  profiles.push(gradient(`--glow-${i + 1}`, stops, x, y));
  plain.push(`--glow-${i + 1}: ${rgb.join(',')};`);
  bar.push(`--glow-${i + 1}: ${saturate(rgb, 1.8).join(',')};`);
});
console.log(`.glow, .bar {\n  --glow:\n  ${profiles.join(',\n  ')};\n}`);
console.log(`.glow { ${plain.join(' ')} }`);
console.log(`.bar { ${bar.join(' ')} }`);

// cubic-bezier(.42, 0, .58, 1), the ease-in-out of CSS, at time t.
function easeInOut(t) {
  const bez = (u, a, b) => 3 * a * u * (1 - u) * (1 - u) + 3 * b * u * u * (1 - u) + u * u * u;
  let lo = 0;
  let hi = 1;
  for (let i = 0; i < 50; i++) {
    const m = (lo + hi) / 2;
    if (bez(m, 0.42, 0.58) < t) lo = m;
    else hi = m;
  }
  return bez((lo + hi) / 2, 0, 1);
}

const STEPS = 30;
const frames = [];
for (let i = 0; i < STEPS; i++) {
  // Each step holds the value of its middle.
  const p = (i + 0.5) / STEPS;
  const v = p <= 0.5 ? easeInOut(p / 0.5) : 1 - easeInOut((p - 0.5) / 0.5);
  const at = +(i * 100 / STEPS).toFixed(3);
  frames.push(`  ${at}% { box-shadow: 0 0 ${+(10 + 6 * v).toFixed(2)}px rgba(180,138,247,${+(0.9 + 0.1 * v).toFixed(3)}); }`);
}
console.log(`@keyframes lamp {\n${frames.join('\n')}\n}`);
