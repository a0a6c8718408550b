// Typed text under late renders: tolvan-serve holds every render back by a random
// few milliseconds (--test-delay-renders), while the test types quickly into the
// fields of the setup form, then of the custom item sheet and the checkout,
// moves between them with Tab, Shift+Tab and clicks, wipes and retypes, and saves
// (the button or Enter; a confirmed sale). What the database holds after each
// save must be exactly what was typed, over many random interleavings.
//
// The interleavings are drawn from a seed: TOLVAN_INTERLEAVING_SEED replays one,
// and a failure prints the seed it ran with.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';

import { binary, launchBrowser, newAppData, newPage, openPage, startProgram } from './support/harness.mjs';

const SEED = Number(process.env.TOLVAN_INTERLEAVING_SEED ?? Math.floor(Math.random() * 2 ** 31));
// 200 interleavings: each setup round is one, each sale two (the custom item
// sheet, then the checkout).
const SETUP_ROUNDS = 120;
const SALES = 40;
const MAX_RENDER_DELAY_MS = 12;

// mulberry32: a small seeded generator.
function generator(seed) {
  let a = seed >>> 0;
  const next = () => {
    a = (a + 0x6d2b79f5) >>> 0;
    let t = a;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 2 ** 32;
  };
  return {
    below: (n) => Math.floor(next() * n),
    chance: (p) => next() < p,
    word: (n) => Array.from({ length: n }, () => 'abcdefghijkmnpqrstuvwxyz0123456789'[Math.floor(next() * 34)]).join(''),
  };
}

// Queries on the till's database through one python3 (its sqlite3) kept running:
// a round reads the database many times.
function openDatabase(dbFile) {
  const child = spawn('python3', ['-u', '-c', `
import json, sqlite3, sys
db = sqlite3.connect(sys.argv[1], timeout=10)
db.row_factory = sqlite3.Row
for line in sys.stdin:
    try:
        print(json.dumps([dict(r) for r in db.execute(json.loads(line))]))
    except sqlite3.OperationalError as e:
        print(json.dumps({'error': str(e)}))
`, dbFile], { stdio: ['pipe', 'pipe', 'inherit'] });
  let pending = '';
  const waiting = [];
  child.stdout.on('data', (d) => {
    pending += d;
    let end;
    while ((end = pending.indexOf('\n')) >= 0) {
      const line = pending.slice(0, end);
      pending = pending.slice(end + 1);
      waiting.shift()(JSON.parse(line));
    }
  });
  return {
    query: (statement) => new Promise((resolve, reject) => {
      waiting.push((out) => (out.error ? reject(new Error(out.error)) : resolve(out)));
      child.stdin.write(JSON.stringify(statement) + '\n');
    }),
    close: () => child.stdin.end(),
  };
}

let root;
let appData;
let serve;
let browser;

before(async () => {
  ({ root, appData } = newAppData('tolvan-interleaving-'));
  serve = await startProgram(binary('TOLVAN_SERVE'),
    ['--port', '0', '--app-data', appData, '--test-delay-renders', `${MAX_RENDER_DELAY_MS}:${SEED}`]);
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  if (serve) assert.equal(await serve.stop(), 0, 'tolvan-serve ends with 0');
  if (root) fs.rmSync(root, { recursive: true, force: true });
});

const FIELDS = ['setup-woo_url', 'setup-consumer_key', 'setup-consumer_secret'];
// Fields in Tab order, one list per form.
const TAB_ORDERS = [FIELDS, ['misc-name', 'misc-price', 'misc-qty']];

async function stored(db) {
  const rows = await db.query("SELECT key, value FROM settings WHERE key IN ('woo_url', 'consumer_key', 'consumer_secret')");
  const out = { woo_url: '', consumer_key: '', consumer_secret: '' };
  for (const r of rows) out[r.key] = r.value;
  return out;
}

// The steps that leave each field holding its text (`texts`: field id -> text),
// pieces typed in pieces, merged in a random order; `wipe` first wipes what a
// field holds.
function interleave(rng, texts, wipe) {
  const perField = Object.entries(texts).map(([id, text]) => {
    const steps = wipe ? [{ id, wipe: true }] : [];
    if (rng.chance(0.2)) steps.push({ id, text: rng.word(1 + rng.below(4)) }, { id, wipe: true });
    for (let at = 0; at < text.length;) {
      const n = 1 + rng.below(Math.min(6, text.length - at));
      steps.push({ id, text: text.slice(at, at + n) });
      at += n;
    }
    return steps;
  }).filter((steps) => steps.length > 0);
  const steps = [];
  while (perField.length > 0) {
    const i = rng.below(perField.length);
    steps.push(perField[i].shift());
    if (perField[i].length === 0) perField.splice(i, 1);
  }
  return steps;
}

async function runSteps(page, rng, steps, log, at = null) {
  for (const step of steps) {
    await moveTo(page, rng, at, step.id);
    at = step.id;
    if (step.wipe) {
      log.push(`${step.id}: wipe`);
      await page.keyboard.press('Control+A');
      await page.keyboard.press('Backspace');
    } else {
      log.push(`${step.id}: type ${step.text}`);
      await page.keyboard.type(step.text);
    }
  }
  return at;
}

async function until(read, ok, ms = 15000) {
  let got;
  const end = Date.now() + ms;
  do {
    got = await read();
    if (ok(got)) return got;
    await new Promise((r) => setTimeout(r, 30));
  } while (Date.now() < end);
  return got;
}

// One round's plan: per field, the steps that leave it holding `final` (a wipe of
// what it held, typed pieces, maybe a wrong piece wiped again); the steps of the
// three fields merged in a random order; and how the save is asked for.
function planRound(rng, round, last) {
  // Until the last round the store stays incomplete (no address or no key), so
  // that the form stays for the next round.
  const blank = last ? null : FIELDS[rng.below(2)];
  const finals = {
    'setup-woo_url': blank === 'setup-woo_url' ? '' : `https://s${round}${rng.word(1 + rng.below(8))}.example`,
    'setup-consumer_key': blank === 'setup-consumer_key' ? '' : `ck_${round}${rng.word(1 + rng.below(10))}`,
    // A secret left alone keeps the stored one.
    'setup-consumer_secret': rng.chance(0.3) && round > 0 ? null : `cs_${round}${rng.word(1 + rng.below(10))}`,
  };
  const perField = {};
  for (const id of FIELDS) {
    const steps = [];
    const final = finals[id];
    if (final === null) {
      perField[id] = steps;
      continue;
    }
    steps.push({ id, wipe: true });
    if (rng.chance(0.25)) {
      steps.push({ id, text: rng.word(1 + rng.below(6)) });
      steps.push({ id, wipe: true });
    }
    let at = 0;
    while (at < final.length) {
      const n = 1 + rng.below(Math.min(12, final.length - at));
      steps.push({ id, text: final.slice(at, at + n) });
      at += n;
    }
    perField[id] = steps;
  }
  const steps = [];
  const left = FIELDS.filter((id) => perField[id].length > 0);
  while (left.length > 0) {
    const i = rng.below(left.length);
    steps.push(perField[left[i]].shift());
    if (perField[left[i]].length === 0) left.splice(i, 1);
  }
  return { finals, steps, saveWithEnter: rng.chance(0.3) };
}

async function moveTo(page, rng, from, to) {
  if (from === to) return;
  const order = TAB_ORDERS.find((o) => o.includes(to)) ?? [];
  const a = order.indexOf(from);
  const b = order.indexOf(to);
  if (a >= 0 && b === a + 1 && rng.chance(0.6)) await page.keyboard.press('Tab');
  else if (a >= 0 && b === a - 1 && rng.chance(0.6)) await page.keyboard.press('Shift+Tab');
  else await page.click(`#${to}`);
  // Tab selects the field's text and a click puts the caret where it lands: the
  // next piece goes at the end.
  await page.keyboard.press('End');
}

test(`typed text is saved as typed under late renders (${SETUP_ROUNDS} setups, ${SALES} sales: ${SETUP_ROUNDS + 2 * SALES} interleavings)`, async () => {
  const rng = generator(SEED);
  const { context, page, problems } = await newPage(browser);
  const started = Date.now();
  let db;
  const log = [];
  try {
    await openPage(page, serve.values.url);
    await page.click('#language-en');
    await page.waitForFunction(() => document.getElementById('sheet-language')?.open === false);
    db = openDatabase(path.join(appData, 'tolvan.db'));

    let secret = '';
    for (let round = 0; round < SETUP_ROUNDS; round += 1) {
      const last = round === SETUP_ROUNDS - 1;
      const plan = planRound(rng, round, last);
      log.length = 0;
      const at = await runSteps(page, rng, plan.steps, log);
      if (plan.saveWithEnter && at !== null) {
        log.push(`${at}: Enter`);
        await page.keyboard.press('Enter');
      } else {
        log.push('click save');
        await page.click('#setup-save');
      }

      if (plan.finals['setup-consumer_secret'] !== null) secret = plan.finals['setup-consumer_secret'];
      const want = {
        woo_url: plan.finals['setup-woo_url'],
        consumer_key: plan.finals['setup-consumer_key'],
        consumer_secret: secret,
      };
      const got = await until(() => stored(db), (g) => JSON.stringify(g) === JSON.stringify(want));
      assert.deepEqual(got, want, `round ${round}: what was saved is what was typed`);
      if (!last) {
        // The save has ended (its button works again) before the next round types.
        await page.locator('#setup-save:not([disabled])').waitFor();
      }
    }
    await page.locator('#scan').waitFor();
    const setupDone = Date.now();

    // Sales: a custom line typed into the sheet, then a payment split between
    // card and cash typed into the checkout.
    for (let sale = 0; sale < SALES; sale += 1) {
      log.length = 0;
      await page.click('#misc-open');
      await page.waitForFunction(() => document.activeElement?.id === 'misc-name');
      const name = `Item ${sale} ${rng.word(1 + rng.below(8))}`;
      const priceCents = 100 + rng.below(9900);
      const qty = 1 + rng.below(3);
      const money = (cents) => `${Math.floor(cents / 100)}${rng.chance(0.5) ? ',' : '.'}${String(cents % 100).padStart(2, '0')}`;
      const texts = { 'misc-name': name, 'misc-price': money(priceCents) };
      if (qty !== 1) texts['misc-qty'] = String(qty);
      // The quantity field holds "1" from the start: wiped before it is typed into.
      let at = 'misc-name';
      for (const step of interleave(rng, texts, false)) {
        if (step.id === 'misc-qty' && !step.wipe && !log.some((l) => l.startsWith('misc-qty'))) {
          await moveTo(page, rng, at, 'misc-qty');
          at = 'misc-qty';
          log.push('misc-qty: wipe');
          await page.keyboard.press('Control+A');
          await page.keyboard.press('Backspace');
        }
        at = await runSteps(page, rng, [step], log, at);
      }
      if (rng.chance(0.3) && at !== 'misc-name') {
        log.push(`${at}: Enter`);
        await page.keyboard.press('Enter');
      } else {
        log.push('click add');
        await page.click('#misc-add');
      }
      await page.locator('#lines', { hasText: name }).waitFor();

      await page.click('#sale-checkout');
      await page.locator('#checkout-panel').waitFor();
      await page.click('#checkout-split');
      await page.click('#checkout-part-add-card');
      await page.locator('#checkout-part-card').waitFor();
      const heading = await page.locator('#checkout-heading').innerText();
      const totalCents = Math.round(Number(/([\d.,]+)\D*$/.exec(heading)[1].replace(',', '.')) * 100);
      assert.equal(totalCents, priceCents * qty, `sale ${sale}: the total of the line typed (${heading})`);
      const cardCents = 1 + rng.below(totalCents - 1);
      const cashCents = totalCents - cardCents;
      const tenderedCents = cashCents + rng.below(2000);
      const pay = { 'checkout-part-card': money(cardCents), 'checkout-tendered': money(tenderedCents) };
      // The cash part is left blank (the rest) or typed.
      if (rng.chance(0.5)) pay['checkout-part-cash'] = money(cashCents);
      await runSteps(page, rng, interleave(rng, pay, false), log);
      log.push('click confirm');
      await page.click('#checkout-confirm');
      await page.locator('#receipt').waitFor();

      const rows = await until(() => db.query(`
        SELECT i.name, i.qty, i.unit_price, p.method, p.amount, p.tendered
        FROM orders o JOIN order_items i ON i.order_id = o.id JOIN order_payments p ON p.order_id = o.id
        WHERE o.rowid = (SELECT MAX(rowid) FROM orders) ORDER BY p.seq`), (r) => r.length === 2 && r[0].name === name);
      const cents = (x) => (x == null ? null : Math.round(x * 100));
      assert.deepEqual(rows.map((r) => [r.name, r.qty, cents(r.unit_price), r.method, cents(r.amount), cents(r.tendered)]), [
        [name, qty, priceCents, 'cash', cashCents, tenderedCents],
        [name, qty, priceCents, 'card', cardCents, null],
      ], `sale ${sale}: what was recorded is what was typed`);
      await page.click('#checkout-new-sale');
      await page.locator('#checkout').waitFor({ state: 'detached' });
    }
    assert.deepEqual(problems, [], 'no errors in the page');
    console.log(`seed ${SEED}: ${SETUP_ROUNDS} setups in ${((setupDone - started) / 1000).toFixed(1)} s, ` +
      `${SALES} sales in ${((Date.now() - setupDone) / 1000).toFixed(1)} s`);
  } catch (err) {
    err.message += `\nseed ${SEED} (TOLVAN_INTERLEAVING_SEED=${SEED} replays it); the failing round's steps:\n` +
      log.join('\n') + `\ntolvan-serve's console:\n${serve.stderr()}`;
    throw err;
  } finally {
    db?.close();
    await context.close();
  }
});
