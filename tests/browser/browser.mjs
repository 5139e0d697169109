// What the browser tests share: Debian's chromium started headless through playwright-core, with a
// fresh profile that is removed afterwards, and the rendered text of an element.
//
// Environment: CHROMIUM (the browser to start).
import assert from 'node:assert/strict';
import { mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before } from 'node:test';

import { chromium } from 'playwright-core';

// Starts the browser; yields its first page and a function that closes it and removes its profile.
export async function startBrowser() {
  assert.ok(process.env.CHROMIUM, 'CHROMIUM must be set');
  const profile = mkdtempSync(join(tmpdir(), 'quillmere-chromium.'));
  const isRoot = process.getuid && process.getuid() === 0;
  // No sandbox only as root (chromium refuses to start its sandbox there), and nothing that
  // reaches out to the network on its own.
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: process.env.CHROMIUM,
    headless: true,
    chromiumSandbox: !isRoot,
    args: ['--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync'],
    viewport: { width: 1100, height: 800 },
    timeout: 60000,
  });
  const page = context.pages()[0] ?? (await context.newPage());
  page.setDefaultTimeout(20000);
  return {
    page,
    close: async () => {
      await context.close();
      rmSync(profile, { recursive: true, force: true });
    },
  };
}

// For a test file: starts the browser before its tests (making `outDir`, where they save
// screenshots), hands its page to `started`, and closes it after the tests.
export function browserForTests(outDir, started) {
  let browser;
  before(async () => {
    mkdirSync(outDir, { recursive: true });
    browser = await startBrowser();
    started(browser.page);
  });
  after(async () => {
    await browser?.close();
  });
}

// What the browser shows of the element `selector` selects: its rendered text, trimmed.
export async function shown(page, selector) {
  return (await page.locator(selector).innerText()).trim();
}
