// The Products tab in Chromium: tolvan-serve on a catalogue pulled from the fake
// store (45 simple products and 2 variable ones with 3 variations each: 51
// sellable lines), saving straight to that store.
//
// One till serves the whole file; each test opens its own page and works on
// products no other test changes. What the store holds is read back over its
// REST interface, what the till holds with python3's sqlite3.
import assert from 'node:assert/strict';
import { after, afterEach, before, beforeEach, test } from 'node:test';

import { launchBrowser, newPage, openPage, sql, startTill, storeGet } from './support/harness.mjs';

let browser;
let till;
let store;
let serve;
let dbFile;
before(async () => {
  browser = await launchBrowser();
  till = await startTill({ prefix: 'tolvan-products-', pullArgs: ['--locale', 'en'],
    storeArgs: ['--simple', '45', '--variable', '2', '--variations', '3', '--categories', '3', '--customers', '0'] });
  ({ store, serve, dbFile } = till);
});
after(async () => {
  await browser?.close();
  const code = await till?.stop();
  assert.equal(code, 0, 'tolvan-serve ends cleanly');
});

let context;
let page;
let problems;
beforeEach(async () => {
  ({ context, page, problems } = await newPage(browser));
  await openPage(page, serve.values.url);
  // The till outlives the page: leave the tab and come back for a new screen.
  await page.click('#tab-sale');
  await page.waitForSelector('#scan');
  await page.click('#tab-products');
  await page.waitForSelector('#product-list li[id^="k-product-"]');
});
afterEach(async () => {
  await context?.close();
  assert.deepEqual(problems, [], 'no errors in the page');
});

// ---- helpers --------------------------------------------------------------------

async function listNames() {
  return page.$$eval('#product-list .product-name', (els) => els.map((el) => el.textContent));
}

async function waitText(selector, text) {
  await page.waitForFunction(([s, want]) => document.querySelector(s)?.textContent === want, [selector, text],
    { timeout: 15000 });
}

// Opens a product from the list, found by searching its exact name.
async function openProduct(row) {
  await page.fill('#products-search', row.name);
  await page.waitForSelector(`#product-edit-${row.id}`);
  await page.click(`#product-edit-${row.id}`);
  await waitText('#product-editor-title', row.name);
}

// Saves and waits for the notice. A notice with the same text may still be there
// from the save before; then `saved` (a test of the till's row, written once the
// store has answered) tells when this save has ended.
async function saveAndWaitForNotice(name, saved = () => true) {
  await page.click('#product-save');
  await waitText('#products-notice, #product-notice', `"${name}" saved in your store.`);
  const deadline = Date.now() + 15000;
  while (!saved()) {
    assert.ok(Date.now() < deadline, `the save of "${name}" did not reach the till's row`);
    await new Promise((resolve) => { setTimeout(resolve, 20); });
  }
}

function localRow(id) {
  return sql(dbFile, 'SELECT * FROM products WHERE id = ?', [id])[0];
}

// A simple product no other test uses, chosen by its place in id order.
function simpleProduct(n) {
  return sql(dbFile, "SELECT id, name FROM products WHERE type = 'simple' ORDER BY id LIMIT 1 OFFSET ?", [n])[0];
}

// ---- tests ----------------------------------------------------------------------

test('pages of 50: the 51st row turns on Next, variable parents are never listed', async () => {
  const sellable = sql(dbFile, "SELECT name FROM products WHERE type IN ('simple', 'variation') ORDER BY name")
    .map((r) => r.name);
  const parents = sql(dbFile, "SELECT name FROM products WHERE type = 'variable'").map((r) => r.name);
  assert.equal(sellable.length, 51);

  assert.deepEqual(await listNames(), sellable.slice(0, 50));
  assert.equal(await page.textContent('#products-page'), 'Page 1');
  assert.ok(await page.isDisabled('#products-prev'));
  assert.ok(await page.isEnabled('#products-next'));

  await page.click('#products-next');
  await waitText('#products-page', 'Page 2');
  await page.waitForFunction(() => document.querySelectorAll('#product-list .product-name').length === 1);
  assert.deepEqual(await listNames(), sellable.slice(50));
  assert.ok(await page.isDisabled('#products-next'));
  for (const name of parents) assert.ok(!sellable.includes(name), `variable parent ${name} is not listed`);

  // A search returns to the first page: one match, no pager.
  // The pager goes with the first render after the key, before the answer: the
  // list is waited for, not the pager.
  await page.fill('#products-search', sellable[3]);
  await page.waitForFunction((name) => [...document.querySelectorAll('#product-list .product-name')]
    .some((el) => el.textContent === name), sellable[3]);
  assert.equal(await page.locator('#products-pager').count(), 0);

  await page.fill('#products-search', 'no such product at all');
  await waitText('#products-none', 'No products.');
});

test('a variation is saved on its parent\'s path, without name or description, and keeps its name', async () => {
  const v = sql(dbFile, "SELECT id, parent_id, name FROM products WHERE type = 'variation' ORDER BY id LIMIT 1")[0];
  const parentBefore = await storeGet(store, `products/${v.parent_id}`);
  await openProduct(v);
  assert.equal(await page.textContent('#product-variation-note'),
    'A variation takes its name and description from its parent product, so only its price and stock are edited here.');
  assert.equal(await page.$('#product-name'), null);
  assert.equal(await page.$('#product-short-description'), null);

  await page.fill('#product-regular-price', '12,5');
  await page.fill('#product-sale-price', '');
  await saveAndWaitForNotice(v.name);

  const atStore = await storeGet(store, `products/${v.parent_id}/variations/${v.id}`);
  assert.equal(atStore.regular_price, '12.5');
  assert.equal(atStore.sale_price, '');
  const parentAfter = await storeGet(store, `products/${v.parent_id}`);
  assert.equal(parentAfter.name, parentBefore.name);
  assert.equal(parentAfter.short_description, parentBefore.short_description);
  assert.equal(parentAfter.date_modified_gmt, parentBefore.date_modified_gmt, 'the parent was not written');

  const local = localRow(v.id);
  assert.equal(local.name, v.name);
  assert.equal(local.regular_price, '12.5');
  assert.equal(local.price, 12.5);
  assert.equal(await page.textContent('#product-editor-title'), v.name);
});

test('each price check shows its text and sends nothing', async () => {
  const p = simpleProduct(0);
  const before = await storeGet(store, `products/${p.id}`);
  await openProduct(p);
  const cases = [
    ['', 'abc', 'A price is needed. Without one the item cannot be bought.'],
    ['1.234,5', '', 'That is not a price.'],
    ['-1', '', 'That is not a price.'],
    ['10', 'x', 'That is not a price.'],
    ['10', '10,0', 'The sale price has to be lower than the price. WooCommerce would accept it and then ignore it.'],
  ];
  for (const [regular, sale, text] of cases) {
    await page.fill('#product-regular-price', regular);
    await page.fill('#product-sale-price', sale);
    await page.click('#product-save');
    await waitText('#product-error', text);
  }
  const after = await storeGet(store, `products/${p.id}`);
  assert.equal(after.date_modified_gmt, before.date_modified_gmt, 'nothing reached the store');
  assert.equal(after.regular_price, before.regular_price);
});

test('a quantity stepped and typed is sent whole; the notice names the product as it was', async () => {
  const p = simpleProduct(1);
  await openProduct(p);
  if (!(await page.isChecked('#product-manage-stock'))) await page.check('#product-manage-stock');
  await page.waitForSelector('#product-quantity');

  await page.fill('#product-quantity', '0');
  await page.click('#product-qty-minus');
  await page.waitForFunction(() => document.querySelector('#product-quantity').value === '0');
  await page.click('#product-qty-plus');
  await page.click('#product-qty-plus');
  await page.waitForFunction(() => document.querySelector('#product-quantity').value === '2');
  await page.fill('#product-regular-price', '3');
  await page.fill('#product-sale-price', '');
  await page.fill('#product-name', `${p.name} nuevo`);
  await saveAndWaitForNotice(p.name);
  assert.equal((await storeGet(store, `products/${p.id}`)).stock_quantity, 2);
  await waitText('#product-editor-title', `${p.name} nuevo`);
  assert.equal(localRow(p.id).name, `${p.name} nuevo`);

  for (const [typed, sent] of [['2.5', 3], ['-4', 0]]) {
    await page.fill('#product-quantity', typed);
    await saveAndWaitForNotice(`${p.name} nuevo`, () => localRow(p.id).stock_quantity === sent);
    const atStore = await storeGet(store, `products/${p.id}`);
    assert.equal(atStore.stock_quantity, sent, `typed ${typed}`);
    assert.equal(localRow(p.id).stock_quantity, sent);
  }
});

test('switching the stock count off sends a null quantity with the chosen availability', async () => {
  const p = simpleProduct(2);
  await openProduct(p);
  if (!(await page.isChecked('#product-manage-stock'))) {
    await page.check('#product-manage-stock');
    await page.fill('#product-regular-price', '5');
    await saveAndWaitForNotice(p.name);
  }
  assert.equal((await storeGet(store, `products/${p.id}`)).manage_stock, true);

  await page.uncheck('#product-manage-stock');
  await page.waitForSelector('#product-status');
  assert.deepEqual(await page.$$eval('#product-status option', (els) => els.map((o) => o.textContent)),
    ['In stock', 'Out of stock', 'On backorder']);
  await page.selectOption('#product-status', 'onbackorder');
  await saveAndWaitForNotice(p.name, () => localRow(p.id).stock_status === 'onbackorder');

  const atStore = await storeGet(store, `products/${p.id}`);
  assert.equal(atStore.manage_stock, false);
  assert.equal(atStore.stock_quantity, null);
  assert.equal(atStore.stock_status, 'onbackorder');
  const local = localRow(p.id);
  assert.equal(local.manage_stock, 0);
  assert.equal(local.stock_quantity, null);
  assert.equal(local.stock_status, 'onbackorder');
  await page.waitForSelector(`#k-product-${p.id}`);
  assert.match(await page.textContent(`#k-product-${p.id}`), /On backorder/);
});

test('offline a product opens and is edited, but Save waits for a line', async () => {
  const p = simpleProduct(3);
  // The browser's own offline switch would cut the page's socket too, so the
  // page hears the events as the browser fires them.
  await page.evaluate(() => window.dispatchEvent(new Event('offline')));
  await waitText('#products-status', 'No connection. You can open a product, but saving needs a line.');
  await openProduct(p);
  await page.fill('#product-regular-price', '7');
  assert.ok(await page.isDisabled('#product-save'));

  await page.evaluate(() => window.dispatchEvent(new Event('online')));
  await page.waitForSelector('#products-status', { state: 'detached' });
  await page.waitForSelector('#product-save:not([disabled])');
});
