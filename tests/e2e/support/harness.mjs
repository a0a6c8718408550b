// Browser-test harness: starts our servers as real processes on temp folders and
// drives Debian's Chromium through playwright-core.
//
// The binaries come from environment variables that ctest sets:
//   TOLVAN_SERVE  the till over loopback (tolvan-serve)
//   FAKE_STORE    the fake store over TLS (tests/tools/fake_store_main.cpp)
//   PAGE_FIXTURE  a test component behind the same loopback server
import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import https from 'node:https';
import { createRequire } from 'node:module';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const repo = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../..');
const webPackage = path.join(repo, 'web', 'package.json');
export const CHROMIUM = '/usr/bin/chromium';
const CHROMIUM_ARGS = [
  '--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync',
];

export function binary(name) {
  const file = process.env[name];
  if (!file) {
    throw new Error(`${name} is not set: run the browser tests through ctest, which sets TOLVAN_SERVE, FAKE_STORE and PAGE_FIXTURE`);
  }
  if (!fs.existsSync(file)) throw new Error(`${name}=${file} does not exist: build it first`);
  return file;
}

function playwright() {
  const require = createRequire(webPackage);
  try {
    return require('playwright-core');
  } catch (err) {
    throw new Error('playwright-core is missing from web/node_modules: run scripts/setup (make setup)');
  }
}

export async function launchBrowser() {
  if (!fs.existsSync(CHROMIUM)) {
    throw new Error(`${CHROMIUM} is missing: install Debian's chromium package (scripts/setup does)`);
  }
  return playwright().chromium.launch({ executablePath: CHROMIUM, args: CHROMIUM_ARGS });
}

export function tempDir(prefix) {
  return fs.mkdtempSync(path.join(os.tmpdir(), prefix));
}

// Starts a program that prints "name=value" lines and then "ready"; resolves once
// it is ready, with those values.
export async function startProgram(file, args, { readyTimeoutMs = 60000 } = {}) {
  const child = spawn(file, args, { stdio: ['ignore', 'pipe', 'pipe'] });
  let stderr = '';
  child.stderr.on('data', (d) => { stderr += d; });
  const values = await new Promise((resolve, reject) => {
    const found = {};
    let pending = '';
    const name = path.basename(file);
    const timer = setTimeout(() => {
      child.kill('SIGKILL');
      reject(new Error(`${name} was not ready within ${readyTimeoutMs} ms\n${stderr}`));
    }, readyTimeoutMs);
    child.stdout.on('data', (d) => {
      pending += d;
      let end;
      while ((end = pending.indexOf('\n')) >= 0) {
        const line = pending.slice(0, end).trim();
        pending = pending.slice(end + 1);
        if (line === 'ready') {
          clearTimeout(timer);
          resolve(found);
          return;
        }
        const eq = line.indexOf('=');
        if (eq > 0) found[line.slice(0, eq)] = line.slice(eq + 1);
      }
    });
    child.once('exit', (code, signal) => {
      clearTimeout(timer);
      reject(new Error(`${name} ended (${code ?? signal}) before it was ready\n${stderr}`));
    });
  });
  return {
    child,
    values,
    stderr: () => stderr,
    // SIGTERM, then the exit code (SIGKILL after 15 s).
    stop: () => new Promise((resolve) => {
      if (child.exitCode !== null || child.signalCode !== null) {
        resolve(child.exitCode ?? child.signalCode);
        return;
      }
      const kill = setTimeout(() => child.kill('SIGKILL'), 15000);
      child.once('exit', (code, signal) => {
        clearTimeout(kill);
        resolve(code ?? signal);
      });
      child.kill('SIGTERM');
    }),
  };
}

// Loads the page and waits for its first render.
export async function openPage(page, url) {
  await page.goto(url);
  await page.waitForFunction(() => (window.__tolvanRenders ?? 0) > 0, null, { timeout: 30000 });
}

// Waits until the page has patched `n` more renders than `since`.
export async function rendersAfter(page, since, n = 1) {
  await page.waitForFunction(([s, k]) => window.__tolvanRenders >= s + k, [since, n], { timeout: 15000 });
}

export async function renderCount(page) {
  return page.evaluate(() => window.__tolvanRenders);
}

// A page with the console's errors, the page's failures and every breach of its
// content-security policy kept for assertions: a test asserts `problems` is empty.
export async function newPage(browser) {
  const context = await browser.newContext();
  const problems = [];
  // The browser's own report of a breach may not reach the console events; the
  // page's event does, with the element that caused it.
  await context.exposeBinding('__tolvanViolation', (source, text) => { problems.push(text); });
  await context.addInitScript(() => {
    document.addEventListener('securitypolicyviolation', (e) => {
      const el = e.target instanceof Element ? e.target : null;
      const where = el ? (el.id ? `#${el.id}` : el.nodeName.toLowerCase()) : 'document';
      window.__tolvanViolation(`policy violation: ${e.violatedDirective} on ${where} (${e.sample || e.blockedURI})`);
    }, true);
  });
  const page = await context.newPage();
  page.on('console', (m) => { if (m.type() === 'error') problems.push(m.text()); });
  page.on('pageerror', (e) => problems.push(String(e)));
  return { context, page, problems };
}

// A new application-data folder with its image folder, in a new temp folder `root`.
export function newAppData(prefix = 'tolvan-e2e-') {
  const root = tempDir(prefix);
  const appData = path.join(root, 'com.quenmar.tolvan');
  fs.mkdirSync(path.join(appData, 'product-images'), { recursive: true, mode: 0o700 });
  return { root, appData };
}

// Pulls the running fake store's catalogue into `appData` as a first start's sync
// run does (store_pull: STORE_PULL, else the one built beside tolvan-serve).
export function pullFromStore(store, appData, extraArgs = []) {
  const pull = process.env.STORE_PULL || path.join(path.dirname(binary('TOLVAN_SERVE')), 'store_pull');
  execFileSync(pull, ['--app-data', appData, '--url', store.values.url, '--key', store.values.key,
    '--secret', store.values.secret, '--extra-ca', store.values.ca, ...extraArgs], { stdio: ['ignore', 'pipe', 'inherit'] });
}

// One statement (with values) on a till's database, committed; the rows of a
// query as records (python3's sqlite3).
export function sql(dbFile, statement, values = []) {
  const script = `
import json, sqlite3, sys
db = sqlite3.connect(sys.argv[1])
db.row_factory = sqlite3.Row
rows = [dict(r) for r in db.execute(sys.argv[2], json.loads(sys.argv[3]))]
db.commit()
print(json.dumps(rows))
`;
  return JSON.parse(execFileSync('python3', ['-c', script, dbFile, statement, JSON.stringify(values)]).toString());
}

// GET of a store route (relative to wc/v3), as the store answers it.
export function storeGet(store, route) {
  const { url, ca, key, secret } = store.values;
  return new Promise((resolve, reject) => {
    const req = https.get(`${url}/wp-json/wc/v3/${route}`, {
      ca: fs.readFileSync(ca),
      headers: { authorization: 'Basic ' + Buffer.from(`${key}:${secret}`).toString('base64') },
    }, (res) => {
      let body = '';
      res.on('data', (d) => { body += d; });
      res.on('end', () => (res.statusCode === 200 ? resolve(JSON.parse(body))
        : reject(new Error(`GET ${route} -> ${res.statusCode} ${body}`))));
    });
    req.on('error', reject);
  });
}

// The page fixture on a temp application-data folder.
export async function startFixture() {
  const { root, appData } = newAppData();
  const server = await startProgram(binary('PAGE_FIXTURE'), ['--port', '0', '--app-data', appData]);
  return {
    appData,
    url: server.values.url,
    server,
    async stop() {
      const code = await server.stop();
      fs.rmSync(root, { recursive: true, force: true });
      return code;
    },
  };
}

// The till (tolvan-serve) on a temp application-data folder, with the fake store
// running and its CA trusted. With `pullArgs` the till is set up and has pulled
// the store's catalogue before it starts (pullFromStore with those arguments).
export async function startTill({ storeArgs = ['--simple', '20', '--customers', '5'], pullArgs, prefix } = {}) {
  const { root, appData } = newAppData(prefix);
  const store = await startProgram(binary('FAKE_STORE'), storeArgs);
  let serve;
  try {
    if (pullArgs) pullFromStore(store, appData, pullArgs);
    serve = await startProgram(binary('TOLVAN_SERVE'),
      ['--port', '0', '--app-data', appData, '--extra-ca', store.values.ca]);
  } catch (err) {
    await store.stop();
    throw err;
  }
  return {
    appData,
    dbFile: path.join(appData, 'tolvan.db'),
    url: serve.values.url,
    store,
    serve,
    async stop() {
      const code = await serve.stop();
      await store.stop();
      fs.rmSync(root, { recursive: true, force: true });
      return code;
    },
  };
}

// The page's address form of a local file: "asset://localhost/" and the path with
// every byte but letters, digits and -_.!~*'() percent-encoded.
export function assetAddress(file) {
  return 'asset://localhost/' + encodeURIComponent(file);
}

// A 1 × 1 PNG.
export const PNG = Buffer.from(
  'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8DwHwAFBQIAX8jx0gAAAABJRU5ErkJggg==',
  'base64');
