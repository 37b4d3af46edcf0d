// Drawing: buffers and pixel density, particles and sparks with and without reduced motion,
// the chart's scale, hidden gauges, and canvases that never take clicks.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { useBrowser, openPage, state, stats, link, result, M } from './harness.mjs';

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
  for (let i = 0; i < 65; i++) await p.feed(stats([link('a', 'LAN', { down: (i + 1) * M, up: M })]));
  await p.page.evaluate(() => { window.__lines = 0; window.dispatchEvent(new Event('resize')); });
  // Per draw: three grid lines, 59 segments of upload, 59 + 2 of the download area, 59 of its line.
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
