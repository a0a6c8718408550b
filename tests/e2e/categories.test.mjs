// The Categories tab in Chromium: tolvan-serve on a catalogue pulled from the
// fake store (store_pull, as a first start's sync run does), writing straight to
// that store, with categories made at the till going up with "Sync now".
//
// One till serves the whole file and the tests run in order, each on a page of
// its own and on categories no other test changes. What the store holds is read
// back over its REST interface, what the till holds with python3's sqlite3.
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
  till = await startTill({ prefix: 'tolvan-categories-', pullArgs: ['--locale', 'en'],
    storeArgs: ['--simple', '12', '--variable', '3', '--variations', '2', '--categories', '4', '--customers', '0'] });
  ({ store, serve, dbFile } = till);
});
after(async () => {
  await browser?.close();
  const code = await till?.stop();
  assert.equal(code, 0, 'tolvan-serve ends cleanly');
  for (const secret of secrets()) assert.ok(!serve.stderr().includes(secret), 'the store secret is in no log line');
});

// The secret as typed and as it travels in the Authorization header.
function secrets() {
  const { key, secret } = store.values;
  return [secret, Buffer.from(`${key}:${secret}`).toString('base64')];
}

let context;
let page;
let problems;
beforeEach(async () => {
  ({ context, page, problems } = await newPage(browser));
  await openPage(page, serve.values.url);
  await page.click('#tab-categories');
  await page.waitForSelector('#category-list li[id^="k-category-"]');
});
afterEach(async () => {
  const content = await page.content();
  for (const secret of secrets()) assert.ok(!content.includes(secret), 'the store secret never reaches the page');
  await context?.close();
  assert.deepEqual(problems, [], 'no errors in the page');
});

// ---- helpers --------------------------------------------------------------------

const text = (selector) => page.textContent(selector);
async function waitText(selector, want) {
  await page.waitForFunction(([s, w]) => document.querySelector(s)?.textContent === w, [selector, want],
    { timeout: 15000 });
}

function rowOf(name) {
  return sql(dbFile, 'SELECT id, name, slug, description, parent_id FROM categories WHERE name = ?', [name])[0];
}

// Each category's simple and variable products, one per time their id list names it.
function productCounts() {
  const counts = {};
  for (const r of sql(dbFile, `SELECT c.id AS id, (SELECT COUNT(*) FROM products p, json_each(p.category_ids) j
                                 WHERE j.value = c.id AND p.type IN ('simple', 'variable')) AS n FROM categories c`)) {
    counts[r.id] = r.n;
  }
  return counts;
}

async function setOnline(online) {
  // The browser's own offline switch would cut the page's socket too, so the
  // page hears the events as the browser fires them.
  await page.evaluate((on) => window.dispatchEvent(new Event(on ? 'online' : 'offline')), online);
}

async function create(name, { slug = '', description = '' } = {}) {
  await page.click('#categories-new');
  await page.fill('#category-new-name', name);
  await page.fill('#category-new-slug', slug);
  await page.fill('#category-new-description', description);
  await page.click('#category-create');
}

async function openEditor(id) {
  await page.click(`#category-edit-${id}`);
  await page.waitForSelector(`#k-category-${id}.editing`);
}

// Delete in the editor of the row, then in the sheet.
async function deleteRow(id) {
  await openEditor(id);
  await page.click('#category-delete');
  await page.waitForSelector('#sheet-category-delete[open]');
}

async function syncNow() {
  await page.click('#tab-sync');
  await page.waitForSelector('#sync-panel');
  await page.click('#sync-now');
  await page.waitForFunction(() => document.getElementById('sync-result') && !document.getElementById('sync-now').disabled,
    null, { timeout: 60000 });
  await page.click('#tab-categories');
  await page.waitForSelector('#category-list li[id^="k-category-"]');
}

// ---- tests ----------------------------------------------------------------------

test('the list counts simple and variable products, and the delete warning says how many', async () => {
  const counts = productCounts();
  const rows = sql(dbFile, 'SELECT id, name, slug FROM categories ORDER BY name');
  assert.deepEqual(await page.$$eval('#category-list > li', (els) => els.map((el) => el.id)),
    rows.map((r) => `k-category-${r.id}`));
  const busiest = rows.reduce((a, b) => (counts[b.id] > counts[a.id] ? b : a));
  assert.ok(counts[busiest.id] > 1, 'a category with several products');
  const item = await text(`#k-category-${busiest.id}`);
  assert.ok(item.includes(`/${busiest.slug}`) && item.includes(`${counts[busiest.id]} products`), item);

  await deleteRow(busiest.id);
  assert.equal(await text('#category-delete-title'), 'Delete this category?');
  assert.equal(await text('#category-delete-name'), busiest.name);
  assert.equal(await text('#category-delete-warning'),
    `Its ${counts[busiest.id]} products will move to "Uncategorized" in your store. ` +
    'WooCommerce keeps no trash for categories: this cannot be undone.');
  // Escape closes the sheet and forgets the row; the editor stays.
  await page.keyboard.press('Escape');
  await page.waitForFunction(() => !document.getElementById('sheet-category-delete').open);
  await page.click('#category-delete');
  await page.waitForSelector('#sheet-category-delete[open]');
  await page.click('#category-delete-cancel');
  await page.waitForFunction(() => !document.getElementById('sheet-category-delete').open);
  assert.ok(await page.isVisible(`#k-category-${busiest.id}.editing`));
  assert.equal((await storeGet(store, `products/categories/${busiest.id}`)).name, busiest.name);
});

test('created online: the store has it under the id the till keeps, and its texts stay text', async () => {
  const name = 'Té & <i>Café</i>';
  await create(`  ${name} `, { description: '<b>Recién</b> molido' });
  await waitText('#categories-notice', 'Category created.');
  const row = rowOf(name);
  assert.ok(row.id > 0, `a store id, not ${row.id}`);
  const atStore = await storeGet(store, `products/categories/${row.id}`);
  assert.equal(atStore.name, name);
  assert.equal(atStore.description, '<b>Recién</b> molido');
  assert.equal(row.slug, atStore.slug, 'the slug the store made');
  assert.equal(row.description, '<b>Recién</b> molido');

  await page.waitForSelector(`#k-category-${row.id}`);
  assert.ok((await text(`#k-category-${row.id}`)).startsWith(name));
  assert.equal(await page.$('#category-list i'), null, 'a name is never markup');
  await openEditor(row.id);
  assert.equal(await page.inputValue('#category-editor-description'), '<b>Recién</b> molido');
  assert.equal(await page.$('#category-list b'), null);
});

test('created offline or with the store unset at that moment: a local row that the next sync run sends', async () => {
  const storeCount = (await storeGet(store, 'products/categories?per_page=100')).length;
  const storeRow = sql(dbFile, 'SELECT id FROM categories WHERE id > 0 LIMIT 1')[0];

  await setOnline(false);
  await waitText('#categories-status',
    'No connection. Categories already in your store cannot be edited until it comes back.');
  assert.ok(await page.isDisabled(`#category-edit-${storeRow.id}`), 'a store row waits for a line');
  await page.click('#categories-new');
  assert.equal(await text('#categories-local-hint'),
    'Without a connection to your store it is created here and goes up on the next sync.');
  await page.fill('#category-new-name', '   ');
  assert.ok(await page.isDisabled('#category-create'), 'a blank name cannot be created');
  await page.click('#categories-new');  // Cancel
  await create('Sin línea', { slug: 'sin-linea' });
  await waitText('#categories-notice', 'Category created.');
  await setOnline(true);
  await page.waitForSelector('#categories-status', { state: 'detached' });

  // Online, but the settings read afresh lack the secret: made here as well.
  const secret = sql(dbFile, "SELECT value FROM settings WHERE key = 'consumer_secret'")[0].value;
  sql(dbFile, "UPDATE settings SET value = '' WHERE key = 'consumer_secret'");
  try {
    await create('Sin tienda');
    await waitText('#categories-notice', 'Category created.');
  } finally {
    sql(dbFile, "UPDATE settings SET value = ? WHERE key = 'consumer_secret'", [secret]);
  }
  const offline = rowOf('Sin línea');
  const unset = rowOf('Sin tienda');
  assert.ok(offline.id < 0 && unset.id < 0 && unset.id < offline.id, `${offline.id}, ${unset.id}`);
  for (const row of [offline, unset]) {
    await page.waitForSelector(`#k-category-${row.id}`);
    assert.ok((await text(`#k-category-${row.id}`)).includes('(not in your store yet)'));
  }
  assert.equal((await storeGet(store, 'products/categories?per_page=100')).length, storeCount);

  // A local row is edited here only, and even offline; its deletion touches nothing in the store.
  await setOnline(false);
  await openEditor(offline.id);
  await page.fill('#category-editor-name', 'Sin línea, editada');
  await page.fill('#category-editor-description', 'Hecha en la caja');
  await page.click('#category-save');
  await waitText('#categories-notice', 'Category saved.');
  await page.waitForSelector(`#k-category-${offline.id}:not(.editing)`);
  await deleteRow(unset.id);
  assert.equal(await text('#category-delete-warning'),
    'It only exists on this till and has never reached your store, so nothing changes there.');
  await page.click('#category-delete-confirm');
  await waitText('#categories-notice', '"Sin tienda" deleted.');
  await page.waitForSelector(`#k-category-${unset.id}`, { state: 'detached' });
  assert.equal(rowOf('Sin tienda'), undefined);
  await setOnline(true);
  assert.equal((await storeGet(store, 'products/categories?per_page=100')).length, storeCount);

  await syncNow();
  const sent = rowOf('Sin línea, editada');
  assert.ok(sent.id > 0, `renumbered to the store's id, not ${sent.id}`);
  const atStore = await storeGet(store, `products/categories/${sent.id}`);
  assert.equal(atStore.slug, 'sin-linea');
  assert.equal(atStore.description, 'Hecha en la caja');
  assert.equal((await storeGet(store, 'products/categories?per_page=100')).length, storeCount + 1);
  await page.waitForSelector(`#k-category-${sent.id}`);
  assert.ok(!(await text(`#k-category-${sent.id}`)).includes('(not in your store yet)'));
});

test('a store category is edited and deleted in the store, and its products keep the id here', async () => {
  const counts = productCounts();
  const row = sql(dbFile, 'SELECT id, name, parent_id FROM categories WHERE id > 0 AND parent_id IS NOT NULL')
    .reduce((a, b) => (counts[b.id] > counts[a.id] ? b : a));
  assert.ok(counts[row.id] > 0);
  const before = sql(dbFile, 'SELECT id, category_ids FROM products ORDER BY id');

  await openEditor(row.id);
  await page.fill('#category-editor-name', `${row.name} nueva`);
  await page.fill('#category-editor-slug', '');
  await page.fill('#category-editor-description', 'Otra');
  await page.click('#category-save');
  await waitText('#categories-notice', 'Category saved.');
  const atStore = await storeGet(store, `products/categories/${row.id}`);
  assert.equal(atStore.name, `${row.name} nueva`);
  assert.equal(atStore.description, 'Otra');
  assert.notEqual(atStore.slug, '', 'the store made a slug for the empty one');
  assert.deepEqual(rowOf(`${row.name} nueva`),
    { id: row.id, name: `${row.name} nueva`, slug: atStore.slug, description: 'Otra', parent_id: row.parent_id });

  await deleteRow(row.id);
  assert.equal(await text('#category-delete-warning'),
    `Its ${counts[row.id]} products will move to "Uncategorized" in your store. ` +
    'WooCommerce keeps no trash for categories: this cannot be undone.');
  await page.click('#category-delete-confirm');
  await waitText('#categories-notice', `"${row.name} nueva" deleted.`);
  await page.waitForSelector(`#k-category-${row.id}`, { state: 'detached' });
  await assert.rejects(storeGet(store, `products/categories/${row.id}`), /-> 404/);
  assert.equal(rowOf(`${row.name} nueva`), undefined);
  assert.deepEqual(sql(dbFile, 'SELECT id, category_ids FROM products ORDER BY id'), before);
});

test('a store refusal shows the client\'s error text and keeps what was typed', async () => {
  // A name taken at the top level, where a new category goes.
  const taken = sql(dbFile, 'SELECT id, name FROM categories WHERE id > 0 AND parent_id IS NULL ORDER BY id LIMIT 1')[0];
  await create(taken.name, { description: 'Otra vez' });
  await page.waitForSelector('#categories-error');
  const error = await text('#categories-error');
  assert.match(error, /^POST products\/categories -> 400 \{"code":"term_exists","message":"A term with the name provided already exists with this parent\."/);
  assert.equal(await page.inputValue('#category-new-name'), taken.name);
  assert.equal(await page.inputValue('#category-new-description'), 'Otra vez');
  assert.ok(await page.isEnabled('#category-create'));

  // An edit the store refuses leaves the row as it was.
  const other = sql(dbFile, 'SELECT id, name, slug FROM categories WHERE id > 0 AND id <> ? ORDER BY id LIMIT 1',
    [taken.id])[0];
  const slug = sql(dbFile, 'SELECT slug FROM categories WHERE id = ?', [taken.id])[0].slug;
  await openEditor(other.id);
  await page.fill('#category-editor-slug', slug);
  await page.click('#category-save');
  await page.waitForFunction((id) => document.getElementById('categories-error')?.textContent
    .startsWith(`PUT products/categories/${id} -> 400 {"code":"duplicate_term_slug"`), other.id);
  assert.ok(await page.isVisible(`#k-category-${other.id}.editing`));
  assert.deepEqual(sql(dbFile, 'SELECT id, name, slug FROM categories WHERE id = ?', [other.id])[0], other);

  // A deletion the store refuses closes the sheet and keeps the row and its editor.
  sql(dbFile, "INSERT INTO categories (id, name, slug) VALUES (999999, 'Fantasma', 'fantasma')");
  await page.fill('#categories-search', 'Fantasma');
  await deleteRow(999999);
  await page.click('#category-delete-confirm');
  await page.waitForFunction(() => document.getElementById('categories-error')?.textContent
    .startsWith('DELETE products/categories/999999 -> 404 {"code":"woocommerce_rest_term_invalid"'));
  await page.waitForFunction(() => !document.getElementById('sheet-category-delete').open);
  assert.ok(await page.isVisible('#k-category-999999.editing'));
  assert.equal(rowOf('Fantasma').id, 999999);
});
