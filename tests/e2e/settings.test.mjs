// The settings screen in Chromium: tolvan-serve with the fake store behind it.
// Saving and its notice, the page-size field, the tax texts, the receipt preview,
// and the loyalty transfer box against the store's loyalty extension.
//
// A till that has synced once is made with store_pull (a first start and one sync
// run), changed with python3's sqlite3 where a test needs a state the screens
// cannot make yet, and then served by tolvan-serve.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, afterEach, before, describe, test } from 'node:test';

import { binary, launchBrowser, newAppData, newPage, openPage, pullFromStore, sql, startProgram } from './support/harness.mjs';

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser?.close(); });

function setSetting(dbFile, key, value) {
  sql(dbFile, 'INSERT INTO settings (key, value) VALUES (?, ?) ON CONFLICT(key) DO UPDATE SET value = excluded.value',
    [key, value]);
}

function setting(dbFile, key) {
  const rows = sql(dbFile, 'SELECT value FROM settings WHERE key = ?', [key]);
  return rows.length ? rows[0].value : undefined;
}

// The fake store, and a till folder that has synced with it once (store_pull);
// `prepare(dbFile)` changes the database before the till is served.
async function startSyncedTill({ storeArgs = ['--simple', '4', '--customers', '3'], prepare } = {}) {
  const { root, appData } = newAppData('tolvan-settings-');
  const store = await startProgram(binary('FAKE_STORE'), storeArgs);
  let serve;
  try {
    pullFromStore(store, appData, ['--locale', 'en']);
    const dbFile = path.join(appData, 'tolvan.db');
    if (prepare) prepare(dbFile);
    serve = await startProgram(binary('TOLVAN_SERVE'),
      ['--port', '0', '--app-data', appData, '--extra-ca', store.values.ca]);
  } catch (err) {
    await store.stop();
    throw err;
  }
  return {
    dbFile: path.join(appData, 'tolvan.db'),
    url: serve.values.url,
    store,
    async stop() {
      const code = await serve.stop();
      await store.stop();
      fs.rmSync(root, { recursive: true, force: true });
      return code;
    },
  };
}

let till;
let page;
let context;
let problems;

async function openSettings(options) {
  till = await startSyncedTill(options);
  ({ context, page, problems } = await newPage(browser));
  await openPage(page, till.url);
  await page.waitForSelector('#tab-settings');
  await page.click('#tab-settings');
  await page.waitForSelector('#settings-save');
}

afterEach(async () => {
  await context?.close();
  const code = await till?.stop();
  till = undefined;
  assert.equal(code, 0, 'the till ends cleanly');
  assert.deepEqual(problems, [], 'no script errors on the page');
});

describe('saving', () => {
  test('Save writes what was typed and shows the saved notice for a while', async () => {
    await openSettings();
    const before = {
      counter: setting(till.dbFile, 'ticket_next_number'),
      watermark: setting(till.dbFile, 'last_sync_at'),
    };
    await page.fill('#settings-store_name', 'Quenmar');
    await page.fill('#settings-ticket_footer', 'Thanks!\nSee you soon');
    await page.click('#settings-save');
    await page.waitForSelector('#settings-saved.ok');
    const shown = Date.now();
    assert.equal(await page.textContent('#settings-saved'), 'Saved ✓');
    // It goes by itself, three seconds after the save ended (never sooner).
    await page.waitForSelector('#settings-saved', { state: 'detached', timeout: 8000 });
    assert.ok(Date.now() - shown >= 2500, `shown for ${Date.now() - shown} ms`);
    assert.equal(setting(till.dbFile, 'store_name'), 'Quenmar');
    assert.equal(setting(till.dbFile, 'ticket_footer'), 'Thanks!\nSee you soon');
    assert.equal(setting(till.dbFile, 'ticket_next_number'), before.counter);
    assert.equal(setting(till.dbFile, 'last_sync_at'), before.watermark);
    // The form keeps its values after the notice.
    assert.equal(await page.inputValue('#settings-store_name'), 'Quenmar');
  });

  test('the page size is bounded in the field and stored as typed', async () => {
    await openSettings();
    const field = await page.$eval('#settings-sync_page_size',
      (f) => ({ type: f.type, min: f.min, max: f.max, placeholder: f.placeholder }));
    assert.deepEqual(field, { type: 'number', min: '1', max: '100', placeholder: '25' });
    await page.fill('#settings-sync_page_size', '500');
    assert.equal(await page.$eval('#settings-sync_page_size', (f) => f.validity.rangeOverflow), true);
    await page.click('#settings-save');
    await page.waitForSelector('#settings-saved');
    assert.equal(setting(till.dbFile, 'sync_page_size'), '500');
    await page.fill('#settings-sync_page_size', '');
    await page.click('#settings-save');
    await waitForSetting('sync_page_size', '');
  });
});

async function waitForSetting(key, value) {
  const end = Date.now() + 10000;
  while (Date.now() < end) {
    if (setting(till.dbFile, key) === value) return;
    await new Promise((r) => setTimeout(r, 50));
  }
  assert.equal(setting(till.dbFile, key), value, key);
}

describe('tax', () => {
  test('a store that sends its taxes: no rate field, the class count and the excluded-tax warning', async () => {
    await openSettings({ prepare: (db) => setSetting(db, 'tax_prices_include', '0') });
    assert.equal(setting(till.dbFile, 'tax_source'), 'store');
    const classes = setting(till.dbFile, 'tax_classes');
    assert.equal(await page.locator('#settings-tax_rate').count(), 0);
    assert.equal(await page.textContent('#settings-tax-text'),
      `Rates come from your store (${classes} tax classes) and refresh on every sync. This field is not used.`);
    assert.equal(await page.getAttribute('#settings-tax-warning', 'class'), 'error');
  });

  test('the manual mode shows the rate field and its text', async () => {
    await openSettings({ prepare: (db) => setSetting(db, 'tax_source', 'manual') });
    assert.equal(await page.getAttribute('#settings-tax_rate', 'step'), '0.01');
    assert.equal(await page.textContent('#settings-tax-text'),
      'Your store has not been asked yet. Sync; if the API key cannot read the settings, this number is used.');
    assert.equal(await page.locator('#settings-tax-warning').count(), 0);
  });
});

describe('receipt preview', () => {
  test('follows the ticket fields and the currency at once', async () => {
    await openSettings({ prepare: (db) => setSetting(db, 'ticket_next_number', '42') });
    const preview = () => page.textContent('#settings-preview');
    assert.match(await preview(), /^Ticket/);
    assert.equal(await page.textContent('#settings-preview-number'), '0042');
    assert.equal(await page.locator('#settings-preview .receipt-discount').count(), 1);
    assert.match(await preview(), /€/);

    await page.fill('#settings-store_name', 'Quenmar');
    await page.fill('#settings-ticket_prefix', 'T-');
    await page.fill('#settings-ticket_header', 'Main St 1\nTax ID 123');
    await page.fill('#settings-currency', 'XY');
    await page.waitForFunction(() => document.getElementById('settings-preview').textContent.includes('10.20 XY'));
    // The box as the interface holds it: a render made before the click may still
    // show it ticked for a moment.
    await page.click('#settings-ticket_show_surcharge');
    await page.waitForFunction(() => document.querySelectorAll('#settings-preview .receipt-discount').length === 0);
    assert.equal(await page.isChecked('#settings-ticket_show_surcharge'), false);
    assert.equal(await page.textContent('#settings-preview-number'), 'T-0042');
    assert.match(await preview(), /^Quenmar/);
    assert.match(await preview(), /10\.20 XY/);
    assert.ok(!(await preview()).includes('€'));
    // The header keeps its line break.
    assert.deepEqual(await page.$eval('#settings-preview .center',
      (p) => ({ text: p.textContent, whiteSpace: getComputedStyle(p).whiteSpace })),
    { text: 'Main St 1\nTax ID 123', whiteSpace: 'pre-line' });

    await page.click('#settings-ticket_show_surcharge');
    await page.waitForSelector('#settings-preview .receipt-discount');
    assert.equal(await page.isChecked('#settings-ticket_show_surcharge'), true);
    assert.match(await page.textContent('#settings-preview .receipt-discount'), /8\.00 XY \+12\.5%/);
  });
});

describe('loyalty', () => {
  // A store customer holding 120 points at the till, found by a sync whose store
  // runs the loyalty extension: the till asks to move them.
  function pointsAtTheTill(db) {
    const [customer] = sql(db, 'SELECT id FROM customers WHERE id > 0 ORDER BY id LIMIT 1');
    sql(db, "INSERT INTO loyalty_ledger (customer_id, points, points_remaining, type, created_at) VALUES (?, 120, 120, 'earned', '2025-03-01T09:00:00.000Z')", [customer.id]);
    sql(db, 'UPDATE customers SET loyalty_points = 120 WHERE id = ?', [customer.id]);
    setSetting(db, 'loyalty_enabled', '1');
    setSetting(db, 'loyalty_source', 'local');
    setSetting(db, 'loyalty_transfer_pending', '1');
  }

  test('the transfer box moves the till points to the store and goes', async () => {
    await openSettings({ storeArgs: ['--simple', '2', '--customers', '3', '--loyalty'], prepare: pointsAtTheTill });
    await page.waitForSelector('#settings-transfer-detail');
    assert.equal(await page.textContent('#settings-transfer-detail'),
      '1 customers hold 120 points in this till. Your store does not know about them yet.');

    await page.click('#settings-transfer-upload');
    await page.waitForSelector('#settings-transfer', { state: 'detached', timeout: 15000 });
    assert.equal(setting(till.dbFile, 'loyalty_source'), 'store');
    assert.equal(setting(till.dbFile, 'loyalty_transfer_pending'), '0');
    const [moved] = sql(till.dbFile, "SELECT points, description FROM loyalty_ledger WHERE type = 'transferred'");
    assert.deepEqual(moved, { points: -120, description: 'Traspaso desde el TPV' });
    // Now the store keeps the rules.
    await page.waitForFunction(() => document.getElementById('settings-loyalty-source').textContent.includes('PirelLoyalty'));
  });
});
