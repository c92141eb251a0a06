// Fails the build when the gzipped script or stylesheet outgrows its budget (fonts excluded),
// and checks the layout that the gateway embeds.
import { readdirSync, readFileSync, existsSync } from 'node:fs';
import { join } from 'node:path';
import { gzipSync } from 'node:zlib';

const dist = new URL('../dist/', import.meta.url).pathname;
const budgets = { js: 50 * 1024, css: 8 * 1024 };
const sizes = { js: 0, css: 0 };
const problems = [];

for (const f of ['index.html', 'theme.js', 'favicon.svg']) {
  if (!existsSync(join(dist, f))) problems.push(`missing ${f}`);
}
const html = readFileSync(join(dist, 'index.html'), 'utf8');
if (/<script(?![^>]*\bsrc=)[^>]*>/i.test(html)) problems.push('index.html holds an inline script');

for (const f of readdirSync(join(dist, 'assets'))) {
  const ext = f.split('.').pop();
  if (ext === 'js' || ext === 'css') sizes[ext] += gzipSync(readFileSync(join(dist, 'assets', f)), { level: 9 }).length;
}
for (const k of Object.keys(budgets)) {
  const kb = (n) => (n / 1024).toFixed(1) + ' KB';
  console.log(`${k.toUpperCase()} gzip ${kb(sizes[k])} (budget ${kb(budgets[k])})`);
  if (sizes[k] > budgets[k]) problems.push(`${k} over budget`);
}
if (problems.length) {
  console.error('check-size: ' + problems.join('; '));
  process.exit(1);
}
