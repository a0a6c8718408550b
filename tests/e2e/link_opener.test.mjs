// The window's link script (host/window/gtk/link_opener.js) in a real Chromium: which
// clicks it hands to the host to open, and which it leaves alone. The window's
// message channel is stood in for by a recorder; needs no server.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { readFile } from 'node:fs/promises';
import { createRequire } from 'node:module';

const require = createRequire(new URL('../../web/package.json', import.meta.url));
const { chromium } = require('playwright-core');

const SCRIPT = await readFile(new URL('../../host/window/gtk/link_opener.js', import.meta.url), 'utf8');

// The channel the window registers, recording what the script sends.
const CHANNEL = `window.__opened = [];
window.webkit = { messageHandlers: { opener: { postMessage: (url) => window.__opened.push(url) } } };`;

const PAGE = `<!doctype html><html><body>
  <a id="blank" href="https://example.com/help?q=1" target="_blank">help</a>
  <a id="plain" href="https://example.com/plain">plain</a>
  <a id="mail" href="mailto:shop@example.com" target="_blank">mail</a>
  <a id="phone" href="tel:+34600000000" target="_blank">phone</a>
  <a id="http" href="http://example.com/" target="_blank">http</a>
  <a id="js" href="javascript:void(0)" target="_blank">js</a>
  <a id="file" href="file:///etc/passwd" target="_blank">file</a>
  <a id="ftp" href="ftp://example.com/" target="_blank">ftp</a>
  <a id="nohref" target="_blank">no address</a>
  <a id="nested" href="https://example.com/nested" target="_blank"><span><b id="inner">deep</b></span></a>
  <a id="handled" href="https://example.com/handled" target="_blank">handled</a>
  <button id="button">not a link</button>
  <script>
    window.__prevented = [];
    document.getElementById('handled').addEventListener('click', (e) => e.preventDefault());
    // Runs after the link script's listener: records its decision, then keeps the
    // test page where it is.
    window.addEventListener('click', (e) => { window.__prevented.push(e.defaultPrevented); e.preventDefault(); });
  </script>
</body></html>`;

let browser;
let page;

before(async () => {
  browser = await chromium.launch({
    executablePath: '/usr/bin/chromium',
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  });
  page = await browser.newPage();
  await page.addInitScript({ content: CHANNEL + '\n' + SCRIPT });
  // A navigation of its own (setContent would rewrite the document and drop the
  // script's listener); nothing leaves the browser.
  await page.route('**/*', (route) => route.fulfill({ contentType: 'text/html', body: PAGE }));
  await page.goto('https://till.test/');
});

after(async () => {
  await browser?.close();
});

async function click(selector, options = {}) {
  await page.evaluate(() => { window.__opened = []; window.__prevented = []; });
  await page.click(selector, options);
  return page.evaluate(() => ({ opened: window.__opened, prevented: window.__prevented }));
}

test('opens web, mail and phone addresses that open in a new window or with Ctrl or Shift', async () => {
  const cases = [
    ['#blank', {}, 'https://example.com/help?q=1'],
    ['#mail', {}, 'mailto:shop@example.com'],
    ['#phone', {}, 'tel:+34600000000'],
    ['#http', {}, 'http://example.com/'],
    ['#plain', { modifiers: ['Control'] }, 'https://example.com/plain'],
    ['#plain', { modifiers: ['Shift'] }, 'https://example.com/plain'],
    ['#inner', {}, 'https://example.com/nested'],
  ];
  for (const [selector, options, url] of cases) {
    const { opened, prevented } = await click(selector, options);
    assert.deepEqual(opened, [url], `${selector} ${JSON.stringify(options)}`);
    assert.deepEqual(prevented, [true], `${selector}: the click is cancelled`);
  }
});

test('leaves every other click alone', async () => {
  const cases = [
    ['#plain', {}],                              // same window, no modifier
    ['#blank', { modifiers: ['Alt'] }],
    ['#blank', { modifiers: ['Meta'] }],
    ['#blank', { button: 'right' }],
    ['#js', {}],
    ['#file', {}],
    ['#ftp', {}],
    ['#nohref', {}],
    ['#button', { modifiers: ['Control'] }],
  ];
  for (const [selector, options] of cases) {
    const { opened } = await click(selector, options);
    assert.deepEqual(opened, [], `${selector} ${JSON.stringify(options)}`);
  }
  // A click that a handler of the page has already dealt with.
  const { opened, prevented } = await click('#handled');
  assert.deepEqual(opened, []);
  assert.deepEqual(prevented, [true]);
});
