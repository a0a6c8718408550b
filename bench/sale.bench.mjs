// Benchmark (not a test): the sale screen in Chromium, against tolvan-serve on a
// catalogue of 10,000 products pulled from the fake store.
//
// Three intervals, each timed inside the page from the event the page script
// reports to the patch that shows its answer (so each holds the event's way to
// C++, the work there, the render's way back and the patch, and no Playwright
// round trip):
//   1. a keystroke in the search field -> the grid holds exactly the products
//      that match the new text (a new text every repetition, so that no answer
//      of an earlier one can count);
//   2. Enter on a scanned code -> its line shows the raised quantity (twenty
//      codes in turn, so the ticket holds twenty lines, as a long one does,
//      with the unfiltered grid of 300 tiles beside it);
//   3. Confirm in the checkout -> the receipt (each repetition rings up a line,
//      opens the checkout, confirms, waits for the receipt, then "New sale").
// Each prints p50 and p95 and whether the p95 meets its target. A missed target
// is reported, not failed; an error (a wrong grid, a lost scan, a time-out, an
// error in the page, an unclean exit) fails the run. The pull of the catalogue
// with its images comes first, once; it takes a minute or two.
//
//   TOLVAN_SERVE=build/release/tolvan-serve STORE_PULL=build/release/store_pull \
//   FAKE_STORE=build/release/fake_store node bench/sale.bench.mjs [repetitions]
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

import { binary, launchBrowser, newAppData, newPage, openPage, pullFromStore, startProgram } from '../tests/e2e/support/harness.mjs';

const REPETITIONS = Math.max(200, Number(process.argv[2] ?? 300));
const WARM_UP = 20;
const PRODUCTS = 10000;
const GRID_LIMIT = 300;  // rows the grid shows at most; search texts are picked below it
const SCAN_CODES = 20;
const TARGETS = { search: 50, scan: 30, checkout: 100 };

// 9,000 simple and 200 variable products with 4 variations each: 10,000 rows in
// the till's products table, 9,200 of them in the grid.
const STORE_ARGS = ['--simple', '9000', '--variable', '200', '--variations', '4',
  '--categories', '40', '--customers', '20', '--seed', '11'];

function percentile(sorted, p) {
  return sorted[Math.min(sorted.length - 1, Math.floor((p / 100) * sorted.length))];
}

function summary(times) {
  const sorted = [...times].sort((a, b) => a - b);
  return { p50: percentile(sorted, 50), p95: percentile(sorted, 95) };
}

// From the pulled database: the product count, search texts as a cashier types
// them (two words of a name, or a SKU without its last digit) with the ids of
// the grid rows each must show, and codes to scan. The ids come from the same
// match the grid makes (name or SKU contains the text, any ASCII case), so a
// grid that shows anything else is an error.
function readCatalogue(dbFile, searchTexts) {
  const script = `
import json, random, sqlite3, sys
db = sqlite3.connect(sys.argv[1])
limit, wanted, codes = int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
grid = "type IN ('simple','variable')"
count = db.execute("SELECT COUNT(*) FROM products").fetchone()[0]
rows = db.execute(f"SELECT COUNT(*) FROM products WHERE {grid}").fetchone()[0]
candidates = set()
for name, sku in db.execute(f"SELECT name, sku FROM products WHERE {grid}"):
    words = name.split(' ')
    if len(words) >= 3:
        candidates.add(' '.join(words[:2]).lower())
        candidates.add(' '.join(words[1:3]).lower())
    if sku and len(sku) > 2:
        candidates.add(sku[:-1].lower())
candidates = sorted(candidates)
random.Random(7).shuffle(candidates)
texts = []
for text in candidates:
    if len(texts) == wanted:
        break
    pattern = '%' + text + '%'
    ids = [r[0] for r in db.execute(
        f"SELECT id FROM products WHERE {grid} AND (name LIKE ? OR sku LIKE ?) ORDER BY id", (pattern, pattern))]
    if 0 < len(ids) < limit:
        texts.append({'text': text, 'ids': ids})
simple = db.execute("""SELECT id, sku, name FROM products p
    WHERE type = 'simple' AND sku IS NOT NULL AND price > 0
      AND (SELECT COUNT(*) FROM products q WHERE q.sku = p.sku OR q.barcode = p.sku) = 1
    ORDER BY id""").fetchall()
step = max(1, len(simple) // codes)
scan = [{'id': r[0], 'sku': r[1], 'name': r[2]} for r in simple[::step][:codes]]
print(json.dumps({'products': count, 'gridRows': rows, 'texts': texts, 'codes': scan}))
`;
  const out = execFileSync('python3', ['-c', script, dbFile, String(GRID_LIMIT), String(searchTexts), String(SCAN_CODES)],
    { maxBuffer: 64 * 1024 * 1024 });
  return JSON.parse(out.toString());
}

// Pulls the fake store's catalogue into a new application-data folder, as a first
// start does; the store is stopped afterwards, so the till runs offline.
async function pullCatalogue() {
  const { root, appData } = newAppData('tolvan-bench-sale-');
  const store = await startProgram(binary('FAKE_STORE'), STORE_ARGS);
  const started = Date.now();
  try {
    pullFromStore(store, appData);
  } catch (err) {
    fs.rmSync(root, { recursive: true, force: true });
    throw new Error(`store_pull failed: ${err.stdout ?? ''}${err.message}`);
  } finally {
    await store.stop();
  }
  return { root, appData, pullMs: Date.now() - started };
}

// Helpers that stay in the page: waits that end inside the page script's own
// "tolvan:rendered" event, so a measured time ends when the patch is done.
function installHelpers() {
  const rendered = 'tolvan:rendered';
  window.__bench = {
    // When `test()` first held, checked now and after every patch: `at`, and when
    // the render message that made it hold arrived (`received`) and how long its
    // patch took (`patch`).
    until(test, what, timeoutMs = 10000) {
      return new Promise((resolve, reject) => {
        if (test()) {
          const at = performance.now();
          resolve({ at, received: at, patch: 0 });
          return;
        }
        const check = () => {
          if (!test()) return;
          const at = performance.now();
          clearTimeout(timer);
          document.removeEventListener(rendered, check);
          resolve({ at, received: window.__tolvanReceivedAt, patch: window.__tolvanPatchMs });
        };
        const timer = setTimeout(() => {
          document.removeEventListener(rendered, check);
          reject(new Error(`no render showed ${what} within ${timeoutMs} ms`));
        }, timeoutMs);
        document.addEventListener(rendered, check);
      });
    },
    // Resolves once no render came for `ms` (at most `maxMs` in all), so that one
    // repetition's trailing renders (image addresses, the ticket save) do not land
    // inside the next one's time.
    quiet(ms = 60, maxMs = 3000) {
      return new Promise((resolve) => {
        const end = performance.now() + maxMs;
        let timer;
        const arm = () => {
          clearTimeout(timer);
          timer = setTimeout(done, Math.max(0, Math.min(ms, end - performance.now())));
        };
        const done = () => {
          document.removeEventListener(rendered, arm);
          resolve();
        };
        document.addEventListener(rendered, arm);
        arm();
      });
    },
    // One repetition: the whole interval, the part until the render arrived, the patch.
    sample(start, end) {
      return { total: end.at - start, answer: end.received - start, patch: end.patch };
    },
    key(el, type, key) {
      el.dispatchEvent(new KeyboardEvent(type, { key, bubbles: true, cancelable: true }));
    },
    gridIds() {
      return [...document.querySelectorAll('#grid .tile')].map((t) => Number(t.id.slice('k-tile-'.length)))
        .sort((a, b) => a - b).join(',');
    },
    qty(productId) {
      const field = document.getElementById(`line-qty-${productId}`);
      return field ? Number(field.getAttribute('data-prop-value')) : 0;
    },
    // Enter on a scanned code: the characters arrive as input first (no render
    // follows them), then the key. Returns the time the key went down.
    scan(code) {
      const field = document.getElementById('scan');
      field.focus();
      field.value = code;
      field.dispatchEvent(new InputEvent('input', { bubbles: true, inputType: 'insertText', data: code }));
      const start = performance.now();
      this.key(field, 'keydown', 'Enter');
      this.key(field, 'keyup', 'Enter');
      return start;
    },
  };
}

// Each text's last key into the search field; the grid must then hold exactly
// that text's rows.
async function measureSearch(page, texts) {
  return page.evaluate(async (list) => {
    const b = window.__bench;
    const field = document.getElementById('search');
    field.focus();
    const samples = [];
    for (const { text, ids } of list) {
      const want = ids.join(',');
      const last = text.slice(-1);
      field.value = text.slice(0, -1);  // the keys before: already sent
      const start = performance.now();
      b.key(field, 'keydown', last);
      field.value = text;
      field.dispatchEvent(new InputEvent('input', { bubbles: true, inputType: 'insertText', data: last }));
      b.key(field, 'keyup', last);
      const end = await b.until(() => b.gridIds() === want, `the ${ids.length} rows for "${text}"`);
      samples.push(b.sample(start, end));
      await b.quiet();
    }
    return samples;
  }, texts);
}

// Empties the search field, so that the grid is back to its first GRID_LIMIT rows,
// as it stands while a cashier scans.
async function clearSearch(page) {
  await page.evaluate(async (limit) => {
    const b = window.__bench;
    const field = document.getElementById('search');
    field.focus();
    field.value = '';
    field.dispatchEvent(new InputEvent('input', { bubbles: true, inputType: 'deleteContentBackward' }));
    await b.until(() => document.querySelectorAll('#grid .tile').length === limit, `the unfiltered grid's ${limit} rows`);
    await b.quiet();
  }, GRID_LIMIT);
}

// Scans the codes in turn, `reps` times in all.
async function measureScan(page, codes, reps) {
  return page.evaluate(async ([list, n]) => {
    const b = window.__bench;
    const samples = [];
    for (let i = 0; i < n; i += 1) {
      const { id, sku, name } = list[i % list.length];
      const want = b.qty(id) + 1;
      const start = b.scan(sku);
      const end = await b.until(() => b.qty(id) === want, `${name} (${sku}) at quantity ${want}`);
      samples.push(b.sample(start, end));
      await b.quiet();
    }
    return samples;
  }, [codes, reps]);
}

// Sells whatever the ticket holds plus one line of the codes in turn, `reps` times;
// the time runs from Confirm to the receipt.
async function measureCheckout(page, codes, reps) {
  return page.evaluate(async ([list, n]) => {
    const b = window.__bench;
    const click = (id) => document.getElementById(id).click();
    const samples = [];
    for (let i = 0; i < n; i += 1) {
      const { id, sku, name } = list[i % list.length];
      const want = b.qty(id) + 1;
      b.scan(sku);
      await b.until(() => b.qty(id) === want, `${name} (${sku}) on the ticket`);
      click('sale-checkout');
      await b.until(() => {
        const confirm = document.getElementById('checkout-confirm');
        return confirm != null && !confirm.disabled;
      }, 'an enabled Confirm in the checkout');
      await b.quiet();
      const start = performance.now();
      click('checkout-confirm');
      const end = await b.until(() => document.getElementById('receipt') != null, 'the receipt');
      samples.push(b.sample(start, end));
      if (!document.getElementById('receipt').textContent.includes(name)) {
        throw new Error(`the receipt does not list ${name}`);
      }
      click('checkout-new-sale');
      await b.until(() => document.getElementById('checkout') == null && document.activeElement?.id === 'scan',
        'the sale screen again after "New sale"');
      await b.quiet();
    }
    return samples;
  }, [codes, reps]);
}

const { root, appData, pullMs } = await pullCatalogue();
let serve;
let browser;
try {
  const cat = readCatalogue(path.join(appData, 'tolvan.db'), WARM_UP + REPETITIONS);
  if (cat.products < PRODUCTS) throw new Error(`the pull stored ${cat.products} products, fewer than ${PRODUCTS}`);
  if (cat.texts.length < WARM_UP + REPETITIONS) throw new Error(`only ${cat.texts.length} search texts`);
  if (cat.codes.length < SCAN_CODES) throw new Error(`only ${cat.codes.length} codes to scan`);

  serve = await startProgram(binary('TOLVAN_SERVE'), ['--port', '0', '--app-data', appData]);
  browser = await launchBrowser();
  const { page, problems } = await newPage(browser);
  // A receipt that asks to print is not printed.
  await page.addInitScript(() => { window.print = () => {}; });
  await openPage(page, serve.values.url);
  await page.waitForSelector('#scan');
  await page.waitForSelector('#grid .tile');
  await page.evaluate(installHelpers);

  await measureSearch(page, cat.texts.slice(0, WARM_UP));
  const search = await measureSearch(page, cat.texts.slice(WARM_UP));

  await clearSearch(page);
  await measureScan(page, cat.codes, WARM_UP);
  const scan = await measureScan(page, cat.codes, REPETITIONS);

  // The first checkout sells the scanned ticket, twenty long lines; it warms up.
  await measureCheckout(page, cat.codes, WARM_UP);
  const checkout = await measureCheckout(page, cat.codes, REPETITIONS);

  if (problems.length > 0) throw new Error(`errors in the page:\n${problems.join('\n')}`);

  const fmt = (s) => `p50 ${s.p50.toFixed(2).padStart(6)} ms  p95 ${s.p95.toFixed(2).padStart(6)} ms`;
  const line = (label, samples, target) => {
    const all = summary(samples.map((x) => x.total));
    console.log(`  ${label} ${fmt(all)}  target p95 <= ${target} ms: ${all.p95 <= target ? 'met' : 'NOT met'}`);
    console.log(`      until the render arrived ${fmt(summary(samples.map((x) => x.answer)))}; ` +
      `its patch ${fmt(summary(samples.map((x) => x.patch)))}`);
  };
  console.log(`sale screen: ${cat.products} products (${cat.gridRows} grid rows, pulled in ${(pullMs / 1000).toFixed(1)} s), ` +
    `${REPETITIONS} repetitions each, event to patched DOM in the page (load average ${os.loadavg()[0].toFixed(1)})`);
  line('search keystroke -> patched grid:', search, TARGETS.search);
  line('scan Enter -> line shown:        ', scan, TARGETS.scan);
  line('checkout Confirm -> receipt:     ', checkout, TARGETS.checkout);
} finally {
  await browser?.close();
  const code = await serve?.stop();
  fs.rmSync(root, { recursive: true, force: true });
  if (serve && code !== 0) {
    console.error(`tolvan-serve ended with ${code}\n${serve.stderr()}`);
    process.exitCode = 1;
  }
}
