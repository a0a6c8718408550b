// tolvan-serve's connections: a second page takes the till over and the first says
// so and can take it back; out of file descriptors, the server waits instead of
// spinning and keeps serving the connections it has.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import path from 'node:path';
import { after, afterEach, before, describe, test } from 'node:test';
import { fileURLToPath } from 'node:url';

import { launchBrowser, newPage, openPage, renderCount, rendersAfter, startTill } from './support/harness.mjs';

const TAKEN_OVER_TEXT = 'This till is open in another tab · Esta caja está abierta en otra pestaña';

let browser;
let till;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser?.close(); });
afterEach(async () => {
  const code = await till?.stop();
  till = undefined;
  assert.equal(code, 0, 'the till ends cleanly');
});

const startSmallTill = () => startTill({ storeArgs: ['--simple', '2', '--customers', '1'] });

// An input event in the setup form: a render that needs nothing of the host. The
// form shows once the till's start-up work is done, which a page may open before.
async function typeAndSeeRender(page) {
  await page.waitForSelector('#setup-woo_url');
  const since = await renderCount(page);
  await page.evaluate(() => document.getElementById('setup-woo_url').dispatchEvent(new Event('input', { bubbles: true })));
  await rendersAfter(page, since);
}

describe('two pages', () => {
  test('the first page says another tab took the till and takes it back when asked', async () => {
    till = await startSmallTill();
    const { context, page: first, problems } = await newPage(browser);
    try {
      await openPage(first, till.url);
      const second = await context.newPage();
      await openPage(second, till.url);

      await first.waitForSelector('#taken-over[open]');
      assert.equal(await first.$eval('#taken-over', (d) => d.matches(':modal')), true);
      assert.equal(await first.textContent('#taken-over .sheet-sub'), TAKEN_OVER_TEXT);
      await first.keyboard.press('Escape');
      assert.equal(await first.$eval('#taken-over', (d) => d.open), true, 'Escape leaves the notice open');
      await typeAndSeeRender(second);
      assert.equal(await second.locator('#taken-over').count(), 0);

      await first.click('#taken-over-reconnect');
      await first.waitForFunction(() => (window.__tolvanRenders ?? 0) > 0 && !document.getElementById('taken-over'));
      await typeAndSeeRender(first);
      await second.waitForSelector('#taken-over[open]');
      assert.deepEqual(problems, []);
    } finally {
      await context.close();
    }
  });
});

// Process CPU time in seconds (user and system) from /proc.
function cpuSeconds(pid) {
  const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
  const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
  const ticks = Number(fields[11]) + Number(fields[12]);
  return ticks / Number(execFileSync('getconf', ['CLK_TCK'], { encoding: 'utf8' }));
}

// The lowest descriptor number the process has free: with its limit there, the next
// descriptor it asks for is refused.
function lowestFreeFd(pid) {
  const used = new Set(fs.readdirSync(`/proc/${pid}/fd`).map(Number));
  let n = 0;
  while (used.has(n)) n += 1;
  return n;
}

function setSoftFdLimit(pid, limit) {
  execFileSync('prlimit', ['--pid', String(pid), `--nofile=${limit}:`]);
}

function get(agent, port, cookie) {
  return new Promise((resolve, reject) => {
    const req = http.get({ host: '127.0.0.1', port, path: '/index.html', agent,
      headers: { Host: `127.0.0.1:${port}`, Cookie: cookie } }, (res) => {
      res.resume();
      res.on('end', () => resolve({ status: res.statusCode, reused: req.reusedSocket }));
    });
    req.on('error', reject);
  });
}

const sleep = (ms) => new Promise((resolve) => { setTimeout(resolve, ms); });

describe('out of file descriptors', () => {
  test('the server waits between accepts and keeps serving its connections', async () => {
    // In the sanitized build, without this the sanitizer's own type check fails for
    // want of a descriptor (see the file).
    const suppressions = path.join(path.dirname(fileURLToPath(import.meta.url)), 'support', 'ubsan_out_of_fds.supp');
    const ubsan = process.env.UBSAN_OPTIONS;
    process.env.UBSAN_OPTIONS = [ubsan, `suppressions=${suppressions}`].filter(Boolean).join(':');
    try {
      till = await startSmallTill();
    } finally {
      if (ubsan === undefined) delete process.env.UBSAN_OPTIONS;
      else process.env.UBSAN_OPTIONS = ubsan;
    }
    const pid = till.serve.child.pid;
    const url = new URL(till.url);
    const port = Number(url.port);
    const agent = new http.Agent({ keepAlive: true, maxSockets: 1 });
    const { context, page, problems } = await newPage(browser);
    const waiting = [];
    try {
      await openPage(page, till.url);
      const cookie = await new Promise((resolve, reject) => {
        http.get({ host: '127.0.0.1', port, path: url.pathname + url.search, agent }, (res) => {
          res.resume();
          res.on('end', () => resolve(res.headers['set-cookie'][0].split(';')[0]));
        }).on('error', reject);
      });
      const original = fs.readFileSync(`/proc/${pid}/limits`, 'utf8').match(/Max open files\s+(\d+)/)[1];

      setSoftFdLimit(pid, lowestFreeFd(pid));
      // Connections the kernel completes but the server cannot accept.
      for (let i = 0; i < 3; i += 1) {
        const socket = net.connect(port, '127.0.0.1');
        socket.on('error', () => {});
        waiting.push(socket);
      }
      await sleep(300);
      const alive = () => assert.equal(till.serve.child.exitCode ?? till.serve.child.signalCode, null,
        `tolvan-serve ended\n${till.serve.stderr()}`);
      alive();
      const before = cpuSeconds(pid);
      await sleep(1500);
      alive();
      const spent = cpuSeconds(pid) - before;
      assert.ok(spent < 0.5, `the server spent ${spent} s of CPU in 1.5 s while it could not accept`);

      // The connections it has are served meanwhile: the kept-alive one and the page's.
      const answer = await get(agent, port, cookie);
      assert.deepEqual(answer, { status: 200, reused: true });
      await typeAndSeeRender(page);

      setSoftFdLimit(pid, original);
      for (const socket of waiting) socket.destroy();
      agent.destroy();
      const fresh = new http.Agent({ keepAlive: false });
      assert.deepEqual(await get(fresh, port, cookie), { status: 200, reused: false }, 'accepting again');
      const failures = till.serve.stderr().match(/accepting a connection failed: Too many open files/g) ?? [];
      assert.equal(failures.length, 1, till.serve.stderr());
      assert.deepEqual(problems, []);
    } finally {
      for (const socket of waiting) socket.destroy();
      agent.destroy();
      await context.close();
    }
  });
});
