// Draws our word mark (400 × 81) and monogram (291 × 64) as SVG in the page's display face
// and shoots them with Debian's headless chromium on a transparent background. Run by hand
// after changing the artwork (make page-images); the PNGs beside this file are committed.
import { createRequire } from 'node:module';
import { readFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const HERE = dirname(fileURLToPath(import.meta.url));
const require = createRequire(join(HERE, '..', '..', '..', 'tests', 'page', 'package.json'));
const { chromium } = require('playwright-core');

const font = (w) => readFileSync(join(HERE, '..', 'fonts', `unbounded-latin-${w}-normal.woff2`)).toString('base64');

const FACES = `
@font-face { font-family: U; font-weight: 400; src: url(data:font/woff2;base64,${font(400)}) format('woff2'); }
@font-face { font-family: U; font-weight: 800; src: url(data:font/woff2;base64,${font(800)}) format('woff2'); }
html, body { margin: 0; background: transparent; }
svg { display: block; }
text { font-family: U; }`;

// Four-pointed star centred on (x, y) with outer radius r.
function star(x, y, r) {
  const k = r * 0.28;
  return `M${x} ${y - r} Q${x + k} ${y - k} ${x + r} ${y} Q${x + k} ${y + k} ${x} ${y + r} ` +
    `Q${x - k} ${y + k} ${x - r} ${y} Q${x - k} ${y - k} ${x} ${y - r}Z`;
}

const ART = {
  'wordmark.png': {
    w: 400, h: 81,
    svg: `<svg id="art" xmlns="http://www.w3.org/2000/svg" width="400" height="81" viewBox="0 0 400 81">
      <text x="0" y="47" font-weight="800" font-size="50" fill="#FFFFFF" textLength="400" lengthAdjust="spacingAndGlyphs">ORLEMAR</text>
      <text x="2" y="77" font-weight="400" font-size="19" fill="#B48AF7" textLength="396" lengthAdjust="spacing">SOFTWARE FÜR LEITUNGEN</text>
    </svg>`,
  },
  'monogram.png': {
    w: 291, h: 64,
    svg: `<svg id="art" xmlns="http://www.w3.org/2000/svg" width="291" height="64" viewBox="0 0 291 64">
      <text x="0" y="56" font-weight="800" font-size="64" fill="#FFFFFF" textLength="222" lengthAdjust="spacingAndGlyphs">ORL</text>
      <path d="${star(259, 32, 31)}" fill="#B48AF7"/>
    </svg>`,
  },
};

const browser = await chromium.launch({
  executablePath: '/usr/bin/chromium',
  args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
    '--disable-background-networking', '--disable-component-update', '--disable-sync'],
});
try {
  const page = await browser.newPage({ deviceScaleFactor: 1 });
  await page.route('**/*', (r) => r.abort());
  for (const [file, a] of Object.entries(ART)) {
    await page.setViewportSize({ width: a.w + 20, height: a.h + 20 });
    await page.setContent(`<!DOCTYPE html><style>${FACES}</style>${a.svg}`);
    await page.evaluate(() => document.fonts.ready);
    await page.locator('#art').screenshot({ path: join(HERE, file), omitBackground: true });
    console.log(`wrote ${file}`);
  }
} finally {
  await browser.close();
}
