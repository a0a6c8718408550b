// The checkout in Chromium, on the till itself (tolvan-serve): split payment with
// change, points redemption kept by the till, the receipt as it prints, and the
// way back to the scan field.
//
// The database is prepared by recording real sales into it first (sale_writer,
// built beside tolvan-serve): it leaves the fixture's catalogue, customer 7 "Ana
// Vidal" with points earned, and the points kept by the till ("local").
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { binary, launchBrowser, newPage, openPage, startProgram, tempDir } from './support/harness.mjs';

const MONEY = (amount) => new RegExp(amount.replace('.', '[.,]'));

let root;
let serve;
let browser;
let context;
let page;
let problems;

// Records at least `sales` sales into the database of `appData`, then stops the writer.
async function recordSales(appData, sales) {
  const writer = path.join(path.dirname(binary('TOLVAN_SERVE')), 'sale_writer');
  if (!fs.existsSync(writer)) throw new Error(`${writer} does not exist: build the sale_writer target`);
  const { spawn } = await import('node:child_process');
  const child = spawn(writer, [appData], { stdio: ['ignore', 'pipe', 'pipe'] });
  let lines = 0;
  let stderr = '';
  child.stderr.on('data', (d) => { stderr += d; });
  await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`sale_writer recorded ${lines} sales in 60 s\n${stderr}`)), 60000);
    child.stdout.on('data', (d) => {
      lines += String(d).split('\n').filter((l) => l.trim() !== '').length;
      if (lines >= sales) {
        clearTimeout(timer);
        resolve();
      }
    });
    child.once('exit', (code) => {
      clearTimeout(timer);
      reject(new Error(`sale_writer ended (${code}) after ${lines} sales\n${stderr}`));
    });
  });
  await new Promise((resolve) => {
    child.removeAllListeners('exit');
    child.once('exit', resolve);
    child.kill('SIGKILL');
  });
}

async function text(selector) {
  return page.locator(selector).innerText();
}

// Waits until the element shows `pattern` (the answer to an event takes a round trip).
async function waitForText(selector, pattern) {
  await page.locator(selector, { hasText: pattern }).waitFor();
}

async function focusedId() {
  return page.evaluate(() => document.activeElement?.id ?? '');
}

// A custom line through the sale screen's custom item sheet.
async function addCustomLine(name, price) {
  await page.click('#misc-open');
  await page.locator('#misc-name').fill(name);
  await page.locator('#misc-price').fill(price);
  await page.click('#misc-add');
  await page.locator('#lines', { hasText: name }).waitFor();
}

async function openCheckout() {
  await page.click('#sale-checkout');
  await page.locator('#checkout-panel').waitFor();
}

before(async () => {
  root = tempDir('tolvan-e2e-checkout-');
  const appData = path.join(root, 'com.quenmar.tolvan');
  fs.mkdirSync(path.join(appData, 'product-images'), { recursive: true, mode: 0o700 });
  await recordSales(appData, 6);
  serve = await startProgram(binary('TOLVAN_SERVE'), ['--port', '0', '--app-data', appData]);
  browser = await launchBrowser();
  ({ context, page, problems } = await newPage(browser));
  // Counts the page's print requests instead of opening the print dialog.
  await page.addInitScript(() => {
    window.__printed = 0;
    window.print = () => { window.__printed += 1; };
  });
  await openPage(page, serve.values.url);

  // First run: the language, then a store connection (never reached here).
  await page.click('#language-en');
  await page.waitForFunction(() => document.getElementById('sheet-language')?.open === false);
  await page.locator('#setup-woo_url').fill('https://127.0.0.1:9');
  await page.locator('#setup-consumer_key').fill('ck_test');
  await page.locator('#setup-consumer_secret').fill('cs_test');
  await page.click('#setup-save');
  await page.locator('#scan').waitFor();
});

after(async () => {
  await context?.close();
  await browser?.close();
  if (serve) assert.equal(await serve.stop(), 0, 'tolvan-serve ends with 0');
  if (root) fs.rmSync(root, { recursive: true, force: true });
});

describe('checkout', () => {
  test('a split payment fills the blank part, gives change and prints only the receipt', async () => {
    await addCustomLine('Gift basket', '25');
    await openCheckout();
    assert.equal(await focusedId(), 'checkout-tendered', 'the tendered field takes the focus');

    // Escape does not close the checkout.
    await page.keyboard.press('Escape');
    assert.ok(await page.locator('#checkout-panel').isVisible());

    await page.click('#checkout-split');
    await page.click('#checkout-part-add-card');
    await page.locator('#checkout-part-card').fill('30');
    await waitForText('#checkout-remaining.error', MONEY('5.00'));
    assert.ok(await page.locator('#checkout-confirm').isDisabled(), 'over the total: no confirmation');

    await page.locator('#checkout-part-card').fill('10,5');
    await waitForText('#checkout-remaining.muted', MONEY('0.00'));
    await waitForText('#checkout-cash label', MONEY('14.50'));
    await page.locator('#checkout-tendered').fill('abc');
    await page.locator('#checkout-tendered.error').waitFor();
    assert.ok(await page.locator('#checkout-confirm').isDisabled(), 'a tendered text that is no number blocks');
    await page.locator('#checkout-tendered').fill('20,00');
    await page.locator('#checkout-confirm:not([disabled])').waitFor();
    await waitForText('#checkout-change', MONEY('5.50'));

    await page.click('#checkout-confirm');
    await page.locator('#receipt').waitFor();
    assert.match(await text('#receipt-payment-0'), /Cash[\s\S]*14[.,]50/);
    assert.match(await text('#receipt-payment-1'), /Card[\s\S]*10[.,]50/);
    assert.match(await text('#receipt-change'), /Change[\s\S]*5[.,]50/);

    // The backdrop and Escape leave the receipt alone.
    await page.mouse.click(5, 5);
    await page.keyboard.press('Escape');
    assert.ok(await page.locator('#receipt').isVisible());

    // On paper: the receipt alone, without the buttons under it.
    await page.emulateMedia({ media: 'print' });
    try {
      assert.ok(await page.locator('#receipt').isVisible());
      assert.ok(await page.locator('#receipt-total').isVisible());
      assert.equal(await page.locator('#checkout-new-sale').isVisible(), false);
      assert.equal(await page.locator('#checkout-print').isVisible(), false);
      assert.equal(await page.locator('#scan').isVisible(), false);
      assert.equal(await page.locator('#checkout-panel > .cart-actions').isVisible(), false);
      const box = await page.locator('#receipt').boundingBox();
      assert.deepEqual([box.x, box.y], [0, 0], 'the receipt starts at the top-left corner of the page');
    } finally {
      await page.emulateMedia({ media: 'screen' });
    }

    // Print asks the page to print, as often as wanted; the receipt stays.
    await page.click('#checkout-print');
    await page.waitForFunction(() => window.__printed === 1);
    await page.click('#checkout-print');
    await page.waitForFunction(() => window.__printed === 2);
    assert.ok(await page.locator('#receipt').isVisible());

    await page.click('#checkout-new-sale');
    await page.locator('#checkout').waitFor({ state: 'detached' });
    await page.waitForFunction(() => document.activeElement?.id === 'scan');
    assert.equal(await page.locator('#lines', { hasText: 'Gift basket' }).count(), 0, 'the sold ticket is gone');
  });

  test('points kept by the till are redeemed up to what the ticket allows', async () => {
    await addCustomLine('Candle', '2');
    await page.click('#customer-open');
    await page.locator('#customer-search').fill('Ana');
    await page.click('#k-customer-7');
    await page.locator('#customer-row', { hasText: 'Ana' }).waitFor();

    await openCheckout();
    await page.locator('#checkout-points-block').waitFor();
    // 2.00 at 20 points per unit: 40 points at most.
    assert.equal(await text('#checkout-points-max'), 'Use 40');
    await page.locator('#checkout-points').fill('10');
    await waitForText('#checkout-points-note', '10 points');
    assert.match(await text('#checkout-points-note'), MONEY('0.50'));
    await waitForText('#checkout-heading', MONEY('1.50'));

    await page.selectOption('#checkout-method', 'card');
    await page.locator('#checkout-tendered').waitFor({ state: 'detached' });
    await page.click('#checkout-confirm');
    await page.locator('#receipt').waitFor();
    assert.match(await text('#receipt-points'), /Points discount \(10\)[\s\S]*\u2212\D*0[.,]50/);
    assert.match(await text('#receipt-total'), MONEY('1.50'));
    assert.equal(await page.locator('#receipt-change').count(), 0, 'no change row without cash');

    await page.click('#checkout-new-sale');
    await page.waitForFunction(() => document.activeElement?.id === 'scan');
    assert.deepEqual(problems, []);
  });
});
