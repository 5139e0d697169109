// A site written from the README alone ("Your own site in three steps", written out by
// readme_site.mjs) in a real browser: served by `scripts/serve.sh --site`, its pages with the
// shared header and footer, the greeting from a query parameter and the contact form answered by a
// Perl region with Quillmere::Request, sent values holding markup and a server script region that
// must come out as text; then the folder that `quillmere-export --links` wrote, opened as files and
// browsed by its links, and the pages that quillmere-trace wrote. Screenshots go to OUT_DIR.
//
// Environment: SITE_URL (the served site, ending in "/"), EXPORT_DIR (the exported folder),
// TRACED_DIR (hello.html and thanks.html as traced; empty when the tracer is not built), OUT_DIR
// (where screenshots go), CHROMIUM (the browser to start).
import assert from 'node:assert/strict';
import { existsSync } from 'node:fs';
import { join } from 'node:path';
import { pathToFileURL } from 'node:url';
import { test } from 'node:test';

import { browserForTests, shown as shownIn } from './browser.mjs';

const siteUrl = process.env.SITE_URL;
const exportDir = process.env.EXPORT_DIR;
const outDir = process.env.OUT_DIR;
const tracedDir = process.env.TRACED_DIR;
assert.ok(siteUrl && exportDir && outDir, 'SITE_URL, EXPORT_DIR and OUT_DIR must be set');

let page;
browserForTests(outDir, (started) => {
  page = started;
});

async function shown(selector) {
  return shownIn(page, selector);
}

// What a visitor may send: markup, an ampersand, and a server script region that would print
// "ran" if the page handed it to another pass.
const attack = 'Ada <b>&</b> <SCRIPT RUNON=SERVER LANGUAGE=PERL><!-- print "ran" --></SCRIPT>';

// Checks the shared header and footer on the page that is open.
async function checkFrame(what) {
  assert.equal(await page.title(), 'My site', what);
  assert.deepEqual(await page.locator('nav a').allInnerTexts(), ['Home', 'Hello', 'Contact'], what);
  assert.equal(await shown('footer'), 'Made with Quillmere', what);
}

test('served: every page has the shared header and footer', async () => {
  for (const query of ['', '?hello', '?contact']) {
    const response = await page.goto(siteUrl + query);
    assert.equal(response.status(), 200, query);
    await checkFrame(query);
  }
  await page.goto(siteUrl);
  assert.equal(await shown('h1'), 'My site');
  await page.screenshot({ path: join(outDir, 'own-home.png'), fullPage: true });
});

test('served: the greeting decodes its parameter and shows it as text', async () => {
  await page.goto(siteUrl + '?hello');
  assert.equal(await shown('h1'), 'Hello, stranger!');
  await page.goto(siteUrl + '?hello&who=Ada+Lovelace');
  assert.equal(await shown('h1'), 'Hello, Ada Lovelace!');
  await page.goto(siteUrl + '?hello&who=' + encodeURIComponent(attack));
  assert.equal(await shown('h1'), `Hello, ${attack}!`);
  assert.equal(await page.locator('h1 b').count(), 0, 'sent markup must not become an element');
});

test('served: the contact form is answered by its Perl region', async () => {
  await page.goto(siteUrl + '?contact');
  await page.locator('input[name=name]').fill(attack);
  await page.locator('textarea[name=message]').fill('Hello & <i>thanks</i>');
  const [response] = await Promise.all([
    page.waitForNavigation(),
    page.locator('button', { hasText: 'Send' }).click(),
  ]);
  assert.equal(response.status(), 200);
  assert.equal(response.request().method(), 'POST');
  await checkFrame('thanks');
  assert.equal(await shown('h1'), `Thank you, ${attack}`);
  assert.equal(await shown('blockquote'), 'Hello & <i>thanks</i>');
  assert.equal(await page.locator('h1 b, blockquote i').count(), 0);
  await page.screenshot({ path: join(outDir, 'own-thanks.png'), fullPage: true });
});

test('exported: the folder browses as files, each page as served', async () => {
  assert.ok(!existsSync(join(exportDir, 'thanks.html')), 'thanks, the form\'s answer, is left out');
  // Each exported page shows what the server serves for its entry point.
  for (const entry of ['home', 'hello', 'contact']) {
    await page.goto(siteUrl + '?' + entry);
    const served = await page.locator('body').innerText();
    await page.goto(pathToFileURL(join(exportDir, `${entry}.html`)).href);
    assert.equal(await page.locator('body').innerText(), served, entry);
  }

  await page.goto(pathToFileURL(join(exportDir, 'home.html')).href);
  await page.screenshot({ path: join(outDir, 'exported-home.png'), fullPage: true });
  // A link with a parameter asks for another page than the exported one, and stays as it was.
  assert.equal(await page.locator('a', { hasText: 'hello to Ada' }).getAttribute('href'),
    '?hello&who=Ada');
  const steps = [
    ['nav a >> text=Hello', 'hello.html', 'Hello, stranger!'],
    ['nav a >> text=Contact', 'contact.html', 'Write to us'],
    ['nav a >> text=Home', 'home.html', 'My site'],
    ['a >> text=write to us', 'contact.html', 'Write to us'],
  ];
  for (const [link, file, heading] of steps) {
    await Promise.all([page.waitForNavigation(), page.locator(link).click()]);
    assert.equal(page.url(), pathToFileURL(join(exportDir, file)).href, link);
    assert.equal(await shown('h1'), heading, link);
    await checkFrame(file);
  }
  // The form's action is left alone: it still names the server's entry point.
  assert.equal(await page.locator('form').getAttribute('action'), './');
});

test('traced: the pages the tracer wrote show what was asked', {
  skip: !tracedDir && 'quillmere-trace is not built',
}, async () => {
  await page.goto(pathToFileURL(join(tracedDir, 'hello.html')).href);
  await checkFrame('traced hello');
  assert.equal(await shown('h1'), 'Hello, Ada!');
  await page.goto(pathToFileURL(join(tracedDir, 'thanks.html')).href);
  await checkFrame('traced thanks');
  assert.equal(await shown('h1'), 'Thank you, Ada');
  assert.equal(await shown('blockquote'), 'Hi there');
});
