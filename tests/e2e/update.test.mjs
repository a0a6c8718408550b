// Self-update end to end: tolvan-serve finds 0.8.1 on an update server over TLS on
// loopback, shows the offer and the download, installs the signed package over the
// program it names as installed, and restarts into it. A first attempt meets a
// folder it cannot write: the sheet says the update could not be installed, and
// the same sheet installs it once the folder can be written.
//
// The update server is Node's https with a certificate made here by the openssl
// tool; the package is a small program of ours (update_marker, built beside
// tolvan-serve) signed with a throwaway key of Debian's minisign. The server holds
// the package back halfway until the test lets it go, so that the progress and the
// sheet that will not close can be looked at.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import https from 'node:https';
import path from 'node:path';
import { after, before, test } from 'node:test';

import { binary, launchBrowser, newPage, openPage, startProgram, tempDir } from './support/harness.mjs';

let root;
let browser;
let server;
let serve;

const NOTES = 'Faster receipts\n<b>Kept</b> as text';

function exited(child) {
  if (child.exitCode !== null || child.signalCode !== null) return Promise.resolve(child.exitCode ?? child.signalCode);
  return new Promise((resolve) => child.once('exit', (code, signal) => resolve(code ?? signal)));
}

async function waitForFile(file, ms) {
  const end = Date.now() + ms;
  while (Date.now() < end) {
    if (fs.existsSync(file)) return true;
    await new Promise((r) => setTimeout(r, 50));
  }
  return false;
}

before(async () => {
  root = tempDir('tolvan-update-');
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  if (serve && serve.child.exitCode === null) await serve.stop();
  server?.close();
  if (root) fs.rmSync(root, { recursive: true, force: true });
});

test('the till finds 0.8.1, reports a failed install, then installs it with progress and restarts into it', async () => {
  // The certificate of the update server, trusted by the till as an extra CA.
  const cert = path.join(root, 'cert.pem');
  const certKey = path.join(root, 'cert-key.pem');
  execFileSync('openssl', ['req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes',
    '-keyout', certKey, '-out', cert, '-days', '2', '-subj', '/CN=127.0.0.1',
    '-addext', 'subjectAltName=IP:127.0.0.1'], { stdio: 'ignore' });

  // The release: the new program, signed so that the signature names its version.
  const newProgram = path.join(path.dirname(binary('TOLVAN_SERVE')), 'update_marker');
  assert.ok(fs.existsSync(newProgram), `${newProgram} is built with the tests`);
  const pkg = path.join(root, 'package');
  fs.copyFileSync(newProgram, pkg);
  const keys = path.join(root, 'keys');
  fs.mkdirSync(keys);
  execFileSync('minisign', ['-G', '-W', '-p', path.join(keys, 'key.pub'), '-s', path.join(keys, 'key.sec')],
    { stdio: 'ignore' });
  execFileSync('minisign', ['-S', '-s', path.join(keys, 'key.sec'), '-m', pkg, '-x', `${pkg}.minisig`,
    '-t', 'timestamp:1700000000\tfile:tolvan\tversion:0.8.1'], { stdio: 'ignore' });
  const pubkey = fs.readFileSync(path.join(keys, 'key.pub')).toString('base64');
  const signature = fs.readFileSync(`${pkg}.minisig`).toString('base64');
  const packageBytes = fs.readFileSync(pkg);

  // The installed program, which the install replaces. Its folder is reached
  // through a link that points at first to a folder nobody may write into, not
  // even root (/sys), then to the program's real folder.
  const realFolder = path.join(root, 'opt-real');
  fs.mkdirSync(realFolder);
  fs.writeFileSync(path.join(realFolder, 'tolvan'), '#!/bin/sh\necho the running version\n', { mode: 0o755 });
  const folderLink = path.join(root, 'opt');
  fs.symlinkSync('/sys', folderLink);
  const installed = path.join(folderLink, 'tolvan');

  // The update server. While `hold` is set it holds the package back halfway.
  let hold = false;
  let release;
  const released = new Promise((r) => { release = r; });
  let port;
  server = https.createServer({ key: fs.readFileSync(certKey), cert: fs.readFileSync(cert) }, async (req, res) => {
    if (req.url === '/tolvan/update.json') {
      res.setHeader('content-type', 'application/json');
      res.end(JSON.stringify({
        version: '0.8.1', notes: NOTES, pub_date: '2025-04-01T10:00:00Z',
        platforms: {
          'windows-x86_64': { url: `https://127.0.0.1:${port}/packages/windows.exe`, signature: 'c2ln' },
          'linux-x86_64': { url: `https://127.0.0.1:${port}/packages/tolvan`, signature },
        },
      }));
      return;
    }
    if (req.url === '/packages/tolvan') {
      res.writeHead(200, { 'content-type': 'application/octet-stream', 'content-length': packageBytes.length });
      const half = Math.floor(packageBytes.length / 2);
      res.write(packageBytes.subarray(0, half));
      if (hold) await released;
      res.end(packageBytes.subarray(half));
      return;
    }
    res.statusCode = 404;
    res.end();
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  port = server.address().port;

  const appData = path.join(root, 'com.quenmar.tolvan');
  fs.mkdirSync(appData, { recursive: true, mode: 0o700 });
  serve = await startProgram(binary('TOLVAN_SERVE'), ['--port', '0', '--app-data', appData, '--extra-ca', cert,
    '--update-endpoint', `https://127.0.0.1:${port}/tolvan/update.json`, '--update-pubkey', pubkey,
    '--installed-program', installed]);

  const { page } = await newPage(browser);
  await openPage(page, serve.values.url);
  await page.click('#language-en');
  // The form behind the language sheet is inert until the sheet has closed: text
  // typed before then goes to the sheet, not into the fields.
  await page.waitForFunction(() => document.getElementById('sheet-language')?.open === false);
  await page.fill('#setup-woo_url', 'https://127.0.0.1:1');
  await page.fill('#setup-consumer_key', 'ck');
  await page.fill('#setup-consumer_secret', 'cs');
  await page.click('#setup-save');

  // The offer in the top bar.
  const offer = page.locator('#tab-update');
  try {
    await offer.waitFor({ timeout: 30000 });
  } catch (err) {
    const shown = await page.evaluate(() => document.getElementById('root')?.innerText ?? '').catch(() => '');
    err.message += `\nthe page shows:\n${shown}\ntolvan-serve's console:\n${serve.stderr()}`;
    throw err;
  }
  assert.equal(await offer.textContent(), 'Update 0.8.1');
  assert.match(await offer.getAttribute('class'), /\bupdate-tab\b/);

  // The sheet with its notes, as text.
  await offer.click();
  await page.waitForFunction(() => document.getElementById('sheet-update')?.open === true);
  assert.equal(await page.locator('#update-title').textContent(), 'Tolvan 0.8.1 available');
  assert.equal(await page.locator('#update-notes').textContent(), NOTES);
  assert.equal(await page.locator('#update-notes b').count(), 0);

  // The first attempt downloads the package and cannot put it in place: the sheet
  // says so in its own words, keeps the offer, and both buttons work again.
  await page.click('#update-install');
  await page.locator('#update-error').waitFor({ timeout: 30000 });
  assert.equal(await page.locator('#update-error').textContent(),
    'The update was downloaded but could not be installed. The app works exactly as before.');
  assert.equal(await page.locator('#update-install').isDisabled(), false);
  assert.equal(await page.locator('#update-later').isDisabled(), false);
  assert.equal(await page.evaluate(() => document.getElementById('sheet-update').open), true);
  assert.match(serve.stderr(), /\[updater\] downloadAndInstall failed: cannot install the update: the folder .* is not writable/);
  assert.equal(serve.child.exitCode, null, 'the till keeps running');

  // The folder can be written now. Trying again from the same sheet: the download
  // stops halfway, and the sheet shows how far it got, without the old error.
  fs.unlinkSync(folderLink);
  fs.symlinkSync(realFolder, folderLink);
  hold = true;
  await page.click('#update-install');
  await page.waitForFunction(() => {
    const m = /^Downloading… (\d+)%$/.exec(document.getElementById('update-progress')?.textContent ?? '');
    return m && Number(m[1]) >= 40 && Number(m[1]) <= 60;
  }, null, { timeout: 30000 });
  assert.equal(await page.locator('#update-install').textContent(), 'Installing…');
  assert.equal(await page.locator('#update-error').count(), 0, 'a new attempt clears the error');
  assert.equal(await page.locator('#update-install').isDisabled(), true);
  assert.equal(await page.locator('#update-later').isDisabled(), true);
  await page.keyboard.press('Escape');
  await page.keyboard.press('Escape');
  await new Promise((r) => setTimeout(r, 300));
  assert.equal(await page.evaluate(() => document.getElementById('sheet-update').open), true,
    'Escape does not close the sheet while installing');
  assert.equal(fs.readFileSync(installed, 'utf8'), '#!/bin/sh\necho the running version\n',
    'nothing is installed before the package is complete and verified');

  // The rest arrives: installed, then this till ends with 0 and the new version starts.
  release();
  assert.equal(await exited(serve.child), 0);
  assert.deepEqual(fs.readFileSync(installed), packageBytes, 'the installed program is the new version');
  assert.equal(fs.statSync(installed).mode & 0o777, 0o755);
  assert.ok(await waitForFile(`${installed}.started`, 15000), 'the new version started');
  const started = fs.readFileSync(`${installed}.started`, 'utf8').split('\n');
  assert.ok(started.includes('--app-data') && started.includes(appData), 'with the arguments this one had');
  assert.deepEqual(fs.readdirSync(path.dirname(installed)).sort(), ['tolvan', 'tolvan.started']);
});
