// The Customers tab in Chromium: tolvan-serve on a till that has pulled its
// customers from the fake store (store_pull, as a first start's sync run does),
// with sales recorded at the till for some of them, one of them uploaded to the
// store by a second sync run.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { binary, launchBrowser, newAppData, newPage, openPage, pullFromStore, startProgram } from './support/harness.mjs';

// Runs statements on the till's database, or reads rows (python3's sqlite3).
function sql(dbFile, statements) {
  execFileSync('python3', ['-c', 'import sqlite3,sys\nc=sqlite3.connect(sys.argv[1])\nc.executescript(sys.argv[2])\nc.commit()',
    dbFile, statements]);
}
function rows(dbFile, query) {
  const script = 'import json,sqlite3,sys\nc=sqlite3.connect(sys.argv[1])\nc.row_factory=sqlite3.Row\n' +
    'print(json.dumps([dict(r) for r in c.execute(sys.argv[2])]))';
  return JSON.parse(execFileSync('python3', ['-c', script, dbFile, query]).toString());
}

// A till sale of a custom line, paid by card, not yet uploaded.
function tillSale(id, customer, ticket, total, at) {
  return `INSERT INTO orders (id, customer_id, ticket_number, subtotal, total, payment_method, created_at)
            VALUES ('${id}', ${customer}, ${ticket}, ${total}, ${total}, 'card', '${at}');
          INSERT INTO order_items (order_id, product_id, name, qty, unit_price, list_price, line_total, tax_rate)
            VALUES ('${id}', -1, 'Gift', 1, ${total}, ${total}, ${total}, 0);
          INSERT INTO order_payments (order_id, seq, method, amount) VALUES ('${id}', 1, 'card', ${total});`;
}

// The fake store and a till that pulled it; `prepare` works on the database
// between the pull and the start of tolvan-serve.
async function startTill(storeArgs, prepare) {
  const { root, appData } = newAppData('tolvan-customers-');
  const store = await startProgram(binary('FAKE_STORE'), storeArgs);
  const dbFile = path.join(appData, 'tolvan.db');
  let serve;
  try {
    pullFromStore(store, appData);
    await prepare?.(dbFile, store, appData);
    serve = await startProgram(binary('TOLVAN_SERVE'), ['--port', '0', '--app-data', appData, '--extra-ca', store.values.ca]);
  } catch (err) {
    await store.stop();
    throw err;
  }
  return {
    dbFile, store, serve,
    async stop() {
      assert.equal(await serve.stop(), 0, 'tolvan-serve ends with 0');
      await store.stop();
      fs.rmSync(root, { recursive: true, force: true });
    },
  };
}

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser?.close(); });

async function openCustomers(till) {
  const opened = await newPage(browser);
  await openPage(opened.page, till.serve.values.url);
  await opened.page.click('#tab-customers');
  await opened.page.locator('#customers-search').waitFor();
  return opened;
}

// The history's rows as [reference, source] pairs.
async function historyRows(page) {
  return page.$$eval('#history-table tr', (trs) => trs.map((tr) => [tr.cells[1].textContent, tr.cells[2].textContent]));
}

describe('customers with the points kept by the till', () => {
  let till;
  let page;
  let context;
  let problems;
  let ana;       // a store customer with till sales, one of them uploaded
  let uploaded;  // that sale's store id

  before(async () => {
    till = await startTill(['--simple', '4', '--variable', '0', '--customers', '3', '--orders', '30'], (dbFile, store, appData) => {
      [ana] = rows(dbFile, "SELECT id, first_name, last_name FROM customers WHERE first_name <> '' ORDER BY id LIMIT 1");
      sql(dbFile, `INSERT INTO settings (key, value) VALUES ('loyalty_enabled', '1'), ('ticket_prefix', 'T-');
                   ${tillSale('sale-up', ana.id, 7, 12.5, '2025-06-01T10:00:00.000Z')}`);
      pullFromStore(store, appData);  // uploads the sale; the store has no loyalty extension: "local"
      [{ woo_order_id: uploaded }] = rows(dbFile, "SELECT woo_order_id FROM orders WHERE id = 'sale-up'");
      assert.ok(uploaded > 0, 'the sale was uploaded');
      sql(dbFile, `${tillSale('sale-old', ana.id, 'NULL', 3, '2025-01-01T10:00:00.000Z')}
                   UPDATE orders SET sync_status = 'synced', woo_order_id = NULL WHERE id = 'sale-old';
                   INSERT INTO loyalty_ledger (customer_id, points, points_remaining, type, description, created_at)
                     VALUES (${ana.id}, 12, 12, 'earned', 'Sale <b>T-0007</b>', '2025-06-01T10:00:00.000Z');
                   UPDATE customers SET loyalty_points = 12 WHERE id = ${ana.id};`);
      assert.equal(rows(dbFile, "SELECT value FROM settings WHERE key = 'loyalty_source'")[0].value, 'local');
    });
    ({ context, page, problems } = await openCustomers(till));
  });
  after(async () => {
    await context?.close();
    await till?.stop();
  });

  test('a customer created at the till is not yet in the store and has no web button', async () => {
    await page.click('#customers-new');
    await page.locator('#customers-first').fill('Zoe');
    await page.locator('#customers-email').fill('zoe@example.com');
    await page.click('#customers-create');
    await page.locator('#customers-notice', { hasText: 'Customer created (will be sent on next sync).' }).waitFor();
    assert.equal(await page.locator('#customers-first').count(), 0, 'the form is closed');

    await page.locator('#customers-search').fill('zoe');
    const row = page.locator('.customer-row', { hasText: 'Zoe' });
    await row.locator('text=(not in your store yet)').waitFor();
    await row.click();
    await page.locator('#history-unsynced').waitFor();
    assert.equal(await row.getAttribute('aria-pressed'), 'true');
    assert.equal(await page.locator('#history-none').innerText(), 'No orders yet.');
    assert.equal(await page.locator('#loyalty-unsynced').count(), 1);
    assert.equal(await page.locator('#history-web').count(), 0, 'no web button');
    assert.deepEqual(problems, []);
  });

  test("the points card shows the till's ledger", async () => {
    await page.locator('#customers-search').fill('');
    await page.locator(`#customer-row-${ana.id}`).click();
    await page.locator('#loyalty-balance', { hasText: 'Points balance 12 points' }).waitFor();
    // The balance and the ledger are read apart: the table may come in a later render.
    await page.locator('#loyalty-table td', { hasText: 'Earned' }).waitFor();
    const cells = await page.$$eval('#loyalty-table td', (tds) => tds.map((td) => td.textContent));
    assert.deepEqual(cells.slice(1), ['Earned', 'Sale <b>T-0007</b>', '+12'], 'a description is text, never markup');
    assert.equal(await page.locator('#loyalty-table b').count(), 0);
  });

  test("the history merges the till's sales with the store's orders, an uploaded one once", async () => {
    await page.locator('#history-table').waitFor();
    assert.deepEqual(await historyRows(page), [['T-0007', 'Till'], ['\u2014', 'Till']]);
    await page.click('#history-web');
    await page.locator('#history-web').waitFor({ state: 'detached' });
    const merged = await historyRows(page);
    assert.ok(merged.some(([, source]) => source === 'Web'), 'the store has orders of this customer');
    assert.equal(merged.filter(([ref]) => ref === 'T-0007').length, 1);
    assert.equal(merged.filter(([ref]) => ref === `#${uploaded}`).length, 0, 'the uploaded order is not listed again');
    assert.match(await page.locator('#history-summary').innerText(), new RegExp(`^${merged.length} orders · `));
    assert.equal(await page.locator('#history-web-unavailable').count(), 0);
  });
});

describe('customers while the store is slow or gone', () => {
  let till;
  let page;
  let context;
  let ana;
  let bruno;

  before(async () => {
    // The first store request is answered after 1.5 s, the second after 4 s.
    till = await startTill(['--simple', '2', '--variable', '0', '--customers', '3', '--orders', '30',
      '--slow-orders', '1500,4000'], (dbFile) => {
      [ana, bruno] = rows(dbFile, "SELECT id, first_name, last_name FROM customers WHERE first_name <> '' ORDER BY id LIMIT 2");
      sql(dbFile, `${tillSale('a1', ana.id, 11, 5, '2025-06-01T10:00:00.000Z')}
                   ${tillSale('b1', bruno.id, 22, 6, '2025-06-02T10:00:00.000Z')}
                   UPDATE orders SET sync_status = 'synced';`);
    });
    ({ context, page } = await openCustomers(till));
  });
  after(async () => {
    await context?.close();
    await till?.stop();
  });

  test("a late store answer for another customer does not replace the history", async () => {
    // Notes whether Ana's sale ever shows under Bruno's name.
    await page.evaluate((anaName) => {
      window.__mixed = false;
      new MutationObserver(() => {
        const title = document.getElementById('history-title')?.textContent ?? '';
        const table = document.getElementById('history-table')?.textContent ?? '';
        if (title !== anaName && table.includes('0011')) window.__mixed = true;
      }).observe(document.getElementById('root'), { subtree: true, childList: true, characterData: true });
    }, `${ana.first_name} ${ana.last_name}`.trim());

    await page.locator(`#customer-row-${ana.id}`).click();
    await page.locator('#history-table', { hasText: '0011' }).waitFor();
    await page.click('#history-web');
    await page.locator('#history-web', { hasText: 'Loading web orders' }).waitFor();

    await page.locator(`#customer-row-${bruno.id}`).click();
    await page.locator('#history-table', { hasText: '0022' }).waitFor();
    // Bruno's own request is answered well after Ana's.
    await page.click('#history-web');
    await page.locator('#history-web').waitFor({ state: 'detached', timeout: 15000 });
    assert.equal(await page.locator('#history-title').innerText(), `${bruno.first_name} ${bruno.last_name}`.trim());
    const merged = await historyRows(page);
    assert.ok(merged.some(([ref]) => ref === '0022'));
    assert.ok(!merged.some(([ref]) => ref === '0011'));
    assert.equal(await page.evaluate(() => window.__mixed), false, "Ana's answer never showed under Bruno");
  });

  test('a failed store request keeps the till lines and shows only the web-unavailable text', async () => {
    await till.store.stop();
    await page.locator(`#customer-row-${ana.id}`).click();
    await page.locator('#history-table', { hasText: '0011' }).waitFor();
    await page.click('#history-web');
    const notice = page.locator('#history-web-unavailable');
    await notice.waitFor();
    assert.equal(await notice.innerText(),
      'Orders placed on the web could not be fetched. What is shown was sold at this till.');
    assert.deepEqual(await historyRows(page), [['0011', 'Till']]);
    assert.equal(await page.locator('#history-web').count(), 0);
    const shown = await page.locator('#root').innerText();
    const port = new URL(till.store.values.url).port;
    for (const secret of [till.store.values.key, till.store.values.secret, port, 'wp-json']) {
      assert.ok(!shown.includes(secret), `the page shows nothing of ${secret}`);
    }
  });
});
