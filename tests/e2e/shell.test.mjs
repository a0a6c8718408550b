// The application shell in Chromium: tolvan-serve on a fresh folder with the fake
// store behind it. The first run (the language sheet, setup with the connection
// test), the tabs, the About sheet, and the page's look: dark mode, a narrow
// window and printing.
import assert from 'node:assert/strict';
import { after, afterEach, before, beforeEach, describe, test } from 'node:test';

import { launchBrowser, newPage, openPage, renderCount, rendersAfter, startTill } from './support/harness.mjs';

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser?.close(); });

let till;
let page;
let context;
let problems;
beforeEach(async () => {
  till = await startTill({ storeArgs: ['--simple', '4', '--customers', '2'] });
  ({ context, page, problems } = await newPage(browser));
  await openPage(page, till.url);
});
afterEach(async () => {
  await context?.close();
  const code = await till?.stop();
  assert.equal(code, 0, 'the till ends cleanly');
  assert.deepEqual(problems, [], 'no script errors on the page');
});

const isOpen = (selector) => page.$eval(selector, (d) => d.open && d.matches(':modal'));

// The first run as a cashier does it: English, then the fake store's address and keys.
async function setUp() {
  await page.waitForSelector('#sheet-language[open]');
  await page.click('#language-en');
  await page.waitForFunction(() => !document.getElementById('sheet-language').open);
  await page.fill('#setup-woo_url', till.store.values.url);
  await page.fill('#setup-consumer_key', till.store.values.key);
  await page.fill('#setup-consumer_secret', till.store.values.secret);
  await page.click('#setup-save');
  await page.waitForSelector('.topbar');
}

describe('first run', () => {
  test('the language sheet cannot be escaped, and its choice switches every text', async () => {
    await page.waitForSelector('#sheet-language[open]');
    assert.equal(await isOpen('#sheet-language'), true);
    // The setup form waits behind it.
    assert.equal(await page.locator('#setup-woo_url').count(), 1);
    assert.equal(await page.textContent('#sheet-language .sheet-sub'), 'Language · Idioma');
    assert.deepEqual(await page.$$eval('#sheet-language .sheet-choices button', (bs) => bs.map((b) => b.textContent)),
      ['English', await page.textContent('#language-es-ES')]);

    await page.keyboard.press('Escape');
    await page.keyboard.press('Escape');
    const since = await renderCount(page);
    await page.evaluate(() => document.getElementById('setup-woo_url').dispatchEvent(new Event('input', { bubbles: true })));
    await rendersAfter(page, since);
    assert.equal(await isOpen('#sheet-language'), true, 'Escape leaves the language sheet open');

    await page.click('#language-es-ES');
    await page.waitForFunction(() => !document.getElementById('sheet-language').open);
    assert.equal(await page.textContent('.setup-card h2'), 'Configurar Tolvan');
  });

  test('setup tests the typed connection, refused and accepted, then enters the tabs', async () => {
    await page.waitForSelector('#sheet-language[open]');
    await page.click('#language-en');
    await page.waitForFunction(() => !document.getElementById('sheet-language').open);
    assert.equal(await page.locator('.topbar').count(), 0, 'no top bar before setup');

    // Typed with http:// and a trailing "/": tested (and saved) as https without it.
    const typed = till.store.values.url.replace('https://', 'http://') + '/';
    await page.fill('#setup-woo_url', typed);
    await page.fill('#setup-consumer_key', till.store.values.key);
    await page.fill('#setup-consumer_secret', 'cs_not_the_secret');
    await page.click('#setup-test');
    await page.waitForSelector('#setup-test-result.error');
    assert.match(await page.textContent('#setup-test-result'), /^Error: GET products -> 401 /);

    await page.fill('#setup-consumer_secret', till.store.values.secret);
    await page.click('#setup-test');
    await page.waitForSelector('#setup-test-result.ok');
    assert.equal(await page.textContent('#setup-test-result'), 'Connection OK ✓');

    // Enter in a field saves.
    await page.press('#setup-consumer_secret', 'Enter');
    await page.waitForSelector('.topbar');
    assert.equal(await page.textContent('.topbar .brand'), 'Tolvan');
    assert.deepEqual(await page.$$eval('.topbar > *', (els) => els.map((e) => e.id || e.className)),
      ['brand', 'tab-sale', 'tab-customers', 'tab-categories', 'tab-products', 'tab-sync', 'spacer',
        'tab-settings', 'tab-about']);
    assert.equal(await page.getAttribute('#tab-sale', 'class'), 'tab active');

    // The stored secret never comes back to the page.
    await page.click('#tab-settings');
    await page.waitForSelector('#settings-consumer_secret');
    assert.equal(await page.inputValue('#settings-woo_url'), till.store.values.url);
    assert.equal(await page.inputValue('#settings-consumer_secret'), '');
    assert.ok(!(await page.content()).includes(till.store.values.secret));
  });
});

describe('the working till', () => {
  beforeEach(setUp);

  test('tabs switch, and the About sheet closes with Escape or its button', async () => {
    await page.click('#tab-products');
    await page.waitForSelector('#tab-products.active');
    assert.equal(await page.locator('.tab.active').count(), 1);

    await page.click('#tab-about');
    await page.waitForSelector('#sheet-about[open]');
    assert.equal(await isOpen('#sheet-about'), true);
    assert.equal(await page.textContent('#about-version'), 'Version 0.8.0');
    await page.keyboard.press('Escape');
    await page.waitForFunction(() => !document.getElementById('sheet-about').open);
    // The shell heard of it: the button opens it again.
    await page.click('#tab-about');
    await page.waitForSelector('#sheet-about[open]');
    await page.click('#about-close');
    await page.waitForFunction(() => !document.getElementById('sheet-about').open);
    assert.equal(await page.getAttribute('#tab-products', 'class'), 'tab active');
  });

  test('dark mode follows the system colour scheme', async () => {
    const colours = () => page.evaluate(() => ({
      bar: getComputedStyle(document.querySelector('.topbar')).backgroundColor,
      body: getComputedStyle(document.body).backgroundColor,
      active: getComputedStyle(document.querySelector('.tab.active')).color,
    }));
    await page.emulateMedia({ colorScheme: 'light' });
    assert.deepEqual(await colours(), { bar: 'rgb(236, 236, 238)', body: 'rgb(232, 232, 234)', active: 'rgb(255, 255, 255)' });
    await page.emulateMedia({ colorScheme: 'dark' });
    assert.deepEqual(await colours(), { bar: 'rgb(44, 44, 46)', body: 'rgb(22, 22, 24)', active: 'rgb(255, 255, 255)' });
  });

  test('at 700 px the settings columns stack and the screen area scrolls', async () => {
    await page.click('#tab-settings');
    await page.waitForSelector('.settings-cols');
    const columns = () => page.$$eval('.settings-col', (cols) => cols.map((c) => Math.round(c.getBoundingClientRect().left)));
    const [wideFirst, wideSecond] = await columns();
    assert.ok(wideSecond > wideFirst, 'side by side in a wide window');

    await page.setViewportSize({ width: 700, height: 700 });
    await page.waitForFunction(() => {
      const [a, b] = [...document.querySelectorAll('.settings-col')].map((c) => c.getBoundingClientRect());
      return a.left === b.left && b.top >= a.bottom;
    });
    const area = await page.$eval('.screen', (s) => ({ scrolls: s.scrollHeight > s.clientHeight, overflow: getComputedStyle(s).overflowY }));
    assert.deepEqual(area, { scrolls: true, overflow: 'auto' });
    assert.equal(await page.$eval('.topbar', (b) => b.getBoundingClientRect().width), 700);
  });

  test('printing puts only the receipt on paper, in black on white', async () => {
    await page.click('#tab-settings');
    await page.waitForSelector('.receipt');
    await page.emulateMedia({ media: 'print' });
    const look = await page.evaluate(() => {
      const visible = (sel) => getComputedStyle(document.querySelector(sel)).visibility;
      const receipt = getComputedStyle(document.querySelector('.receipt'));
      return {
        receipt: visible('.receipt'),
        inReceipt: visible('.receipt td'),
        topbar: visible('.topbar'),
        save: visible('#settings-save'),
        heading: visible('.panel > h2'),
        colour: receipt.color,
        background: receipt.backgroundColor,
        border: receipt.borderTopStyle,
      };
    });
    assert.deepEqual(look, {
      receipt: 'visible', inReceipt: 'visible', topbar: 'hidden', save: 'hidden', heading: 'hidden',
      colour: 'rgb(0, 0, 0)', background: 'rgb(255, 255, 255)', border: 'none',
    });
  });
});
