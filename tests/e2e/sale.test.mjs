// The sale screen in Chromium: tolvan-serve on a catalogue pulled from the fake
// store, worked the way a cashier works it (scanner, touch, keyboard).
//
// The catalogue is pulled once (store_pull, one sync run as a first start does)
// into a template folder; every test starts the till on its own copy of it.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { after, afterEach, before, beforeEach, describe, test } from 'node:test';

import { binary, launchBrowser, newAppData, newPage, openPage, pullFromStore, startProgram, tempDir } from './support/harness.mjs';

let browser;
let template;     // { root, appData }
let cat;          // what the pulled catalogue holds, read from its database

// Reads the facts the tests need from the pulled database (python3's sqlite3).
function readCatalogue(dbFile) {
  const script = `
import json, sqlite3, sys
db = sqlite3.connect(sys.argv[1])
db.row_factory = sqlite3.Row
rows = lambda q, *a: [dict(r) for r in db.execute(q, a)]
simple = rows("""SELECT id, sku, name, price, tax_rate FROM products
                 WHERE type = 'simple' AND sku IS NOT NULL AND price > 0 ORDER BY id""")
variable = [dict(v, variations=rows("SELECT id, sku, name FROM products WHERE parent_id = ? AND sku IS NOT NULL ORDER BY name", v['id']))
            for v in rows("SELECT id, sku, name FROM products WHERE type = 'variable' ORDER BY id")]
print(json.dumps({
  'simple': simple,
  'variable': [v for v in variable if v['variations']],
  'featured': [r['id'] for r in rows("SELECT id FROM products WHERE featured = 1 AND type IN ('simple', 'variable')")],
  'categories': rows("SELECT id, name FROM categories ORDER BY name"),
  'customers': rows("SELECT id, first_name, last_name, email FROM customers WHERE first_name <> '' AND last_name <> '' ORDER BY id"),
}))
`;
  return JSON.parse(execFileSync('python3', ['-c', script, dbFile]).toString());
}

function sql(dbFile, statement) {
  execFileSync('python3', ['-c', 'import sqlite3,sys\nc=sqlite3.connect(sys.argv[1])\nc.execute(sys.argv[2])\nc.commit()', dbFile, statement]);
}

before(async () => {
  browser = await launchBrowser();
  const { root, appData } = newAppData('tolvan-sale-template-');
  const store = await startProgram(binary('FAKE_STORE'),
    ['--simple', '24', '--variable', '3', '--variations', '3', '--categories', '4', '--customers', '4']);
  try {
    pullFromStore(store, appData);
  } finally {
    await store.stop();
  }
  template = { root, appData };
  const dbFile = path.join(appData, 'tolvan.db');
  cat = readCatalogue(dbFile);
  assert.ok(cat.simple.length >= 6 && cat.variable.length >= 1 && cat.categories.length >= 2, 'a usable catalogue');
  // One earlier sale, so that the unfiltered grid has a best seller.
  const best = cat.simple[0];
  sql(dbFile, "INSERT INTO orders (id, total, created_at) VALUES ('earlier', 10, '2025-03-01T09:00:00.000Z')");
  sql(dbFile, `INSERT INTO order_items (order_id, product_id, name, qty, unit_price, line_total)
               VALUES ('earlier', ${best.id}, 'x', 4, 1, 4)`);
});
after(async () => {
  await browser?.close();
  if (template) fs.rmSync(template.root, { recursive: true, force: true });
});

let serve;
let root;
let context;
let page;
let problems;
beforeEach(async () => {
  root = tempDir('tolvan-sale-');
  const appData = path.join(root, 'com.quenmar.tolvan');
  fs.cpSync(template.appData, appData, { recursive: true });
  serve = await startProgram(binary('TOLVAN_SERVE'), ['--port', '0', '--app-data', appData]);
  ({ context, page, problems } = await newPage(browser));
  await openPage(page, serve.values.url);
  await page.waitForSelector('#scan');
  await page.waitForSelector('#grid .tile');
});
afterEach(async () => {
  await context?.close();
  const code = await serve?.stop();
  fs.rmSync(root, { recursive: true, force: true });
  assert.equal(code, 0, 'tolvan-serve ends cleanly');
  assert.deepEqual(problems, [], 'no errors in the page');
});

// ---- helpers --------------------------------------------------------------------

// The lines as the interface last rendered them (a focused quantity field shows
// what the cashier typed, "2,5"; the render says what the ticket holds, 2.5).
async function lines() {
  return page.$$eval('#lines .line', (els) => els.map((el) => ({
    name: el.querySelector('.line-name').textContent,
    qty: el.querySelector('input.qty').getAttribute('data-prop-value'),
  })));
}

async function waitLines(expected) {
  await page.waitForFunction((want) => {
    const now = [...document.querySelectorAll('#lines .line')].map((el) => [
      el.querySelector('.line-name').textContent, el.querySelector('input.qty').getAttribute('data-prop-value')]);
    return JSON.stringify(now) === JSON.stringify(want);
  }, expected.map((l) => [l.name, String(l.qty)]), { timeout: 15000 });
}

async function scan(code) {
  await page.focus('#scan');
  await page.keyboard.type(code);
  await page.keyboard.press('Enter');
}

async function tabLabels() {
  return page.$$eval('#cart-tabs .cart-tab-name', (els) => els.map((el) => el.textContent));
}

const overlayGone = (id) => page.waitForSelector(`#${id}`, { state: 'detached' });

// ---- tests -----------------------------------------------------------------------

describe('scanning', () => {
  test('a found code adds a line, a second scan raises it, and the field is ready for the next', async () => {
    const [a] = cat.simple;
    assert.equal(await page.evaluate(() => document.activeElement.id), 'scan', 'the scan field has the focus at mount');
    await scan(a.sku);
    await waitLines([{ name: a.name, qty: 1 }]);
    assert.equal(await page.inputValue('#scan'), '');
    await scan(a.sku);
    await waitLines([{ name: a.name, qty: 2 }]);
    assert.equal(await page.evaluate(() => document.activeElement.id), 'scan');

    await scan('NO-SUCH-CODE');
    await page.waitForSelector('#scan-message');
    assert.equal(await page.textContent('#scan-message'), 'No results for "NO-SUCH-CODE"');
    assert.equal(await page.inputValue('#scan'), '');
    // A variable product's SKU finds nothing; one of its variations' does.
    const v = cat.variable[0];
    await scan(v.sku);
    await page.waitForFunction((sku) => document.querySelector('#scan-message')?.textContent === `No results for "${sku}"`, v.sku);
    await scan(v.variations[0].sku);
    await waitLines([{ name: a.name, qty: 2 }, { name: v.variations[0].name, qty: 1 }]);
    await page.waitForSelector('#scan-message', { state: 'detached' });

    // Enter on blanks leaves the field as it is and adds nothing.
    await page.fill('#scan', '   ');
    await page.press('#scan', 'Enter');
    await page.click('#filter-on-sale');  // a render
    await page.click('#filter-on-sale');
    assert.equal(await page.inputValue('#scan'), '   ');
    assert.equal((await lines()).length, 2);
  });

  test('codes typed at scanner speed are all added, none lost or merged', async () => {
    const [a, b, c] = cat.simple;
    const v = cat.variable[0].variations[0];
    const codes = [a.sku, b.sku, 'NOPE-1', c.sku, a.sku, v.sku, b.sku, a.sku];
    await page.focus('#scan');
    for (const code of codes) {
      await page.keyboard.type(code);      // no wait for any render in between
      await page.keyboard.press('Enter');
    }
    await waitLines([
      { name: a.name, qty: 3 }, { name: b.name, qty: 2 }, { name: c.name, qty: 1 }, { name: v.name, qty: 1 }]);
    assert.equal(await page.inputValue('#scan'), '');
  });
});

describe('after a sale', () => {
  test('"New sale" leaves the focus in the scan field, so the next scan goes straight in', async () => {
    const [a, b] = cat.simple;
    await scan(a.sku);
    await waitLines([{ name: a.name, qty: 1 }]);
    await page.click('#sale-checkout');
    await page.waitForSelector('#checkout-confirm:not([disabled])');
    await page.click('#checkout-confirm');
    await page.click('#checkout-new-sale');
    await overlayGone('checkout');
    assert.equal(await page.evaluate(() => document.activeElement.id), 'scan');
    await page.keyboard.type(b.sku);
    await page.keyboard.press('Enter');
    await waitLines([{ name: b.name, qty: 1 }]);
  });
});

describe('the catalogue', () => {
  test('best sellers head the unfiltered grid only; search, chips and category filter it', async () => {
    assert.equal(await page.textContent('#top-sellers'), 'Best sellers');
    assert.equal(await page.getAttribute('#grid .tile:first-child', 'id'), `k-tile-${cat.simple[0].id}`);
    // The images cached by the pull show in their tiles.
    await page.waitForFunction(() => [...document.querySelectorAll('#grid .tile-img')]
      .some((img) => img.complete && img.naturalWidth > 0));

    await page.fill('#search', cat.simple[1].sku);
    await page.waitForSelector('#top-sellers', { state: 'detached' });
    await page.waitForFunction((id) => {
      const tiles = [...document.querySelectorAll('#grid .tile')];
      return tiles.length === 1 && tiles[0].id === `k-tile-${id}`;
    }, cat.simple[1].id);
    await page.fill('#search', '');
    await page.waitForSelector('#top-sellers');

    await page.click('#filter-featured');
    await page.waitForSelector('#top-sellers', { state: 'detached' });
    assert.equal(await page.getAttribute('#filter-featured', 'aria-pressed'), 'true');
    await page.waitForFunction((ids) => [...document.querySelectorAll('#grid .tile')]
      .every((t) => ids.includes(Number(t.id.slice('k-tile-'.length)))), cat.featured);
    await page.click('#filter-featured');
    await page.waitForSelector('#top-sellers');

    // The category drop-down: filter, Escape, choose.
    const category = cat.categories[0];
    await page.click('#category-chip');
    await page.waitForSelector('#category-filter');
    assert.equal(await page.evaluate(() => document.activeElement.id), 'category-filter');
    await page.keyboard.press('Escape');
    await page.waitForSelector('#category-panel', { state: 'detached' });
    await page.click('#category-chip');
    await page.keyboard.type(category.name.slice(0, 3).toLowerCase());
    await page.click(`#k-category-${category.id}`);
    await page.waitForSelector('#category-panel', { state: 'detached' });
    assert.equal(await page.textContent('#category-chip'), `${category.name} \u25BE`);
    await page.waitForSelector('#top-sellers', { state: 'detached' });

    // Leaving the tab and coming back starts the screen afresh; the tickets stay.
    await scan(cat.simple[0].sku);
    await waitLines([{ name: cat.simple[0].name, qty: 1 }]);
    await page.fill('#search', 'x');
    await scan('NO-SUCH-CODE');
    await page.waitForSelector('#scan-message');
    await page.click('#tab-customers');
    await page.waitForSelector('#sale', { state: 'detached' });
    await page.click('#tab-sale');
    await page.waitForSelector('#top-sellers');
    assert.equal(await page.textContent('#category-chip'), 'All \u25BE');
    assert.equal(await page.inputValue('#search'), '');
    assert.equal(await page.evaluate(() => document.activeElement.id), 'scan');
    assert.ok(!(await page.isVisible('#scan-message')));
    await waitLines([{ name: cat.simple[0].name, qty: 1 }]);
  });

  test('a variable tile opens the chooser; Escape leaves it open, a variation goes on the ticket', async () => {
    const v = cat.variable[0];
    await page.click(`#k-tile-${v.id}`);
    await page.waitForSelector(`#k-variation-${v.variations[0].id}`);
    assert.equal(await page.textContent('#chooser-title'), v.name);
    await page.keyboard.press('Escape');
    await page.click('#chooser-title');  // a click inside the panel closes nothing either
    assert.ok(await page.isVisible('#chooser'));
    await page.click('#chooser', { position: { x: 5, y: 5 } });  // the backdrop
    await overlayGone('chooser');
    assert.deepEqual(await lines(), []);

    await page.click(`#k-tile-${v.id}`);
    await page.click(`#k-variation-${v.variations[1].id}`);
    await overlayGone('chooser');
    await waitLines([{ name: v.variations[1].name, qty: 1 }]);
  });
});

describe('tickets', () => {
  test('open six, close the middle one: the labels renumber', async () => {
    for (let i = 0; i < 5; i += 1) await page.click('#ticket-add');
    await page.waitForFunction(() => document.querySelectorAll('#cart-tabs .cart-tab').length === 6);
    assert.ok(await page.isDisabled('#ticket-add'));
    assert.equal(await page.getAttribute('#ticket-add', 'title'), 'New ticket');
    assert.deepEqual(await tabLabels(), ['Ticket 1', 'Ticket 2', 'Ticket 3', 'Ticket 4', 'Ticket 5', 'Ticket 6']);

    const ids = await page.$$eval('#cart-tabs .cart-tab', (els) => els.map((el) => el.id.slice('k-ticket-'.length)));
    await page.click(`#ticket-close-${ids[2]}`);  // empty: no question
    await page.waitForFunction(() => document.querySelectorAll('#cart-tabs .cart-tab').length === 5);
    assert.deepEqual(await tabLabels(), ['Ticket 1', 'Ticket 2', 'Ticket 3', 'Ticket 4', 'Ticket 5']);
    assert.equal(await page.textContent(`#ticket-name-${ids[3]}`), 'Ticket 3');

    // One with lines asks first; Escape keeps it.
    await page.click(`#ticket-name-${ids[3]}`);
    await scan(cat.simple[0].sku);
    await waitLines([{ name: cat.simple[0].name, qty: 1 }]);
    await page.click(`#ticket-close-${ids[3]}`);
    await page.waitForSelector('#sheet-close-ticket[open]');
    await page.keyboard.press('Escape');
    await page.waitForSelector('#sheet-close-ticket', { state: 'detached' });
    assert.equal((await tabLabels()).length, 5);
    await page.click(`#ticket-close-${ids[3]}`);
    await page.click('#close-ticket-confirm');
    await page.waitForFunction(() => document.querySelectorAll('#cart-tabs .cart-tab').length === 4);
  });
});

describe('lines and totals', () => {
  test('emptying the quantity removes the line; text that is not a number is refused', async () => {
    const [a, b] = cat.simple;
    await scan(a.sku);
    await scan(b.sku);
    await waitLines([{ name: a.name, qty: 1 }, { name: b.name, qty: 1 }]);
    await page.fill(`#line-qty-${a.id}`, '2,5');
    await waitLines([{ name: a.name, qty: 2.5 }, { name: b.name, qty: 1 }]);
    await page.fill(`#line-qty-${a.id}`, 'abc');
    await page.waitForSelector(`#line-qty-error-${a.id}`);
    await page.fill(`#line-qty-${a.id}`, '');
    await waitLines([{ name: b.name, qty: 1 }]);
  });

  test('discount and surcharge badges, through presets and a manual price in either decimal mark', async () => {
    const [a, b] = cat.simple;
    await scan(a.sku);
    await scan(b.sku);
    await waitLines([{ name: a.name, qty: 1 }, { name: b.name, qty: 1 }]);

    await page.click(`#line-total-${a.id}`);
    await page.waitForSelector('#sheet-line-price[open]');
    assert.equal(await page.evaluate(() => document.activeElement.id), 'line-price-input');
    await page.click('#preset-10');
    await page.waitForSelector(`#line-total-${a.id} .line-discount`);
    // 10 % off the list price, rounded to cents: 10 %, or a tenth less or more.
    assert.match(await page.textContent(`#line-total-${a.id} .line-discount`), /^\u2212(9\.\d|10(\.\d)?)%$/);

    // A manual price above the list price: the hint, then the surcharge badge.
    const up = (Math.round(b.price * 150) / 100).toFixed(2).replace('.', ',');
    await page.click(`#line-total-${b.id}`);
    await page.waitForSelector('#line-price-input');
    await page.fill('#line-price-input', 'abc');
    await page.waitForSelector('#line-price-error');
    assert.ok(await page.isDisabled('#line-price-apply'));
    await page.press('#line-price-input', 'Enter');
    assert.ok(await page.isVisible('#sheet-line-price'), 'refused, not applied');
    await page.fill('#line-price-input', up);
    await page.waitForFunction(() => document.querySelector('#line-price-hint')?.textContent.startsWith('+'));
    await page.press('#line-price-input', 'Enter');
    await page.waitForSelector('#sheet-line-price', { state: 'detached' });
    await page.waitForSelector(`#line-total-${b.id} .line-surcharge`);

    // Escape leaves a line as it was.
    await page.click(`#line-total-${b.id}`);
    await page.waitForSelector('#line-price-input');
    await page.fill('#line-price-input', '0,01');
    await page.keyboard.press('Escape');
    await page.waitForSelector('#sheet-line-price', { state: 'detached' });
    assert.ok(await page.isVisible(`#line-total-${b.id} .line-surcharge`));
  });

  test('the tax rows follow the rates on the ticket', async () => {
    const byRate = new Map();
    for (const p of cat.simple) if (p.tax_rate > 0 && !byRate.has(p.tax_rate)) byRate.set(p.tax_rate, p);
    const [[rate1, p1], [, p2]] = [...byRate.entries()];
    assert.ok(p2, 'two rates in the catalogue');
    assert.ok(!(await page.isVisible('#total-tax')), 'an empty ticket has only the total');
    await scan(p1.sku);
    await page.waitForSelector('#total-tax');
    assert.ok((await page.textContent('#total-tax')).startsWith(`VAT (${rate1}%)`));
    assert.ok(await page.isVisible('#total-net'));
    await scan(p2.sku);
    await page.waitForFunction(() => /^VAT[^(]/.test(document.querySelector('#total-tax').textContent));
  });
});

describe('customers and misc items', () => {
  test('a customer picked and removed; Escape does not close the picker', async () => {
    const c = cat.customers[0];
    const label = `${c.first_name} ${c.last_name}`;
    await page.click('#customer-open');
    await page.waitForSelector('#customer-search');
    assert.equal(await page.evaluate(() => document.activeElement.id), 'customer-search');
    await page.keyboard.press('Escape');
    assert.ok(await page.isVisible('#customer-picker'));
    await page.keyboard.type(c.email);
    await page.waitForFunction(() => document.querySelectorAll('#customer-results .pick').length === 1);
    await page.click(`#k-customer-${c.id}`);
    await overlayGone('customer-picker');
    assert.equal(await page.textContent('#customer-open'), `Customer: ${label}`);
    const active = await page.$eval('#cart-tabs .cart-tab.active .cart-tab-name', (el) => el.textContent);
    assert.equal(active, label);
    await page.click('#customer-remove');
    await page.waitForSelector('#customer-remove', { state: 'detached' });
    assert.equal(await page.textContent('#customer-open'), 'Add customer');
  });

  test('a customer created in the picker is selected for the ticket', async () => {
    await page.click('#customer-open');
    await page.click('#customer-new');
    await page.waitForSelector('#customer-create');
    await page.fill('#customer-last', 'Soler');
    assert.ok(await page.isDisabled('#customer-create'), 'a last name alone is not enough');
    await page.fill('#customer-first', 'Eva');
    await page.fill('#customer-email', 'eva@example.test');
    await page.click('#customer-create');
    await overlayGone('customer-picker');
    assert.equal(await page.textContent('#customer-open'), 'Customer: Eva Soler');
    // Listed again as new and not yet in the store.
    await page.click('#customer-open');
    await page.fill('#customer-search', 'eva@');
    await page.waitForFunction(() => document.querySelector('#customer-results .pick')?.textContent === 'Eva Soler (new, unsynced)');
  });

  test('a misc item with a comma price; text that is not a price is refused; Escape closes the sheet', async () => {
    await page.click('#misc-open');
    await page.waitForSelector('#sheet-misc-item[open]');
    assert.equal(await page.evaluate(() => document.activeElement.id), 'misc-name');
    await page.keyboard.type('Gift wrap');
    await page.fill('#misc-price', 'abc');
    await page.waitForSelector('#misc-price-error');
    assert.ok(await page.isDisabled('#misc-add'));
    await page.press('#misc-price', 'Enter');
    assert.deepEqual(await lines(), []);
    await page.fill('#misc-price', '2,50');
    await page.fill('#misc-qty', '2');
    await page.press('#misc-qty', 'Enter');
    await page.waitForSelector('#sheet-misc-item:not([open])', { state: 'attached' });
    await waitLines([{ name: 'Gift wrap', qty: 2 }]);
    assert.match(await page.textContent('#line-total--1'), /5[.,]00/);

    await page.click('#misc-open');
    await page.waitForSelector('#sheet-misc-item[open]');
    assert.equal(await page.inputValue('#misc-price'), '', 'every opening starts afresh');
    await page.keyboard.press('Escape');
    await page.waitForSelector('#sheet-misc-item:not([open])', { state: 'attached' });
    assert.equal((await lines()).length, 1);
  });
});
