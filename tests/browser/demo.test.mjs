// The demo site in a real browser: Debian's chromium, driven by playwright-core, against the site
// that scripts/serve.sh serves. It opens the pages, fills in and sends the GET and POST forms with
// values holding <b> and &, and checks the text the browser renders: a request value is always
// text, never markup. Then the folder that `quillmere-export --links` made of it, browsed as files
// through its menu. It saves screenshots in OUT_DIR.
//
// Environment: BASE_URL (the served site, ending in "/"), DEMO_EXPORT_DIR (the exported folder),
// CHROMIUM (the browser to start), OUT_DIR (where screenshots go).
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { pathToFileURL } from 'node:url';
import { test } from 'node:test';

import { browserForTests, shown as shownIn } from './browser.mjs';

const baseUrl = process.env.BASE_URL;
const outDir = process.env.OUT_DIR;
const exportDir = process.env.DEMO_EXPORT_DIR;
assert.ok(baseUrl && outDir && exportDir, 'BASE_URL, OUT_DIR and DEMO_EXPORT_DIR must be set');

let page;
browserForTests(outDir, (started) => {
  page = started;
});

async function open(query) {
  const response = await page.goto(baseUrl + query);
  return response;
}

// What the browser shows of an element: its rendered text.
async function shown(selector) {
  return shownIn(page, selector);
}

test('home page: header, menu and footer from the shared includes', async () => {
  const response = await open('');
  assert.equal(response.status(), 200);
  assert.equal(await page.title(), 'A site built from templates · Quillmere');
  assert.equal(await shown('h1'), 'A site built from templates');
  assert.equal(await shown('.brand'), 'QQuillmere');
  assert.deepEqual(await page.locator('nav a').allInnerTexts(),
    ['Home', 'Variables', 'ADD', 'Two passes', 'Perl', 'Forms', 'A missing page']);
  assert.match(await shown('footer'), /Built by Quillmere for lighttpd\/[\d.]+ at \d\d:\d\d:\d\d UTC/);
  // The accent colour that the style sheet's ADD sets reached the style sheet.
  const background = await page.locator('.masthead').evaluate((e) => getComputedStyle(e).backgroundColor);
  assert.equal(background, 'rgb(11, 110, 79)');
  await page.screenshot({ path: join(outDir, 'home.png'), fullPage: true });
});

test('a request cannot rewrite the style sheet', async () => {
  // Parameters replace the site's variables, and DISPLAY escapes for HTML text, not for CSS.
  const response = await open('?home&ACCENT=red}body{display:none}x{&PAGE=x}body{display:none}x{');
  assert.equal(response.status(), 200);
  assert.equal(await page.locator('body').evaluate((e) => getComputedStyle(e).display), 'block');
  const background = await page.locator('.masthead').evaluate((e) => getComputedStyle(e).backgroundColor);
  assert.equal(background, 'rgb(11, 110, 79)');
  assert.equal(await shown('h1'), 'A site built from templates');
});

test('every page of the menu opens and says what it shows', async () => {
  const titles = {
    Variables: 'Variables', ADD: 'ADD', 'Two passes': 'Two passes', Perl: 'A Perl region',
    Forms: 'Forms', Home: 'A site built from templates',
  };
  for (const [link, title] of Object.entries(titles)) {
    await open('');
    await page.locator('nav a', { hasText: link }).first().click();
    await page.waitForLoadState();
    assert.equal(await shown('h1'), title, link);
    assert.match(await shown('.lead'), /^This page shows /, link);
    const text = await page.locator('body').innerText();
    assert.ok(!text.includes('<SPECIAL TYPE=DISPLAY NAME=PAGE'), link);
  }
});

test('variables, ADD and two passes render as the site meant', async () => {
  await open('?variables&color=sea+green%21');
  assert.equal(await page.locator('td strong', { hasText: 'pages' }).count(), 1);
  assert.ok((await page.locator('body').innerText()).includes('sea+green%21'));
  await open('?add');
  assert.equal(await page.locator('td .tag').textContent(), 'new');
  await open('?passes');
  assert.equal(await shown('.card strong'), 'Welcome to Quillmere, served in two passes.');
});

test('the Perl region prints the request as escaped text', async () => {
  await open('?perl&note=%3Cb%3Ebold%3C%2Fb%3E+%26+more');
  const row = page.locator('tr', { has: page.locator('td code', { hasText: /^note$/ }) });
  const cells = await row.locator('td').allInnerTexts();
  assert.deepEqual(cells, ['note', '<b>bold</b> & more']);
  assert.equal(await row.locator('b').count(), 0, 'decoded markup must not become an element');
  assert.equal(await shown('#query-string'), 'perl&note=%3Cb%3Ebold%3C%2Fb%3E+%26+more');
  await page.screenshot({ path: join(outDir, 'perl.png'), fullPage: true });
});

const who = 'Ada <b>&</b> Grace';
const note = 'x & y <i>z</i>';

async function sendForm(formId, fields, screenshot) {
  await open('?forms');
  const form = page.locator(`#${formId}`);
  await form.locator('input[name=who]').fill(fields.who);
  await form.locator('input[name=note]').fill(fields.note);
  if (screenshot) await page.screenshot({ path: join(outDir, screenshot), fullPage: true });
  const [response] = await Promise.all([
    page.waitForNavigation(),
    form.locator('button').click(),
  ]);
  assert.equal(response.status(), 200);
  assert.equal(await shown('h1'), 'What the form sent');
}

test('GET form: fields shown back raw by DISPLAY and decoded by Perl, as text', async () => {
  await sendForm('get-form', { who, note }, 'forms.png');
  const url = new URL(page.url());
  assert.equal(url.search, '?echo=&who=Ada+%3Cb%3E%26%3C%2Fb%3E+Grace&note=x+%26+y+%3Ci%3Ez%3C%2Fi%3E');
  assert.equal(await shown('#method'), 'GET');
  assert.equal(await shown('#who-raw'), 'Ada+%3Cb%3E%26%3C%2Fb%3E+Grace');
  assert.equal(await shown('#who-decoded'), who);
  assert.equal(await shown('#note-decoded'), note);
  assert.equal(await page.locator('#who-decoded b, #note-decoded i').count(), 0);
  await page.screenshot({ path: join(outDir, 'get-form.png'), fullPage: true });
});

test('POST form: the same through the request body', async () => {
  await sendForm('post-form', { who, note: '' });
  assert.equal(new URL(page.url()).search, '');
  assert.equal(await shown('#method'), 'POST');
  assert.equal(await shown('#who-raw'), 'Ada+%3Cb%3E%26%3C%2Fb%3E+Grace');
  assert.equal(await shown('#who-decoded'), who);
  assert.equal(await page.locator('#who-decoded b').count(), 0);
  // An empty field removes its variable: nothing to display, and the script says so.
  assert.equal(await shown('#note-raw'), '');
  assert.equal(await shown('#note-decoded'), '(empty)');
});

test('a link to an entry point the alias file does not list shows the 404 page', async () => {
  await open('');
  const [response] = await Promise.all([
    page.waitForNavigation(),
    page.locator('nav a', { hasText: 'A missing page' }).click(),
  ]);
  assert.equal(response.status(), 404);
  assert.equal(await shown('h3'), 'Quillmere');
  assert.equal(await shown('p'), 'invalid alias');
});

test('the exported demo browses as files through its menu', async () => {
  await page.goto(pathToFileURL(join(exportDir, 'home.html')).href);
  assert.equal(await shown('h1'), 'A site built from templates');
  const headings = {
    Variables: 'Variables', ADD: 'ADD', 'Two passes': 'Two passes', Perl: 'A Perl region',
    Forms: 'Forms', Home: 'A site built from templates',
  };
  const files = {
    Variables: 'variables', ADD: 'add', 'Two passes': 'passes', Perl: 'perl', Forms: 'forms',
    Home: 'home',
  };
  for (const [link, heading] of Object.entries(headings)) {
    await Promise.all([page.waitForNavigation(),
      page.locator('nav a', { hasText: link }).first().click()]);
    assert.equal(page.url(), pathToFileURL(join(exportDir, `${files[link]}.html`)).href, link);
    assert.equal(await shown('h1'), heading, link);
  }
  // The brand links home as well; an entry point the alias file does not list stays a query.
  await Promise.all([page.waitForNavigation(), page.locator('a.brand').click()]);
  assert.equal(page.url(), pathToFileURL(join(exportDir, 'home.html')).href);
  assert.equal(await page.locator('nav a', { hasText: 'A missing page' }).getAttribute('href'),
    '?nowhere');
});
