// The sync tab in Chromium: tolvan-serve on a fresh folder with the fake store
// behind it, set up through the first-run screens as a new user does. The whole
// road (set up, sync, sell, sync again), the full sync's question, the schedule,
// and orders the store refuses.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import https from 'node:https';
import path from 'node:path';
import { after, afterEach, before, describe, test } from 'node:test';

import { launchBrowser, newPage, openPage, sql as tillSql, startTill } from './support/harness.mjs';

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser?.close(); });

let till;
let page;
let context;
let problems;
afterEach(async () => {
  await context?.close();
  const code = await till?.stop();
  till = undefined;
  assert.equal(code, 0, 'the till ends cleanly');
  assert.deepEqual(problems, [], 'no script errors on the page');
});

const STORE = ['--simple', '6', '--variable', '0', '--categories', '2', '--customers', '2'];

// One statement on the till's database.
const sql = (statement, values = []) => tillSql(path.join(till.appData, 'tolvan.db'), statement, values);
const setting = (key) => sql('SELECT value FROM settings WHERE key = ?', [key])[0]?.value;

// Waits until the stored setting reads `value` (a save is written after the
// screen has shown it).
async function settingBecomes(key, value) {
  for (let i = 0; i < 200 && setting(key) !== value; i += 1) await new Promise((r) => setTimeout(r, 50));
  assert.equal(setting(key), value, key);
}

// A GET of the fake store's REST interface, as the till's keys see it.
function storeGet(route) {
  const { url, key, secret, ca } = till.store.values;
  return new Promise((resolve, reject) => {
    const request = https.get(`${url}/wp-json/wc/v3/${route}`, {
      ca: fs.readFileSync(ca),
      headers: { Authorization: 'Basic ' + Buffer.from(`${key}:${secret}`).toString('base64') },
    }, (res) => {
      let body = '';
      res.on('data', (d) => { body += d; });
      res.on('end', () => (res.statusCode === 200 ? resolve(JSON.parse(body)) : reject(new Error(body))));
    });
    request.on('error', reject);
  });
}

// A new till as a new user meets it: the language sheet, then the setup form
// with the fake store's address and keys.
async function firstStart(storeArgs = STORE) {
  till = await startTill({ storeArgs });
  ({ context, page, problems } = await newPage(browser));
  await openPage(page, till.url);
  await page.waitForSelector('#sheet-language[open]');
  await page.click('#language-en');
  await page.waitForFunction(() => !document.getElementById('sheet-language').open);
  await page.fill('#setup-woo_url', till.store.values.url);
  await page.fill('#setup-consumer_key', till.store.values.key);
  await page.fill('#setup-consumer_secret', till.store.values.secret);
  await page.click('#setup-save');
  await page.waitForSelector('.topbar');
}

const text = (selector) => page.textContent(selector);
const waitForText = (selector, expected) => page.waitForFunction(
  ([s, want]) => document.querySelector(s)?.textContent === want, [selector, expected], { timeout: 30000 });

async function openSyncTab() {
  await page.click('#tab-sync');
  await page.waitForSelector('#sync-panel');
}

// Presses `button` and waits for the end of the run it starts: a result that
// was not on the page before, with the buttons usable again. (The run may end
// before the page has been seen in between, with its buttons disabled.)
async function runFrom(button) {
  await page.evaluate(() => {
    const shown = document.getElementById('sync-result');
    if (shown) shown.tolvanSeen = true;  // the patcher keeps or replaces the element, never this mark
  });
  await page.click(button);
  await page.waitForFunction(() => {
    const result = document.getElementById('sync-result');
    return result && !result.tolvanSeen && !document.getElementById('sync-now').disabled;
  }, null, { timeout: 60000 });
}
const syncNow = () => runFrom('#sync-now');

const resultLine = (n) => text(`#sync-result-lines li:nth-child(${n})`);

// One product of the grid, paid by card; back on a new ticket.
async function sellOne() {
  await page.click('#tab-sale');
  await page.click('#grid .tile');
  await page.waitForSelector('#lines .line');
  await page.click('#sale-checkout');
  await page.waitForSelector('#checkout-panel');
  await page.selectOption('#checkout-method', 'card');
  await page.click('#checkout-confirm');
  await page.waitForSelector('#receipt');
  await page.click('#checkout-new-sale');
  await page.waitForSelector('#checkout', { state: 'detached' });
}

describe('sync', () => {
  test('the whole road: set up, Sync now fills the grid, a sale goes up with the next Sync now', async () => {
    await firstStart();
    await page.waitForSelector('#no-products');
    assert.equal(await page.locator('#grid .tile').count(), 0, 'a new till has no catalogue');

    await openSyncTab();
    assert.equal(await text('#sync-last'), 'Last sync: Never');
    await syncNow();
    assert.equal(await resultLine(1), 'Products received: 6');
    assert.equal(await page.locator('#sync-error').count(), 0);
    assert.notEqual(await text('#sync-last'), 'Last sync: Never');
    assert.equal(await text('#sync-pending'), 'Orders waiting to be sent: 0');

    await page.click('#tab-sale');
    await page.waitForSelector('#grid .tile');
    assert.equal(await page.locator('#grid .tile').count(), 6);

    await sellOne();
    const [order] = sql('SELECT id, sync_status, total FROM orders');
    assert.equal(order.sync_status, 'pending');
    await openSyncTab();
    await waitForText('#sync-pending', 'Orders waiting to be sent: 1');
    await syncNow();
    assert.equal(await resultLine(5), 'Orders sent: 1');
    assert.equal(await text('#sync-pending'), 'Orders waiting to be sent: 0');
    assert.equal(await resultLine(1), 'Products received: 0', 'the second run reads only what changed');

    const [synced] = sql('SELECT sync_status, woo_order_id FROM orders');
    assert.equal(synced.sync_status, 'synced');
    const atStore = await storeGet(`orders/${synced.woo_order_id}`);
    assert.equal(Number(atStore.total), order.total);
    assert.ok(atStore.meta_data.some((m) => m.value === order.id), 'the store order carries the till sale');
  });

  test('a full sync asks first: declined nothing happens, accepted it reads everything again', async () => {
    await firstStart();
    await openSyncTab();
    await syncNow();
    const watermark = setting('last_sync_at');
    assert.ok(watermark);
    sql('DELETE FROM products WHERE id = (SELECT MIN(id) FROM products)');

    // The question holds up the page until it is answered: answered by the listener.
    const asked = new Promise((resolve) => {
      page.once('dialog', async (d) => {
        await d.dismiss();
        resolve(d.message());
      });
    });
    await page.click('#sync-full');
    assert.equal(await asked, 'This fetches the whole catalogue, with every variation and image. On a large ' +
      'store it is slow and heavy on the server. Continue?');
    // Events reach the interface in order: once a tab change after the answer has
    // been drawn, the answer has been heard.
    await page.click('#tab-sale');
    await page.waitForSelector('#sale');
    await openSyncTab();
    assert.equal(await page.locator('#sync-now:disabled').count(), 0, 'declined: no run');
    assert.equal(setting('last_sync_at'), watermark, 'declined: the watermark stays');
    assert.equal(sql('SELECT COUNT(*) AS n FROM products')[0].n, 5);

    page.once('dialog', (d) => d.accept());
    await runFrom('#sync-full');
    assert.equal(await resultLine(1), 'Products received: 6', 'the whole catalogue again');
    assert.equal(sql('SELECT COUNT(*) AS n FROM products')[0].n, 6);
    assert.notEqual(setting('last_sync_at'), watermark);
  });

  test('the schedule: switched on, and a list of times normalised and saved on leaving the field', async () => {
    await firstStart();
    await openSyncTab();
    assert.ok(await page.locator('#sync-time').isDisabled(), 'without automatic sync the time cannot be set');
    await page.check('#sync-auto');
    await page.waitForSelector('#sync-many:not(:disabled)');
    await settingBecomes('sync_enabled', '1');

    await page.check('#sync-many');
    await page.waitForSelector('#sync-times');
    await page.fill('#sync-times', '20:00, 7:5, 25:00, 20:00');
    assert.equal(setting('sync_time'), undefined, 'typing saves nothing');
    await page.press('#sync-times', 'Tab');
    await page.waitForFunction(() => document.getElementById('sync-times').value === '07:05, 20:00');
    await settingBecomes('sync_time', '07:05, 20:00');

    // Unticking collapses the list to its earliest time.
    await page.uncheck('#sync-many');
    await page.waitForSelector('#sync-time');
    assert.equal(await page.inputValue('#sync-time'), '07:05');
    await settingBecomes('sync_time', '07:05');
  });

  test('orders the store refuses are counted as failed and their lines shown', async () => {
    await firstStart([...STORE, '--refuse', 'POST:orders:400']);
    await openSyncTab();
    await syncNow();
    await sellOne();
    await openSyncTab();
    await syncNow();
    await waitForText('#sync-failed', 'Orders with errors (will retry): 1');
    assert.equal(await text('#sync-pending'), 'Orders waiting to be sent: 0');
    assert.equal(await resultLine(5), 'Orders sent: 0');
    assert.match(await text('#sync-result-errors'), /^Errors: Pedido [0-9a-f]{8}: POST orders -> 400 /);
    assert.ok(!(await page.content()).includes(till.store.values.secret), 'no store secret on the page');
    assert.equal(sql("SELECT COUNT(*) AS n FROM orders WHERE sync_status = 'error'")[0].n, 1);
  });
});
