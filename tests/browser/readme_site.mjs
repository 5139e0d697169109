// Writes the site of the README's "Your own site in three steps" into a directory, from the README
// alone: every block of code that follows a line naming a file of it (`mysite/PATH`, then ":" or a
// note in parentheses) becomes that file. The one change made is the one the README asks its
// reader to make: /path/to/quillmere becomes the work tree's own path.
//
// Usage: node readme_site.mjs README.md SITE_DIR REPO_ROOT   (prints the files it wrote)
import assert from 'node:assert/strict';
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';

const [readmePath, siteDir, repoRoot] = process.argv.slice(2);
assert.ok(readmePath && siteDir && repoRoot, 'usage: readme_site.mjs README.md SITE_DIR REPO_ROOT');

const text = readFileSync(readmePath, 'utf8');
const start = text.indexOf('\n## Your own site in three steps\n');
assert.ok(start >= 0, 'the README has no section "Your own site in three steps"');
const end = text.indexOf('\n## ', start + 1);
const lines = text.slice(start, end < 0 ? undefined : end).split('\n');

const files = new Map();
for (let i = 0; i < lines.length; ++i) {
  const named = /^`mysite\/([^`]+)`( \(.*\))?:$/.exec(lines[i]);
  if (!named) continue;
  // A blank line, then the block: lines indented by four spaces, and blank lines inside it.
  let j = i + 1;
  while (j < lines.length && lines[j] === '') ++j;
  const block = [];
  for (; j < lines.length && (lines[j].startsWith('    ') || lines[j] === ''); ++j) {
    block.push(lines[j].slice(4));
  }
  while (block.length > 0 && block[block.length - 1] === '') block.pop();
  assert.ok(block.length > 0, `no block of code after ${lines[i]}`);
  files.set(named[1], block.join('\n').replaceAll('/path/to/quillmere', repoRoot) + '\n');
}
assert.ok(files.has('quillmere.usr') && files.has('quillmere.cfg'), 'the README names no site');

for (const [name, content] of files) {
  assert.ok(!name.includes('..') && !name.startsWith('/'), `a file outside the site: ${name}`);
  const path = join(siteDir, name);
  mkdirSync(dirname(path), { recursive: true });
  writeFileSync(path, content);
  console.log(path);
}
