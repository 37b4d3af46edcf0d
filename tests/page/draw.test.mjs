// Drawing: buffers and pixel density, particles and sparks with and without reduced motion,
// the chart's scale, hidden gauges, and canvases that never take clicks; canvases and frames
// only while something moves, and the cheap drawing against the plain one.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { useBrowser, openPage, state, stats, link, result, M, ROOT } from './harness.mjs';

const B = useBrowser();

// Alpha summed over the gauge canvas beyond a radius of 250 layout px from its centre: well
// outside the arc, its glow and the head, where only particles fly.
function outsideArc(p) {
  return p.page.evaluate(() => {
    const cv = document.querySelector('#gLive canvas');
    const k = cv.width / cv.clientWidth;
    const { data } = cv.getContext('2d').getImageData(0, 0, cv.width, cv.height);
    const c = cv.width / 2;
    let sum = 0;
    for (let y = 0; y < cv.height; y++) {
      for (let x = 0; x < cv.width; x++) {
        if (Math.hypot(x - c, y - c) > 250 * k) sum += data[(y * cv.width + x) * 4 + 3];
      }
    }
    return sum;
  });
}

function canvasAlpha(p, sel) {
  return p.page.evaluate((s) => {
    const cv = document.querySelector(s);
    const { data } = cv.getContext('2d').getImageData(0, 0, cv.width, cv.height);
    let sum = 0;
    for (let i = 3; i < data.length; i += 4) sum += data[i];
    return sum;
  }, sel);
}

for (const reduce of [false, true]) {
  test(`reduced motion ${reduce ? 'preferred' : 'not preferred'}: particles, sparks, animations`, async (t) => {
    const p = await openPage(t, B.browser, { clock: 'paused', reducedMotion: reduce ? 'reduce' : 'no-preference' });
    await p.feed(state({ lasttest: result({ down: 900 }) }));
    await p.page.clock.runFor(3000);
    const outside = await outsideArc(p);
    const sparks = await canvasAlpha(p, '#bBtn > canvas');
    if (reduce) {
      assert.equal(outside, 0, 'no particles');
      assert.equal(sparks, 0, 'no sparks');
    } else {
      assert.ok(outside > 0, 'particles fly beyond the arc');
      assert.ok(sparks > 0, 'ambient sparks');
    }
    assert.equal(await p.text('#gNum'), '900', 'the arc still glides to its value');
    await p.feed(state({ drasso: true }), stats([link('a', 'LAN', { state: 'bonded' })], { mode: 'bonded' }));
    const css = await p.page.evaluate(() => ({
      lamp: getComputedStyle(document.getElementById('bLamp')).animationName,
      toast: getComputedStyle(document.getElementById('toast')).transitionDuration,
      bar: getComputedStyle(document.querySelector('#links .lbar i')).transitionDuration,
    }));
    assert.deepEqual(css, reduce ? { lamp: 'none', toast: '0s', bar: '0s' } : { lamp: 'lamp', toast: '0.3s, 0.3s', bar: '0.6s' });
  });
}

test('buffers are the layout size times the pixel density, at most 2', async (t) => {
  for (const dpr of [1, 1.5, 2, 3]) {
    const p = await openPage(t, B.browser, { dpr, clock: 'paused' });
    await p.feed(stats([link('a', 'LAN', { down: 5 * M })]));
    await p.page.clock.runFor(100);
    const got = await p.page.evaluate(() => ['#gLive canvas', '#chart', '#bBtn > canvas'].map((s) => {
      const cv = document.querySelector(s);
      return [cv.width, cv.height, cv.clientWidth, cv.clientHeight];
    }));
    const k = Math.min(2, dpr);
    for (const [w, h, cw, ch] of got) {
      assert.ok(cw > 0 && ch > 0);
      assert.deepEqual([w, h], [Math.round(cw * k), Math.round(ch * k)], `dpr ${dpr}`);
    }
  }
});

test('chart scale: 11,5 Mbit/s without samples, 115 % of the largest sample', async (t) => {
  const p = await openPage(t, B.browser, {
    clock: 'paused',
    initScript: () => {
      window.__chart = [];
      const fill = CanvasRenderingContext2D.prototype.fillText;
      CanvasRenderingContext2D.prototype.fillText = function (s, ...rest) {
        if (this.canvas.id === 'chart') window.__chart.push(s);
        return fill.call(this, s, ...rest);
      };
    },
  });
  const last = () => p.page.evaluate(() => window.__chart.at(-1));
  await p.page.evaluate(() => window.dispatchEvent(new Event('resize')));
  assert.equal(await last(), '11,5 Mbit/s');
  await p.feed(stats([link('a', 'LAN', { down: 9 * M, up: 2 * M })]));
  assert.equal(await last(), '11,5 Mbit/s');
  await p.feed(stats([link('a', 'LAN', { down: 200 * M, up: 20 * M })]));
  assert.equal(await last(), '230 Mbit/s');
  await p.feed(stats([link('a', 'LAN', { down: 1 * M, up: 300 * M })]));
  assert.equal(await last(), '345 Mbit/s', 'uploads count too');
  // Not drawn while the view is hidden; drawn again on coming back.
  const n = await p.page.evaluate(() => window.__chart.length);
  await p.page.evaluate(() => window.VD_go('test'));
  await p.feed(stats([link('a', 'LAN', { down: 1 * M })]));
  assert.equal(await p.page.evaluate(() => window.__chart.length), n);
  await p.page.evaluate(() => window.VD_go('live'));
  await p.page.clock.runFor(50);
  assert.equal(await p.page.evaluate(() => window.__chart.length), n + 1);
});

test('only 60 chart samples are kept', async (t) => {
  const p = await openPage(t, B.browser, {
    initScript: () => {
      window.__lines = 0;
      const lineTo = CanvasRenderingContext2D.prototype.lineTo;
      CanvasRenderingContext2D.prototype.lineTo = function (...a) {
        if (this.canvas.id === 'chart') window.__lines++;
        return lineTo.apply(this, a);
      };
    },
  });
  for (let i = 0; i < 64; i++) await p.feed(stats([link('a', 'LAN', { down: (i + 1) * M, up: M })]));
  await p.page.evaluate(() => { window.__lines = 0; });
  await p.feed(stats([link('a', 'LAN', { down: 65 * M, up: M })]));
  // The 65th sample's draw: three grid lines, 59 segments of upload, 59 + 2 of the download
  // area, 59 of its line.
  assert.equal(await p.page.evaluate(() => window.__lines), 3 + 59 + 61 + 59);
});

test('a hidden gauge stands still and resumes where it stopped', async (t) => {
  const p = await openPage(t, B.browser, { clock: 'paused' });
  await p.page.evaluate(() => window.VD_go('test'));
  await p.feed(state({ lasttest: result({ down: 500 }) }));
  await p.page.clock.runFor(2000);
  assert.equal(await p.text('#gNum'), '0,0');
  await p.page.evaluate(() => window.VD_go('live'));
  await p.page.clock.runFor(16 * 10);
  const v = Number((await p.text('#gNum')).replace('.', '').replace(',', '.'));
  assert.ok(v > 100 && v < 400, `first frames after coming back: ${v}`);
});

test('canvases never take clicks; sparks sit first in the button and go with its grey form', async (t) => {
  const p = await openPage(t, B.browser);
  const hits = await p.page.evaluate(() => ['reTest', 'tDown', 'pmode', 'bBtnT', 'nDown'].map((id) => {
    const r = document.getElementById(id).getBoundingClientRect();
    const el = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
    return document.getElementById(id).contains(el) || el.contains(document.getElementById(id));
  }));
  assert.deepEqual(hits, [true, true, true, true, true]);
  const cv = () => p.page.evaluate(() => {
    const c = document.getElementById('bBtn').firstElementChild;
    const s = getComputedStyle(c);
    return [c.tagName, s.pointerEvents, s.display];
  });
  assert.deepEqual(await cv(), ['CANVAS', 'none', 'block']);
  assert.equal(await p.page.evaluate(() => getComputedStyle(document.querySelector('#gLive canvas')).pointerEvents), 'none');
  await p.feed(state({ drasso: true }));
  assert.deepEqual(await cv(), ['CANVAS', 'none', 'none']);
});

test('the logo turns once per hover and back on leaving; VD_spin does the same', async (t) => {
  const p = await openPage(t, B.browser);
  const cls = () => p.page.evaluate(() => document.getElementById('logo').className);
  await p.page.hover('#logo');
  assert.equal(await cls(), 'logo logo-spin');
  await p.page.mouse.move(600, 400);
  assert.equal(await cls(), 'logo logo-unspin');
  await p.page.evaluate(() => window.VD_spin(1));
  await p.page.evaluate(() => window.VD_spin(true));
  assert.equal(await cls(), 'logo logo-spin');
  await p.page.evaluate(() => window.VD_spin(0));
  assert.equal(await cls(), 'logo logo-unspin');
  await p.page.evaluate(() => window.VD_spin(false));
  assert.equal(await cls(), 'logo logo-unspin', 'leaving without a turn does nothing');
  const rect = await p.page.evaluate(() => window.VD_logoRect());
  assert.equal(rect.length, 4);
  assert.equal(rect[3], 14, 'the word mark is 14 px high');
});

// Counts, per canvas, the drawing calls made on it, and the animation frames asked for.
const COUNT_DRAWING = () => {
  window.__ops = {};
  window.__frames = 0;
  const name = (cv) => (cv.closest('#gLive') ? 'gLive' : cv.closest('#gTest') ? 'gTest'
    : cv.id || (cv.classList.contains('magic') ? 'magic' : 'other'));
  const P = CanvasRenderingContext2D.prototype;
  for (const m of ['clearRect', 'drawImage', 'fill', 'stroke', 'fillText']) {
    const orig = P[m];
    P[m] = function (...a) {
      if (this.canvas.isConnected) {
        const k = name(this.canvas);
        window.__ops[k] = (window.__ops[k] || 0) + 1;
      }
      return orig.apply(this, a);
    };
  }
};
// Called after the clock is in place, so the page's frames go through it.
const countFrames = (p) => p.page.evaluate(() => {
  const raf = window.requestAnimationFrame;
  window.requestAnimationFrame = (cb) => {
    window.__frames++;
    return raf(cb);
  };
});
const ops = (p) => p.page.evaluate(() => window.__ops);
const frames = (p) => p.page.evaluate(() => window.__frames);
const resetCounts = (p) => p.page.evaluate(() => {
  window.__ops = {};
  window.__frames = 0;
});

test('at rest nothing is drawn and no frame is asked for; a new value starts both again', async (t) => {
  const p = await openPage(t, B.browser, { clock: 'paused', reducedMotion: 'reduce', initScript: COUNT_DRAWING });
  await countFrames(p);
  await p.page.clock.runFor(500);
  await resetCounts(p);
  await p.page.clock.runFor(2000);
  assert.deepEqual([await ops(p), await frames(p)], [{}, 0], 'the gauge at 0 with nothing flying');

  await p.feed(state({ lasttest: result({ down: 500 }) }));
  await p.page.clock.runFor(160);
  assert.ok((await ops(p)).gLive > 0, 'drawn again');
  assert.ok((await frames(p)) >= 9, 'a frame after each frame');
  await p.page.clock.runFor(8000);
  assert.equal(await p.text('#gNum'), '500');
  await resetCounts(p);
  await p.page.clock.runFor(2000);
  assert.deepEqual([await ops(p), await frames(p)], [{}, 0], 'at rest on its value');
});

test('particles stream while a value is shown; back at 0 the last ones fade and the gauge rests', async (t) => {
  const p = await openPage(t, B.browser, { clock: 'paused', initScript: COUNT_DRAWING });
  await p.feed(state({ drasso: true, lasttest: result({ down: 300 }) }));
  await p.page.clock.runFor(1000);
  await resetCounts(p);
  await p.page.clock.runFor(1000);
  const streaming = await ops(p);
  assert.ok(streaming.gLive > 60 * 10, `every frame, with particles: ${streaming.gLive}`);
  assert.equal(streaming.magic, undefined, 'the grey Drasso button has no sparks to draw');
  // A failed test puts nothing new on the gauge; a result of 0 does.
  await p.feed(state({ drasso: true, lasttest: result({ down: 0, up: 0 }) }));
  await p.page.clock.runFor(8000);
  assert.equal(await outsideArc(p), 0, 'the last particles are gone');
  await resetCounts(p);
  await p.page.clock.runFor(2000);
  assert.equal((await ops(p)).gLive, undefined);
});

test('a hidden page draws nothing and asks for no frame; shown again it draws what came meanwhile', async (t) => {
  const p = await openPage(t, B.browser, {
    clock: 'paused',
    initScript: () => {
      window.__vis = 'visible';
      Object.defineProperty(document, 'visibilityState', { get: () => window.__vis, configurable: true });
      Object.defineProperty(document, 'hidden', { get: () => window.__vis === 'hidden', configurable: true });
    },
  });
  await p.page.addInitScript(COUNT_DRAWING);
  await p.page.reload();
  await countFrames(p);
  const show = (v) => p.page.evaluate((x) => {
    window.__vis = x;
    document.dispatchEvent(new Event('visibilitychange'));
  }, v);
  await p.feed(state({ lasttest: result({ down: 400 }) }));
  await p.page.clock.runFor(300);
  await show('hidden');
  await p.page.clock.runFor(100);
  const before = await p.text('#gNum');
  await resetCounts(p);
  await p.feed(stats([link('a', 'LAN', { down: 50 * M })]), stats([link('a', 'LAN', { down: 60 * M })]));
  await p.page.clock.runFor(3000);
  assert.deepEqual([await ops(p), await frames(p)], [{}, 0], 'neither the gauge, the sparks nor the chart');
  assert.equal(await p.text('#gNum'), before, 'the gauge stands where it was');
  await show('visible');
  assert.ok((await ops(p)).chart > 0, 'the chart at once, with the samples that came');
  await p.page.clock.runFor(160);
  const now = await ops(p);
  assert.ok(now.gLive > 0 && now.magic > 0, 'the gauge and the sparks in the next frames');
  assert.notEqual(await p.text('#gNum'), before, 'and the gauge glides on');
});

test('sparks stop with the grey button and come back with the lilac one', async (t) => {
  const p = await openPage(t, B.browser, { clock: 'paused', initScript: COUNT_DRAWING });
  // The spark canvas learns that it is shown or hidden from the browser's resize watch, which
  // tells between frames; so the steps below wait, frame by frame, until the drawing follows.
  const settle = async (want) => {
    for (let i = 0; i < 500; i++) {
      await resetCounts(p);
      await p.page.clock.runFor(100);
      if (((await ops(p)).magic > 0) === want) return true;
    }
    return false;
  };
  assert.ok(await settle(true), 'sparks behind the lilac button');
  await p.feed(state({ drasso: true }));
  assert.ok(await settle(false), 'none behind the grey one');
  await resetCounts(p);
  await p.page.clock.runFor(2000);
  assert.equal((await ops(p)).magic, undefined);
  await p.feed(state({ drasso: false }));
  assert.ok(await settle(true), 'back with the lilac button');
});

test('the chart is drawn again only for new samples or a new size', async (t) => {
  const p = await openPage(t, B.browser, { clock: 'paused', initScript: COUNT_DRAWING });
  const chart = async () => (await ops(p)).chart || 0;
  await p.feed(stats([link('a', 'LAN', { down: 5 * M })]));
  await resetCounts(p);
  await p.page.evaluate(() => window.dispatchEvent(new Event('resize')));
  await p.page.evaluate(() => window.VD_go('test'));
  await p.page.evaluate(() => window.VD_go('live'));
  await p.page.clock.runFor(50);
  assert.equal(await chart(), 0, 'nothing new to show');
  await p.page.setViewportSize({ width: 1100, height: 800 });
  await p.page.evaluate(() => window.dispatchEvent(new Event('resize')));
  assert.ok(await chart() > 0, 'a new width');
  await resetCounts(p);
  await p.feed(stats([link('a', 'LAN', { down: 5 * M })]));
  assert.ok(await chart() > 0, 'a new sample, even one like the last');
});

// The drawing as the rules give it, with a shadow on every shape, against the page's own.
const GAUGE_JS = ['format.js', 'gauge.js'].map((f) => readFileSync(join(ROOT, 'shell', 'page', 'js', f), 'utf8')).join('\n');

async function drawingPage(t, dpr) {
  const context = await B.browser.newContext({ deviceScaleFactor: dpr });
  t.after(() => context.close());
  const page = await context.newPage();
  await page.setContent('<body style="margin:0;background:#222224"></body>');
  // The page's drawing code on its own, with frames run by hand and no particles.
  await page.addScriptTag({
    content: `var REDUCE = true; var __q = []; window.requestAnimationFrame = (cb) => __q.push(cb);
      window.__frame = (n) => { for (let i = 0; i < n; i++) { const q = __q; __q = []; q.forEach((cb) => cb(0)); } };
      ${GAUGE_JS}
      window.__draw = { Gauge, discGlow, disc, frac, MARKS };`,
  });
  return page;
}

// Differences of two canvases composited over the card colour: the largest in levels of 255,
// and the light above the card of b against a.
const COMPARE = `(a, b) => {
  const A = a.getContext('2d').getImageData(0, 0, a.width, a.height).data;
  const Bd = b.getContext('2d').getImageData(0, 0, b.width, b.height).data;
  const bg = [34, 34, 36];
  let max = 0; let la = 0; let lb = 0;
  for (let i = 0; i < A.length; i += 4) {
    for (let c = 0; c < 3; c++) {
      const x = bg[c] + (A[i + c] - bg[c]) * A[i + 3] / 255;
      const y = bg[c] + (Bd[i + c] - bg[c]) * Bd[i + 3] / 255;
      max = Math.max(max, Math.abs(x - y));
      la += x - bg[c];
      lb += y - bg[c];
    }
  }
  return { max, light: lb / la, la, lb };
}`;

for (const dpr of [1, 2]) {
  test(`particles and sparks as images look as with a shadow each (pixel density ${dpr})`, async (t) => {
    const page = await drawingPage(t, dpr);
    const cases = [
      // mode, blur, radius, opacity: gauge particles add up, sparks cover
      ['lighter', 8, 0.35, 0.85], ['lighter', 8, 1.2, 0.85], ['lighter', 8, 1.2, 0.3],
      ['lighter', 8, 2.9, 0.6], ['lighter', 8, 3.7, 0.85],
      ['source-over', 6, 0.6, 0.9], ['source-over', 6, 1.7, 0.5], ['source-over', 6, 2.8, 0.9],
    ];
    const got = await page.evaluate(([cases, k, compare]) => {
      const cmp = eval(compare);
      return cases.map(([mode, blur, r, alpha]) => {
        const make = () => {
          const cv = document.createElement('canvas');
          cv.width = 60 * k;
          cv.height = 60 * k;
          const ctx = cv.getContext('2d');
          ctx.setTransform(k, 0, 0, k, 0, 0);
          ctx.globalCompositeOperation = mode;
          ctx.fillStyle = '#D4B5FE';
          return [cv, ctx];
        };
        const [a, ax] = make();
        ax.shadowColor = '#B48AF7';
        ax.shadowBlur = blur;
        ax.globalAlpha = alpha;
        ax.beginPath();
        ax.arc(30.37, 29.71, r, 0, 2 * Math.PI);
        ax.fill();
        const [b, bx] = make();
        __draw.discGlow(bx, 30.37, 29.71, r, alpha, blur, k);
        __draw.disc(bx, 30.37, 29.71, r, alpha, k);
        return cmp(a, b);
      });
    }, [cases, dpr, COMPARE]);
    got.forEach((g, i) => {
      assert.ok(g.max <= 14, `${cases[i]}: ${g.max} levels apart`);
      // Faint ones differ in how their last level rounds, which makes up much of their light.
      if (g.la > 10000) assert.ok(Math.abs(g.light - 1) < 0.1, `${cases[i]}: light ${g.light.toFixed(3)} of the plain one`);
    });
  });

  test(`the gauge drawn from its layers looks as drawn whole each frame (pixel density ${dpr})`, async (t) => {
    const page = await drawingPage(t, dpr);
    const values = [0, 3, 20, 180, 640, 1000];
    const got = await page.evaluate(([values, k, compare]) => {
      const cmp = eval(compare);
      const { Gauge, frac, MARKS } = __draw;
      const el = document.createElement('div');
      el.innerHTML = '<canvas style="display:block;width:517px;height:517px"></canvas><div class="gnum"></div>';
      document.body.append(el);
      const g = new Gauge(el);
      return values.map((v) => {
        g.set(v);
        __frame(600);
        // The plain drawing, straight from the rules.
        const W = 517;
        const ref = document.createElement('canvas');
        ref.width = W * k;
        ref.height = W * k;
        const ctx = ref.getContext('2d');
        ctx.setTransform(k, 0, 0, k, 0, 0);
        const f = frac(v);
        const c = W / 2;
        const R = W * 0.5 / 1.36 * 0.86;
        const lw = Math.max(6, W * 0.022);
        ctx.lineCap = 'round';
        ctx.lineWidth = lw;
        ctx.strokeStyle = 'rgba(255,255,255,.07)';
        ctx.beginPath();
        ctx.arc(c, c, R, 0.75 * Math.PI, 2.25 * Math.PI);
        ctx.stroke();
        ctx.font = `600 ${Math.max(9, W * 0.022)}px -apple-system, BlinkMacSystemFont, "SF Pro Text", "Helvetica Neue", Arial, sans-serif`;
        ctx.textAlign = 'center';
        ctx.textBaseline = 'middle';
        MARKS.forEach((m, i) => {
          const a = 0.75 * Math.PI + 1.5 * Math.PI * i / 9;
          ctx.fillStyle = i / 9 <= f + 0.001 ? 'rgba(212,181,254,.9)' : 'rgba(255,255,255,.28)';
          ctx.fillText(m === 1000 ? '1 G' : String(m), c + Math.cos(a) * (R - 2.6 * lw), c + Math.sin(a) * (R - 2.6 * lw));
        });
        const end = 0.75 * Math.PI + 1.5 * Math.PI * f;
        const glow = Math.min(1, 1.15 * f);
        if (f > 0.002) {
          ctx.save();
          const gr = ctx.createLinearGradient(c - R, c + R, c + R, c - R);
          gr.addColorStop(0, '#6E3FD0');
          gr.addColorStop(0.55, '#B48AF7');
          gr.addColorStop(1, '#F1E6FF');
          ctx.strokeStyle = gr;
          ctx.shadowColor = 'rgba(180,138,247,1)';
          ctx.shadowBlur = 8 + 46 * glow;
          ctx.beginPath();
          ctx.arc(c, c, R, 0.75 * Math.PI, end);
          ctx.stroke();
          ctx.restore();
          ctx.strokeStyle = `rgba(255,255,255,${0.35 + 0.5 * glow})`;
          ctx.lineWidth = 0.35 * lw;
          ctx.beginPath();
          ctx.arc(c, c, R, Math.max(0.75 * Math.PI, end - 0.35), end);
          ctx.stroke();
          const hx = c + Math.cos(end) * R;
          const hy = c + Math.sin(end) * R;
          const hr = lw * (2 + 4 * glow);
          const hg = ctx.createRadialGradient(hx, hy, 0, hx, hy, hr);
          hg.addColorStop(0, 'rgba(255,255,255,.95)');
          hg.addColorStop(0.3, 'rgba(212,181,254,.7)');
          hg.addColorStop(1, 'rgba(143,91,234,0)');
          ctx.fillStyle = hg;
          ctx.beginPath();
          ctx.arc(hx, hy, hr, 0, 2 * Math.PI);
          ctx.fill();
        }
        return { ...cmp(ref, g.cv), num: el.querySelector('.gnum').textContent };
      });
    }, [values, dpr, COMPARE]);
    got.forEach((g, i) => {
      assert.ok(g.max <= 24, `${values[i]} Mbit/s: ${g.max} levels apart`);
      assert.ok(Math.abs(g.light - 1) < 0.03, `${values[i]} Mbit/s: light ${g.light.toFixed(4)} of the plain one`);
    });
    assert.deepEqual(got.map((g) => g.num), ['0,0', '3,0', '20,0', '180', '640', '1.000']);
  });
}

// A gauge at rest draws nothing, so each thing that changes what it shows must bring it back
// into the loop: it draws, shows the change, and rests again afterwards. Reduced motion, so
// no particle or spark keeps the loop running.
const AT_REST = [
  ['the window narrower', 'gLive', async (p) => {
    await p.page.setViewportSize({ width: 1000, height: 800 });
  }],
  ['a phase of the Tempo-Test', 'gTest', async (p) => {
    await p.page.evaluate(() => window.VD_go('test'));
    await p.feed({ ev: 'speed', phase: 'start' }, { ev: 'speed', phase: 'down', mbps: 640 });
  }],
  ['the Live view shown after a test ran while it was hidden', 'gLive', async (p) => {
    await p.page.evaluate(() => window.VD_go('test'));
    await p.feed({ ev: 'speed', phase: 'start' }, { ev: 'speed', phase: 'down', mbps: 640 },
      { ev: 'speed', phase: 'done', ...result({ down: 700 }) });
    await p.page.clock.runFor(8000);
    assert.equal((await ops(p)).gLive, undefined, 'not drawn while its view is hidden');
    await p.page.evaluate(() => window.VD_go('live'));
  }],
];

test('a gauge at rest draws again when what it shows changes, and rests again after', async (t) => {
  for (const [what, id, change] of AT_REST) {
    const p = await openPage(t, B.browser, { clock: 'paused', reducedMotion: 'reduce', initScript: COUNT_DRAWING });
    await countFrames(p);
    await p.feed(state({ lasttest: result({ down: 300 }) }));
    await p.page.clock.runFor(8000);
    // The buffer and the layout size of the gauge's canvas, and the light on it.
    const look = () => p.page.evaluate((sel) => {
      const cv = document.querySelector(sel);
      const { data } = cv.getContext('2d').getImageData(0, 0, cv.width, cv.height);
      let light = 0;
      for (let i = 3; i < data.length; i += 4) light += data[i];
      return { buffer: cv.width, layout: cv.clientWidth, k: Math.min(2, devicePixelRatio), light };
    }, `#${id} canvas`);
    const was = await look();
    await resetCounts(p);
    await change(p);
    // The resize watch tells between frames; step on until the gauge has drawn.
    for (let i = 0; i < 100 && !(await ops(p))[id]; i++) await p.page.clock.runFor(16);
    assert.ok((await ops(p))[id] > 0, `${what}: drawn again`);
    await p.page.clock.runFor(8000);
    const now = await look();
    assert.equal(now.buffer, Math.round(now.layout * now.k), `${what}: the buffer fits the canvas`);
    assert.ok(now.light > 0, `${what}: the gauge is on the canvas`);
    assert.notDeepEqual(now, was, `${what}: it shows the change`);
    await resetCounts(p);
    await p.page.clock.runFor(2000);
    assert.deepEqual([await ops(p), await frames(p)], [{}, 0], `${what}: at rest again`);
    await p.context.close();
  }
});

// Ambient motion (particles about a resting gauge, sparks behind a button) stands still while
// the window has no focus and under reduced motion; a new value still glides and rests after.
const AMBIENT_STILL = [
  ['the window without the focus', {}, (p) => p.page.evaluate(() => window.dispatchEvent(new Event('blur')))],
  ['reduced motion', { reducedMotion: 'reduce' }, async () => {}],
];

test('ambient motion stands still without the focus and under reduced motion; values still move', async (t) => {
  for (const [what, opts, away] of AMBIENT_STILL) {
    const p = await openPage(t, B.browser, { clock: 'paused', initScript: COUNT_DRAWING, ...opts });
    await countFrames(p);
    await p.feed(state({ lasttest: result({ down: 300 }) }));
    await p.page.clock.runFor(8000);
    await away(p);
    await p.page.clock.runFor(100);
    await resetCounts(p);
    await p.page.clock.runFor(2000);
    assert.deepEqual([await ops(p), await frames(p)], [{}, 0], `${what}: nothing drawn`);
    await p.feed(state({ lasttest: result({ down: 600 }) }));
    await p.page.clock.runFor(160);
    assert.ok((await ops(p)).gLive > 0 && (await frames(p)) >= 9, `${what}: a new value glides on every frame`);
    await p.page.clock.runFor(8000);
    assert.equal(await p.text('#gNum'), '600');
    await resetCounts(p);
    await p.page.clock.runFor(2000);
    assert.deepEqual([await ops(p), await frames(p)], [{}, 0], `${what}: and rests on it`);
    if (!opts.reducedMotion) {
      await p.page.evaluate(() => window.dispatchEvent(new Event('focus')));
      await p.page.clock.runFor(20);
      const back = await ops(p);
      assert.ok(back.gLive > 0 && back.magic > 0, 'the focus back draws both at once');
    }
    await p.context.close();
  }
});

test('drawn on the CPU, ambient motion is drawn 10 times a second, a gliding value on every frame, nothing beneath a dialog', async (t) => {
  const p = await openPage(t, B.browser, {
    clock: 'paused',
    initScript: () => {
      window.VD_accelerated = false;
      window.__clears = {};
      const clear = CanvasRenderingContext2D.prototype.clearRect;
      CanvasRenderingContext2D.prototype.clearRect = function (...a) {
        if (this.canvas.isConnected) {
          const k = this.canvas.closest('#gLive') ? 'gLive' : this.canvas.closest('.ov') ? 'dialog' :
            this.canvas.classList.contains('magic') ? 'magic' : 'other';
          window.__clears[k] = (window.__clears[k] || 0) + 1;
        }
        return clear.apply(this, a);
      };
    },
  });
  const clears = async (ms) => {
    await p.page.evaluate(() => { window.__clears = {}; });
    await p.page.clock.runFor(ms);
    return p.page.evaluate(() => window.__clears);
  };
  await p.feed(state({ lasttest: result({ down: 300 }) }));
  const gliding = await clears(500);
  assert.ok(gliding.gLive >= 25, `the glide on every frame: ${gliding.gLive} in 0.5 s`);
  assert.ok(gliding.magic >= 4 && gliding.magic <= 6, `sparks 10 a second meanwhile: ${gliding.magic} in 0.5 s`);
  await p.page.clock.runFor(8000);
  const resting = await clears(2000);
  for (const k of ['gLive', 'magic']) assert.ok(resting[k] >= 18 && resting[k] <= 21, `${k} at rest: ${resting[k]} in 2 s`);
  // The lit lamp's pulse goes with the same clock: paused by the style sheet, set by the page.
  await p.feed(state({ drasso: true }), stats([link('a', 'LAN', { state: 'bonded' })], { mode: 'bonded' }));
  const lamp = () => p.page.evaluate(() => {
    const a = document.getElementById('bLamp').getAnimations()[0];
    return [a.playState, a.currentTime];
  });
  await p.page.clock.runFor(300);
  const [state1, t1] = await lamp();
  await p.page.clock.runFor(300);
  const [, t2] = await lamp();
  assert.equal(state1, 'paused');
  assert.notEqual(t1, t2, 'the pulse moves on');
  // Beneath an open dialog the view stands; the dialog's own button has its sparks.
  await p.feed({ ev: 'diag', ifaces: [] });
  await p.page.clock.runFor(300);
  const veiled = await clears(2000);
  assert.ok(!veiled.gLive && !veiled.magic && veiled.dialog >= 18 && veiled.dialog <= 21, JSON.stringify(veiled));
  await p.page.click('.ov [data-k=ok]');
  const open = await clears(1000);
  assert.ok(open.gLive >= 9, `the dialog closed, the view moves again: ${JSON.stringify(open)}`);
});
