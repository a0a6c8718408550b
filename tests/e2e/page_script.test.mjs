// The page script in Chromium, against the page fixture (tests/tools/page_fixture.cpp):
// a component that logs every event it receives into <ol id="log"> and renders
// stale values into its fields on purpose.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, beforeEach, afterEach, describe, test } from 'node:test';

import { PNG, launchBrowser, newPage, openPage, renderCount, rendersAfter, startFixture } from './support/harness.mjs';

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser?.close(); });

let fixture;
let page;
let problems;
let context;
beforeEach(async () => {
  fixture = await startFixture();
  ({ context, page, problems } = await newPage(browser));
  await openPage(page, fixture.url);
});
afterEach(async () => {
  await context?.close();
  const code = await fixture?.stop();
  assert.equal(code, 0, 'the fixture ends cleanly');
});

async function log() {
  return page.$$eval('#log li', (items) => items.map((li) => li.textContent));
}

async function waitForLog(line) {
  await page.waitForFunction((l) => [...document.querySelectorAll('#log li')].some((li) => li.textContent === l),
    line, { timeout: 15000 });
}

// A render that the user's focus does not cause: the click goes through the DOM
// and leaves the focus where it is.
async function renderFromElsewhere() {
  const since = await renderCount(page);
  await page.evaluate(() => document.getElementById('ping').click());
  await rendersAfter(page, since);
}

describe('fields', () => {
  test('the focused field keeps its typed text and caret across renders', async () => {
    await page.click('#name');
    await page.keyboard.press('Control+A');
    await page.keyboard.type('hello');  // each key gives a render of value "stale"
    await waitForLog('input|name|hello|0|');
    await page.keyboard.press('ArrowLeft');
    await page.keyboard.press('ArrowLeft');
    await renderFromElsewhere();

    const state = await page.evaluate(() => {
      const el = document.getElementById('name');
      return { value: el.value, caret: el.selectionStart, focused: document.activeElement === el };
    });
    assert.deepEqual(state, { value: 'hello', caret: 3, focused: true });
    // Once the focus has left, the render holds again.
    await page.click('#bump');
    await page.waitForFunction(() => document.getElementById('name').value === 'stale');
  });

  test('events carry values as typed, checked state and key', async () => {
    await page.click('#money');
    await page.keyboard.type('2,50');
    await waitForLog('input|money|2,50|0|');
    await page.click('#flag');
    await waitForLog('change|flag|on|1|');
    assert.equal(await page.isChecked('#flag'), false, 'the render (unchecked) holds after the event');
    await page.fill('#scan', '');
    await page.click('#scan');
    await page.keyboard.type('84123');
    await page.keyboard.press('Enter');
    await waitForLog('keyup|scan|84123|0|Enter');
  });

  test("a render's focus request with replaceValue overwrites the focused field", async () => {
    await page.click('#scan');
    await page.keyboard.press('Control+A');
    await page.keyboard.type('84123');
    await page.keyboard.press('Enter');
    await waitForLog('keyup|scan|84123|0|Enter');
    await page.waitForFunction(() => document.getElementById('scan').value === '');
    assert.equal(await page.evaluate(() => document.activeElement.id), 'scan');
    // Later renders without the request leave the field as it is.
    await renderFromElsewhere();
    assert.equal(await page.inputValue('#scan'), '');
  });

  test('a pointer press outside an open drop-down is reported', async () => {
    await page.click('#open-dropdown');
    await page.waitForSelector('#dropdown');
    await page.click('#bumps');
    await waitForLog('outside|dropdown-outside||0|');
    await page.waitForSelector('#dropdown', { state: 'detached' });
  });

  test('a confirmation comes back with the answer', async () => {
    page.once('dialog', (d) => d.accept());
    await page.click('#ask');
    await waitForLog('confirm|yes');
  });

  test('the online state is reported when it changes', async () => {
    // The browser's own offline switch would cut the test's socket too, so the
    // page hears the events as the browser fires them.
    await page.evaluate(() => window.dispatchEvent(new Event('offline')));
    await waitForLog('online|0');
    await page.evaluate(() => window.dispatchEvent(new Event('online')));
    await waitForLog('online|1');
  });
});

describe('events and renders acknowledge each other', () => {
  // The renders from the interface, held back here until the test lets them go.
  async function holdRenders() {
    const held = [];
    const route = { hold: false, held, toPage: null };
    await page.routeWebSocket(/\/ws$/, (ws) => {
      const server = ws.connectToServer();
      route.toPage = ws;
      server.onMessage((m) => { if (route.hold) held.push(m); else ws.send(m); });
      ws.onMessage((m) => server.send(m));
    });
    await page.reload();
    await page.waitForFunction(() => window.__tolvanRenders > 0);
    route.hold = true;
    return {
      async release(n = held.length) {
        const since = await renderCount(page);
        const out = held.splice(0, n);
        for (const m of out) route.toPage.send(m);
        await rendersAfter(page, since, out.filter((m) => JSON.parse(m).t === 'render').length);
      },
    };
  }

  test('a late render made before the latest changes leaves the fields as the user left them, focused or not', async () => {
    const renders = await holdRenders();
    // The first render held was made before the changes (after a click elsewhere),
    // the later ones after each. The fixture renders "stale", unchecked and "a".
    await page.evaluate(() => document.getElementById('ping').click());
    await page.click('#name');
    await page.keyboard.press('Control+A');
    await page.keyboard.type('abc');
    await page.click('#flag');
    await page.selectOption('#pick', 'b');
    await page.click('#money');  // the focus leaves the fields
    const fields = () => page.evaluate(() => [document.getElementById('name').value,
      document.getElementById('flag').checked, document.getElementById('pick').value]);
    await renders.release(1);
    assert.deepEqual(await fields(), ['abc', true, 'b'], 'a render that had not seen the changes');
    await renders.release();
    assert.deepEqual(await fields(), ['stale', false, 'a'], 'the renders that had seen them');
  });

  test('a focus asked for by a render that has not seen all the user did is not taken', async () => {
    const renders = await holdRenders();
    await page.click('#scan');
    await page.keyboard.press('Control+A');
    await page.keyboard.type('84');
    await page.keyboard.press('Enter');  // its render asks for the focus on #scan
    await page.click('#money');
    await page.keyboard.type('7');
    await renders.release();
    assert.equal(await page.evaluate(() => document.activeElement.id), 'money');
    assert.equal(await page.inputValue('#money'), '7');
  });

  test('a click whose element a patch replaced between press and release still reaches its handler once', async () => {
    const box = await page.locator('#bump').boundingBox();
    await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
    await page.mouse.down();
    await page.evaluate(() => {
      const old = document.getElementById('bump');
      old.replaceWith(old.cloneNode(true));
    });
    await page.mouse.up();
    await waitForLog('click|bump||0|');
    await renderFromElsewhere();
    assert.equal((await log()).filter((l) => l.startsWith('click|bump|')).length, 1);
  });
});

describe('channel', () => {
  test('a second page takes the channel over and the first hears no more', async () => {
    const second = await newPage(browser);
    try {
      await openPage(second.page, fixture.url);
      const firstRenders = await renderCount(page);
      const since = await renderCount(second.page);
      await second.page.click('#bump');
      await rendersAfter(second.page, since);
      assert.equal(await second.page.textContent('#bumps'), '1');
      await page.waitForTimeout(200);
      assert.equal(await renderCount(page), firstRenders);
    } finally {
      await second.context.close();
    }
  });
});

describe('dialogs', () => {
  test('an open dialog survives a render', async () => {
    await page.click('#open-sheet');
    await page.waitForFunction(() => document.getElementById('sheet').matches(':modal'));
    await page.evaluate(() => { document.getElementById('sheet').marker = 'same'; });
    await page.click('#sheet-field');
    await page.keyboard.type('abc');
    await waitForLog('input|sheet-field|abc|0|');
    await renderFromElsewhere();

    const state = await page.evaluate(() => {
      const d = document.getElementById('sheet');
      return {
        marker: d.marker, modal: d.matches(':modal'),
        value: document.getElementById('sheet-field').value, focus: document.activeElement.id,
      };
    });
    assert.deepEqual(state, { marker: 'same', modal: true, value: 'abc', focus: 'sheet-field' });
  });

  test('a sheet that is not dismissible refuses Escape', async () => {
    await page.click('#open-locked');
    await page.waitForFunction(() => document.getElementById('sheet').matches(':modal'));
    for (let i = 0; i < 3; i += 1) {
      await page.keyboard.press('Escape');
      await page.waitForTimeout(100);
    }
    await renderFromElsewhere();
    assert.equal(await page.evaluate(() => document.getElementById('sheet').matches(':modal')), true);
    assert.equal((await log()).filter((l) => l.startsWith('close|')).length, 0);
  });

  test('a dismissible sheet closes on Escape and its close handler runs once', async () => {
    await page.click('#open-sheet');
    await page.waitForFunction(() => document.getElementById('sheet').matches(':modal'));
    await page.keyboard.press('Escape');
    await waitForLog('close|sheet-close||0|');
    await page.waitForFunction(() => document.getElementById('closes').textContent === '1');
    await renderFromElsewhere();
    assert.equal(await page.evaluate(() => document.getElementById('sheet').open), false);
    assert.equal((await log()).filter((l) => l.startsWith('close|')).length, 1);
  });

  test('a sheet the interface closes sends no close back; the interface runs its close handler once', async () => {
    await page.click('#open-sheet');
    await page.waitForFunction(() => document.getElementById('sheet').matches(':modal'));
    await page.click('#sheet-done');
    await page.waitForFunction(() => !document.getElementById('sheet').open);
    await page.waitForFunction(() => document.getElementById('closes').textContent === '1');
    await renderFromElsewhere();
    // A close sent back by the page would run the handler a second time.
    assert.equal((await log()).filter((l) => l.startsWith('close|')).length, 1);
    assert.equal(await page.evaluate(() => document.getElementById('closes').textContent), '1');
  });
});

describe('content', () => {
  test('a product name holding HTML is shown as text', async () => {
    const state = await page.evaluate(() => {
      const el = document.getElementById('product-name');
      return { text: el.textContent, children: el.children.length, owned: window.__owned ?? null };
    });
    assert.deepEqual(state, { text: '<img src=x onerror="window.__owned=1"> & \'Café\'', children: 0, owned: null });
  });

  test('a rendered style applies under the page policy without a violation, and changes with the render', async () => {
    const width = (id) => page.evaluate((i) => getComputedStyle(document.getElementById(i)).width, id);
    assert.equal(await width('styled'), '123px');
    assert.equal(await width('styled-bumps'), '100px');
    await page.click('#name');  // a focused field is patched too
    await renderFromElsewhere();
    assert.equal(await width('styled'), '123px');
    assert.equal(await width('styled-bumps'), '101px');
    assert.deepEqual(problems.filter((p) => /Content Security Policy|Refused to/.test(p)), []);
  });

  test('images: a cached product image loads, a failed one is hidden and stays hidden', async () => {
    fs.writeFileSync(path.join(fixture.appData, 'product-images', 'ok.png'), PNG);
    // The database file holds a picture here, so that a leak out of the scope would show.
    fs.writeFileSync(path.join(fixture.appData, 'tolvan.db'), PNG);
    await page.reload();
    await page.waitForFunction(() => window.__tolvanRenders > 0);
    await page.waitForFunction(() => {
      const done = (id) => document.getElementById(id).complete;
      return ['img-ok', 'img-missing', 'img-db', 'img-dotdot'].every(done);
    });
    const shown = () => page.evaluate(() => Object.fromEntries(['img-ok', 'img-missing', 'img-db', 'img-dotdot'].map(
      (id) => [id, getComputedStyle(document.getElementById(id)).display !== 'none' &&
        document.getElementById(id).naturalWidth > 0])));
    const expected = { 'img-ok': true, 'img-missing': false, 'img-db': false, 'img-dotdot': false };
    await page.waitForFunction(() => getComputedStyle(document.getElementById('img-missing')).display === 'none');
    assert.deepEqual(await shown(), expected);
    await renderFromElsewhere();
    assert.deepEqual(await shown(), expected);
  });
});

describe('keyed elements', () => {
  // Tiles the page holds unchanged come as stand-ins and stay as they are; changed
  // ones are patched; a stand-in for a tile the page lost brings a whole render.
  test('unchanged tiles are kept, changed ones patched, a lost one sent again', async () => {
    const tiles = () => page.evaluate(() => ({
      count: document.querySelectorAll('#grid .tile').length,
      standIns: document.querySelectorAll('[data-keep]').length,
      first: document.getElementById('k-tile-0')?.textContent ?? null,
      last: document.getElementById('k-tile-299')?.textContent ?? null,
    }));
    let since = await renderCount(page);
    await page.evaluate(() => document.getElementById('grid-on').click());
    await rendersAfter(page, since);
    const firstTile = await page.evaluateHandle(() => document.getElementById('k-tile-0'));

    await renderFromElsewhere();
    assert.deepEqual(await tiles(), { count: 300, standIns: 0, first: 'Product 0 round 00,00 €stock 0',
      last: 'Product 299 round 093,00 €stock 0' });
    assert.equal(await page.evaluate((t) => t === document.getElementById('k-tile-0'), firstTile), true);

    since = await renderCount(page);
    await page.evaluate(() => document.getElementById('grid-bump').click());
    await rendersAfter(page, since);
    assert.deepEqual(await tiles(), { count: 300, standIns: 0, first: 'Product 0 round 11,00 €stock 1',
      last: 'Product 299 round 194,00 €stock 1' });

    await page.evaluate(() => document.getElementById('k-tile-299').remove());
    await renderFromElsewhere();
    await page.waitForFunction(() => document.getElementById('k-tile-299')?.textContent.startsWith('Product 299'));
    assert.deepEqual(await tiles(), { count: 300, standIns: 0, first: 'Product 0 round 11,00 €stock 1',
      last: 'Product 299 round 194,00 €stock 1' });
  });
});
