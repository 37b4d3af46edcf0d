// Builds shell/dist/index.html, the one self-contained page the shell embeds, from the
// readable sources beside this file. Node's standard library only; nothing is fetched.
//
//   node shell/page/build.mjs           write shell/dist/index.html
//   node shell/page/build.mjs --check   build in memory; when the committed file differs,
//                                       write the fresh one and exit 1 (commit it)
//
// Sources:
//   index.html        the document with @include lines for the partials and {{…}} slots
//   parts/*.html      one markup partial per section
//   style.css         the one style sheet; url(fonts/…) and url(img/…) become data: URLs
//   js/*.js           one file per concern, joined in the order of SCRIPTS into one script
//   fonts/, img/      inlined as base64
import { createHash } from 'node:crypto';
import { readFileSync, writeFileSync, mkdirSync, existsSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { orderFaults } from './script-order.mjs';

export const VERSION = '1.0.0';

const HERE = dirname(fileURLToPath(import.meta.url));
const OUT = join(HERE, '..', 'dist', 'index.html');

// One way: a script uses only the top-level names of those before it (the build fails
// otherwise); the frame knows the views only by what they register with it. Every file
// declares, none runs at load except start.js, which wires each one and runs the start step.
export const SCRIPTS = [
  'format.js', 'frame.js', 'toast.js', 'gauge.js', 'overlay.js',
  'live.js', 'test.js', 'server.js', 'demo.js', 'start.js',
];

const MIME = { '.png': 'image/png', '.woff2': 'font/woff2' };

function read(rel) {
  return readFileSync(join(HERE, rel), 'utf8');
}

function dataUrl(rel) {
  const path = join(HERE, rel);
  if (!existsSync(path)) throw new Error(`missing asset ${rel}`);
  const ext = rel.slice(rel.lastIndexOf('.'));
  const mime = MIME[ext];
  if (!mime) throw new Error(`no MIME type for ${rel}`);
  return `data:${mime};base64,${readFileSync(path).toString('base64')}`;
}

// Every reference to a local asset becomes a data: URL; anything that would make the page
// load a file is a build error, because the page must stand alone.
function inlineAssets(text, where) {
  return text.replace(/((?:src|href)="|url\(["']?)((?:img|fonts)\/[A-Za-z0-9._-]+)/g,
    (_, lead, rel) => lead + dataUrl(rel))
    .replace(/(?:src|href)="(?!data:|#|https:\/\/)[^"]*"/g, (m) => {
      throw new Error(`${where}: reference to an outside file: ${m}`);
    });
}

function includeParts(text) {
  return text.replace(/^[ \t]*@include (\S+)[ \t]*$/gm, (_, rel) => includeParts(read(rel)).trimEnd());
}

export function buildScript() {
  const sources = SCRIPTS.map((f) => [f, read(join('js', f)).trim()]);
  const faults = orderFaults(sources);
  if (faults.length) throw new Error(`scripts out of order:\n${faults.join('\n')}`);
  const body = sources.map(([f, src]) => `// ---- ${f}\n${src}\n`).join('\n');
  return `\n(function () {\n'use strict';\n${body}})();\n`;
}

export function build() {
  const script = buildScript();
  if (script.includes('</script')) throw new Error('script text holds </script');
  const hash = createHash('sha256').update(script, 'utf8').digest('base64');
  const csp = `default-src 'none'; script-src 'sha256-${hash}'; style-src 'unsafe-inline'; ` +
    `img-src data:; font-src data:`;
  const style = inlineAssets(read('style.css'), 'style.css');
  let html = inlineAssets(includeParts(read('index.html')), 'markup');
  if (/\son[a-z]+\s*=/i.test(html)) throw new Error('markup holds an inline event handler');
  const slots = { CSP: csp, VERSION, STYLE: style, SCRIPT: script };
  html = html.replace(/\{\{([A-Z]+)\}\}/g, (m, k) => {
    if (!(k in slots)) throw new Error(`unknown slot ${m}`);
    return slots[k];
  });
  return html;
}

function main() {
  const html = build();
  const check = process.argv.includes('--check');
  const old = existsSync(OUT) ? readFileSync(OUT, 'utf8') : null;
  if (old === html) return;
  mkdirSync(dirname(OUT), { recursive: true });
  writeFileSync(OUT, html);
  if (check) {
    console.error('shell/dist/index.html was not built from the current sources; ' +
      'it has been rebuilt now: commit it.');
    process.exit(1);
  }
}

if (process.argv[1] && fileURLToPath(import.meta.url) === process.argv[1]) main();
