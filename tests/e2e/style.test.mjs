// The style sheet in a real Chromium, on a static page with the classes the screens
// use: the dark palette, the print rule, the narrow layout of the sale screen and
// where text can be selected. Needs no interface and no server.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';
import { fileURLToPath } from 'node:url';

const require = createRequire(new URL('../../web/package.json', import.meta.url));
const { chromium } = require('playwright-core');

const STYLE_SHEET = fileURLToPath(new URL('../../web/style.css', import.meta.url));

const tiles = Array.from({ length: 40 }, (_, i) =>
  `<button class="tile"><span class="tile-name">Coffee ${i}</span><span class="tile-meta">3.00</span></button>`).join('');

const PAGE = `<!doctype html><html lang="en"><head><meta charset="UTF-8"></head><body><div id="root">
  <div class="topbar"><span class="brand" id="brand">Tolvan</span><button class="tab active">Sale</button><span class="spacer"></span></div>
  <main class="screen" id="screen">
    <div class="sale" id="sale">
      <section class="catalog" id="catalog">
        <div class="scan-row"><input class="touch-field" id="scan" value="scan these digits"></div>
        <div class="grid">${tiles}</div>
      </section>
      <aside class="cart" id="cart">
        <ul class="lines"><li class="line"><span class="line-name">Coffee</span></li></ul>
        <textarea id="note">a note to copy</textarea>
        <div class="totals"><div class="total-row total-line"><span>Total</span><span>3.00</span></div></div>
        <div class="cart-actions"><button class="btn primary" id="pay">Pay</button><select id="method"><option>Cash</option></select></div>
      </aside>
    </div>
  </main>
  <div class="modal-backdrop" id="backdrop"><div class="modal panel">
    <div class="receipt" id="receipt">
      <h3 id="receipt-heading">Shop</h3>
      <p class="center">Thank you</p>
      <div class="line-item grand"><span>Total</span><span>3.00</span></div>
      <div class="receipt-discount" id="receipt-discount">Discount -0.50</div>
    </div>
    <div class="cart-actions no-print" id="actions"><button class="btn" id="print">Print</button></div>
  </div></div>
</div></body></html>`;

let browser;

before(async () => {
  browser = await chromium.launch({
    executablePath: '/usr/bin/chromium',
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  });
});

after(async () => {
  await browser?.close();
});

async function openPage(viewport = { width: 1280, height: 800 }) {
  const page = await browser.newPage({ viewport });
  await page.setContent(PAGE);
  await page.addStyleTag({ path: STYLE_SHEET });
  return page;
}

const rootProperty = (page, name) =>
  page.evaluate((n) => getComputedStyle(document.documentElement).getPropertyValue(n).trim(), name);
const style = (page, selector, property) =>
  page.$eval(selector, (el, p) => getComputedStyle(el)[p], property);

describe('palettes', () => {
  // Every colour of the palette, light and dark.
  const PALETTE = [
    ['--chrome', '#ececee', '#2c2c2e'],
    ['--canvas', '#e8e8ea', '#161618'],
    ['--surface', '#ffffff', '#2a2a2c'],
    ['--sunken', '#f7f7f8', '#1f1f21'],
    ['--text', '#1d1d1f', '#f2f2f5'],
    ['--text-2', '#6e6e73', '#9d9da3'],
    ['--text-3', '#9a9aa0', '#77777d'],
    ['--sep', 'rgba(0, 0, 0, .1)', 'rgba(255, 255, 255, .11)'],
    ['--control', '#ffffff', '#37373a'],
    ['--control-border', 'rgba(0, 0, 0, .16)', 'rgba(255, 255, 255, .14)'],
    ['--control-shadow', '0 1px 0 rgba(0, 0, 0, .04)', 'none'],
    ['--raised-shadow', '0 1px 0 #0000000b, 0 2px 0 #00000005', '0 1px 0 #0000000b, 0 2px 0 #00000005'],
    ['--hover', 'rgba(0, 0, 0, .045)', 'rgba(255, 255, 255, .06)'],
    ['--accent', '#0a6cff', '#2f7cff'],
    ['--accent-text', '#ffffff', '#ffffff'],
    ['--ok', '#1d7a33', '#4cc264'],
    ['--error', '#c0362c', '#ff6b5e'],
    ['--touch', '34px', '34px'],
  ];

  test('the dark set replaces the light one at once when the system prefers dark', async () => {
    const page = await openPage();
    try {
      assert.equal(await style(page, 'html', 'colorScheme'), 'light dark');
      for (const [scheme, column] of [['light', 1], ['dark', 2]]) {
        await page.emulateMedia({ colorScheme: scheme });
        for (const row of PALETTE) {
          assert.equal(await rootProperty(page, row[0]), row[column], `${row[0]} in ${scheme}`);
        }
        // Applied, not only declared: the page, the text and the primary button.
        const expected = scheme === 'light'
          ? { canvas: 'rgb(232, 232, 234)', text: 'rgb(29, 29, 31)', accent: 'rgb(10, 108, 255)', arrow: '6e6e73' }
          : { canvas: 'rgb(22, 22, 24)', text: 'rgb(242, 242, 245)', accent: 'rgb(47, 124, 255)', arrow: '9d9da3' };
        assert.equal(await style(page, 'body', 'backgroundColor'), expected.canvas);
        assert.equal(await style(page, '#brand', 'color'), expected.text);
        assert.equal(await style(page, '#pay', 'backgroundColor'), expected.accent);
        assert.equal(await style(page, '#pay', 'color'), 'rgb(255, 255, 255)', `accent text in ${scheme}`);
        // Selection lists show the arrow drawn for the scheme.
        assert.match(await style(page, '#method', 'backgroundImage'), new RegExp(`%23${expected.arrow}`));
      }
    } finally {
      await page.close();
    }
  });
});

describe('print', () => {
  for (const scheme of ['light', 'dark']) {
    test(`only the receipt reaches paper, black on white, in ${scheme} mode`, async () => {
      const page = await openPage();
      try {
        await page.emulateMedia({ media: 'print', colorScheme: scheme });
        for (const hidden of ['.topbar', '#brand', '#scan', '.tile-name', '#pay', '#backdrop', '.modal']) {
          assert.equal(await style(page, hidden, 'visibility'), 'hidden', hidden);
        }
        for (const shown of ['#receipt', '#receipt-heading', '.center', '.grand span', '#receipt-discount']) {
          assert.equal(await style(page, shown, 'visibility'), 'visible', shown);
          assert.equal(await style(page, shown, 'color'), 'rgb(0, 0, 0)', `${shown} in black`);
        }
        assert.equal(await style(page, '#actions', 'display'), 'none');
        assert.equal(await style(page, '#receipt', 'backgroundColor'), 'rgb(255, 255, 255)');
        assert.equal(await style(page, '#receipt', 'borderTopStyle'), 'none');
        assert.equal(await style(page, '#receipt', 'marginTop'), '0px');
        // Stretched over the whole page.
        const box = await page.$eval('#receipt', (el) => el.getBoundingClientRect().toJSON());
        const size = await page.evaluate(() => ({ width: innerWidth, height: innerHeight }));
        assert.deepEqual([box.x, box.y, box.width, box.height], [0, 0, size.width, size.height]);
      } finally {
        await page.close();
      }
    });
  }

  // The receipt sits in a scrolling overlay on a window-high page: a long one must
  // still reach paper whole, and a short one must not bring blank sheets with it.
  for (const [items, sheets] of [[5, 1], [150, 3]]) {
    test(`a receipt of ${items} lines prints on ${sheets} A4 sheet(s)`, async () => {
      const page = await openPage();
      try {
        await page.$eval('#receipt', (el, n) => {
          for (let i = 0; i < n; i += 1) {
            const line = el.appendChild(document.createElement('div'));
            line.className = 'line-item';
            line.textContent = `Item ${i}`;
          }
        }, items);
        const pdf = await page.pdf({ format: 'A4' });
        const pages = pdf.toString('latin1').match(/\/Type\s*\/Page\b(?!s)/g) ?? [];
        assert.equal(pages.length, sheets);
      } finally {
        await page.close();
      }
    });
  }

  test('the screen shows the receipt framed and the print buttons', async () => {
    const page = await openPage();
    try {
      assert.equal(await style(page, '#receipt', 'borderTopStyle'), 'dashed');
      assert.equal(await style(page, '#actions', 'display'), 'flex');
      assert.equal(await style(page, '#pay', 'visibility'), 'visible');
    } finally {
      await page.close();
    }
  });
});

describe('sale screen layout', () => {
  // Window width -> the columns of the sale screen and the width of the ticket
  // column (30 % of the screen area's content, clamped to 240..340 px).
  const CASES = [
    { width: 1280, columns: 2, cart: 340 },
    { width: 1000, columns: 2, cart: (1000 - 28) * 0.3 },
    { width: 800, columns: 2, cart: 240 },
    { width: 701, columns: 2, cart: 240 },
    { width: 700, columns: 1, cart: 700 - 28 },
  ];
  for (const c of CASES) {
    test(`at ${c.width} px: ${c.columns} column(s)`, async () => {
      const page = await openPage({ width: c.width, height: 600 });
      try {
        const columns = (await style(page, '#sale', 'gridTemplateColumns')).split(' ').length;
        assert.equal(columns, c.columns);
        const catalog = await page.$eval('#catalog', (el) => el.getBoundingClientRect().toJSON());
        const cart = await page.$eval('#cart', (el) => el.getBoundingClientRect().toJSON());
        assert.ok(Math.abs(cart.width - c.cart) < 1, `ticket column ${cart.width} px`);
        const screen = await page.$eval('#screen', (el) => ({ scroll: el.scrollHeight, client: el.clientHeight }));
        const documentScrolls = await page.evaluate(() => document.scrollingElement.scrollHeight > innerHeight);
        assert.equal(documentScrolls, false, 'the page itself never scrolls');
        if (c.columns === 1) {
          // The ticket column under the catalogue, and the screen area scrolls.
          assert.ok(cart.top >= catalog.bottom, 'ticket column under the catalogue');
          assert.ok(screen.scroll > screen.client, 'the screen area scrolls');
        } else {
          // Side by side, filling the height; the product grid scrolls instead.
          assert.ok(cart.left >= catalog.right + 12 - 0.5, 'ticket column beside the catalogue, 12 px apart');
          assert.equal(screen.scroll, screen.client);
        }
      } finally {
        await page.close();
      }
    });
  }
});

describe('text selection', () => {
  test('text in a field can be selected; text elsewhere cannot', async () => {
    const page = await openPage();
    try {
      await page.$eval('#backdrop', (el) => el.remove());  // it would take the clicks
      for (const text of ['#brand', '.tile-name', '.line-name']) {
        await page.dblclick(text);
        assert.equal(await page.evaluate(() => String(getSelection())), '', `no text of ${text} selected`);
      }
      await page.keyboard.press('Control+A');
      assert.equal(await page.evaluate(() => String(getSelection())), '', 'select-all outside a field selects nothing');
      for (const field of ['#scan', '#note']) {
        await page.dblclick(field);
        const selected = await page.$eval(field, (el) => el.value.slice(el.selectionStart, el.selectionEnd));
        assert.ok(selected.length > 0, `a word of ${field} is selected`);
        await page.keyboard.press('Control+A');
        const all = await page.$eval(field, (el) => el.value.slice(el.selectionStart, el.selectionEnd));
        assert.equal(all, await page.$eval(field, (el) => el.value), `all of ${field} is selected`);
      }
    } finally {
      await page.close();
    }
  });
});
