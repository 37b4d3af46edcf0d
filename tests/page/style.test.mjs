// Layout and type: the frame's fixed sizes, the font scale, the breakpoints, tabular figures.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { useBrowser, openPage, stats, link, M } from './harness.mjs';

const B = useBrowser();

function box(p, sel) {
  return p.page.evaluate((s) => {
    const r = document.querySelector(s).getBoundingClientRect();
    return { x: r.x, y: r.y, w: r.width, h: r.height, shown: r.width > 0 && r.height > 0 };
  }, sel);
}

test('VD_setScale scales every text and no layout size', async (t) => {
  const p = await openPage(t, B.browser);
  await p.feed(stats([link('a', 'LAN', { down: M })]));
  const sizes = ['body', '.pname', '.stat', '.nb', '.navlabel', '.foot', '.ptitle', '.psmall', '.ctitle',
    '.gnum', '.glab', '.tv', '.tu', '#bBtn', '.seg button', '.lvals', '.lsub', '.chip', '#toast'];
  const read = () => p.page.evaluate((ss) => ss.map((s) => parseFloat(getComputedStyle(document.querySelector(s)).fontSize)), sizes);
  const before = await read();
  await p.page.evaluate(() => window.VD_setScale(1.2));
  const after = await read();
  sizes.forEach((s, i) => assert.ok(Math.abs(after[i] - before[i] * 1.2) < 0.01, `${s}: ${before[i]} → ${after[i]}`));
  assert.equal((await box(p, '#bar')).h, 44);
  assert.equal((await box(p, '#nav')).w, 208);
});

test('breakpoints: one column at 980 px and below, no navigation at 720 px and below', async (t) => {
  const cases = [
    [{ width: 1240, height: 800 }, 'side by side', true],
    [{ width: 981, height: 800 }, 'side by side', true],
    [{ width: 975, height: 800 }, 'stacked', true],
    [{ width: 900, height: 620 }, 'stacked', true],
    [{ width: 721, height: 800 }, 'stacked', true],
    [{ width: 700, height: 800 }, 'stacked', false],
  ];
  for (const [viewport, layout, nav] of cases) {
    const p = await openPage(t, B.browser, { viewport });
    const hero = await box(p, '.hero');
    const chart = await box(p, '#chart');
    assert.equal(chart.y > hero.y + hero.h ? 'stacked' : 'side by side', layout, `${viewport.width} px`);
    assert.equal((await box(p, '#nav')).shown, nav, `${viewport.width} px`);
    const page = await p.page.evaluate(() => [document.documentElement.scrollHeight, innerHeight, document.documentElement.scrollWidth, innerWidth]);
    assert.ok(page[0] <= page[1] && page[2] <= page[3], `only the content area scrolls at ${viewport.width} px`);
    await p.context.close();
  }
});

test('numbers use tabular figures in the display face', async (t) => {
  const p = await openPage(t, B.browser);
  await p.feed(stats([link('a', 'LAN', { down: M })]));
  const got = await p.page.evaluate(async () => {
    await document.fonts.ready;
    const probe = (text, cls) => {
      const el = Object.assign(document.createElement('span'), { textContent: text, className: cls });
      el.style.fontSize = '40px';
      el.style.position = 'absolute';
      document.getElementById('gLive').append(el);
      const w = el.getBoundingClientRect().width;
      el.remove();
      return Math.round(w);
    };
    return {
      tab: [probe('1111', 'gnum'), probe('0000', 'gnum')],
      props: ['#gNum', '#tDown', '#barDown', '#links .vd', '#nDown'].map((s) => getComputedStyle(document.querySelector(s)).fontVariantNumeric),
    };
  });
  assert.equal(got.tab[0], got.tab[1], `"1111" ${got.tab[0]} px, "0000" ${got.tab[1]} px`);
  assert.deepEqual(got.props, Array(5).fill('tabular-nums'));
});
