// tolvan-serve as a local server: the till's page comes up in Chromium, and the
// server refuses what is not its own page (token, Host, Origin) and serves local
// files only from the product image cache.
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { PNG, launchBrowser, newPage, openPage, startTill } from './support/harness.mjs';

let till;
let port;
let token;
let cookie;

// One raw request; resolves with {status, headers, upgraded}.
function request(pathname, headers = {}) {
  return new Promise((resolve, reject) => {
    const req = http.request({ host: '127.0.0.1', port, path: pathname, headers: { Host: `127.0.0.1:${port}`, ...headers } });
    req.on('response', (res) => {
      res.resume();
      res.on('end', () => resolve({ status: res.statusCode, headers: res.headers }));
    });
    req.on('upgrade', (res, socket) => {
      socket.destroy();
      resolve({ status: res.statusCode, headers: res.headers, upgraded: true });
    });
    req.on('error', reject);
    req.end();
  });
}

function upgrade(headers) {
  return request('/ws', {
    Connection: 'Upgrade', Upgrade: 'websocket', 'Sec-WebSocket-Version': '13',
    'Sec-WebSocket-Key': crypto.randomBytes(16).toString('base64'), ...headers,
  });
}

before(async () => {
  till = await startTill();
  const url = new URL(till.url);
  port = Number(url.port);
  token = url.searchParams.get('token');
  assert.equal(url.hostname, '127.0.0.1');
  assert.match(token, /^[0-9a-f]{64}$/);
  const page = await request(`/?token=${token}`);
  assert.equal(page.status, 200);
  cookie = page.headers['set-cookie'][0].split(';')[0];
});
after(async () => {
  const code = await till?.stop();
  assert.equal(code, 0, 'tolvan-serve ends with 0 on SIGTERM');
});

describe('the till in the browser', () => {
  test('the page loads, takes its first render and carries the strict policy', async () => {
    const browser = await launchBrowser();
    try {
      const { page, problems } = await newPage(browser);
      const response = await page.goto(till.url);
      const policy = response.headers()['content-security-policy'];
      assert.match(policy, /script-src 'self'/);
      assert.doesNotMatch(policy, /unsafe-inline|unsafe-eval/);
      await openPage(page, till.url);
      assert.ok((await page.evaluate(() => document.getElementById('root').children.length)) > 0);
      assert.deepEqual(problems.filter((p) => /Content Security Policy|Refused to/.test(p)), []);
    } finally {
      await browser.close();
    }
  });
});

describe('access', () => {
  test('the page load with the token sets a strict cookie', async () => {
    const res = await request(`/?token=${token}`);
    const set = res.headers['set-cookie'][0];
    assert.match(set, /HttpOnly/);
    assert.match(set, /SameSite=Strict/);
  });

  test('requests without the token or cookie, or with a wrong one, are refused', async () => {
    const cases = [
      ['/', {}],
      ['/?token=wrong', {}],
      [`/?token=${token.slice(0, -1)}${token.endsWith('0') ? '1' : '0'}`, {}],  // one character off
      ['/index.html', {}],
      ['/tolvan.png', {}],
      ['/tolvan.png', { Cookie: `${cookie.split('=')[0]}=wrong` }],
      [`/tolvan.png?token=${token}`, {}],
    ];
    for (const [target, headers] of cases) {
      assert.equal((await request(target, headers)).status, 403, `${target} ${JSON.stringify(headers)}`);
    }
    assert.equal((await request('/index.html', { Cookie: cookie })).status, 200);
  });

  test('a wrong Host is refused, even with the token and the cookie', async () => {
    for (const host of [`evil.example:${port}`, `127.0.0.1:${port + 1}`, '127.0.0.1', `localhost.evil:${port}`]) {
      assert.equal((await request(`/?token=${token}`, { Host: host })).status, 403, host);
      assert.equal((await request('/index.html', { Host: host, Cookie: cookie })).status, 403, host);
    }
    assert.equal((await request('/index.html', { Host: `localhost:${port}`, Cookie: cookie })).status, 200);
  });

  test('the event channel needs the cookie and the page origin', async () => {
    const origin = `http://127.0.0.1:${port}`;
    const refused = [
      { Origin: origin },
      { Origin: 'http://evil.example', Cookie: cookie },
      { Origin: `http://127.0.0.1:${port + 1}`, Cookie: cookie },
      { Cookie: cookie },
    ];
    for (const headers of refused) {
      const res = await upgrade(headers);
      assert.equal(res.status, 403, JSON.stringify(headers));
    }
    const ok = await upgrade({ Origin: `http://localhost:${port}`, Cookie: cookie });
    assert.equal(ok.status, 101);
  });
});

describe('the image cache through /asset/', () => {
  const asset = (file) => '/asset/' + encodeURIComponent(file);

  test('a file in product-images loads; the database, ".." and links out do not', async () => {
    const images = path.join(till.appData, 'product-images');
    fs.writeFileSync(path.join(images, '7.jpg'), PNG);  // the cache keeps any format under .jpg
    fs.symlinkSync(path.join(till.appData, 'tolvan.db'), path.join(images, 'db.jpg'));
    const ok = await request(asset(path.join(images, '7.jpg')), { Cookie: cookie });
    assert.equal(ok.status, 200);
    assert.equal(ok.headers['content-type'], 'image/png');
    assert.equal(ok.headers['x-content-type-options'], 'nosniff');
    assert.equal((await request(asset(path.join(images, '7.jpg')))).status, 403, 'the cookie is needed');

    const refused = [
      asset(path.join(till.appData, 'tolvan.db')),
      asset(images + '/../tolvan.db'),
      asset(images + '/../tolvan.db').replaceAll('.', '%2E'),
      '/asset/' + encodeURIComponent(encodeURIComponent(images + '/../tolvan.db')),
      asset(path.join(images, 'db.jpg')),
      asset(path.join(images, 'missing.jpg')),
      asset('/etc/passwd'),
    ];
    const db = path.join(till.appData, 'tolvan.db');
    if (!fs.existsSync(db)) fs.writeFileSync(db, PNG);  // refused for where it is, not for what it holds
    for (const target of refused) {
      assert.equal((await request(target, { Cookie: cookie })).status, 404, target);
    }
  });
});
