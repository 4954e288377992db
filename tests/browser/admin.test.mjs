// The web administration in a real browser: the real server with the shipped page set, driven
// through the system's chromium. The steps run in order on one browser session, as an
// administrator would use it: log in, read the status, change a setting, manage an account, log
// out.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';

import { RESULTS, TestServer, closeBrowserAndServer, openBrowser } from './server.mjs';

const ADMIN_PASSWORD = 'browser-pw';
// A login name with the characters that a query string gives meaning to.
const ALICE = 'alice+r&d #1';

let server;
let first;   // the server the administrator logs in to
let second;  // another running server to switch to
let browser;
let context;
let page;

before(async () => {
  server = new TestServer({
    servers: [
      { id: 'server_cfg Browser', name: 'Browser Test Server' },
      { id: 'server_cfg Second', name: 'Second Server' },
    ],
    adminPassword: ADMIN_PASSWORD,
  });
  await server.start();
  [first, second] = server.servers;
  ({ browser, context, page } = await openBrowser());
});

after(async () => {
  await closeBrowserAndServer(browser, server);
});

async function logIn(target, username, password, port) {
  await target.goto(server.url);
  await target.fill('#username', username);
  await target.fill('#password', password);
  await target.selectOption('#serverport', String(port));
  await target.click('#login-submit');
  // Success lands on the status page, failure on the login page again.
  await target.waitForURL(/\/(index|login)\.html$/);
  await target.waitForLoadState('load');
}

// Follows a box page's continue link back to the status page.
async function continueFromBox(expectedTitle, expectedText) {
  await page.waitForSelector('#box');
  assert.equal(await page.textContent('#box-title'), expectedTitle);
  assert.equal(await page.textContent('#box-text'), expectedText);
  await page.click('#box-continue');
  await page.waitForSelector('#status');
}

function rowOf(login) {
  return `#account-list tr.account[data-login="${login}"]`;
}

async function accountRow(login) {
  return page.$(rowOf(login));
}

test('every address shows the login page to a visitor who is not logged in', async () => {
  for (const address of ['', 'index.html', 'favicon.svg', 'no/such/page.html']) {
    const response = await page.goto(server.url + address);
    assert.equal(response.status(), 200, address);
    assert.ok(await page.isVisible('#login-form'), `${address} shows the login form`);
    // The running servers are offered by name and port.
    const offered = await page.$$eval('#serverport option', (all) => all.map((o) => [o.value, o.textContent]));
    assert.deepEqual(offered, [
      [String(first.udpPort), `Browser Test Server (port ${first.udpPort})`],
      [String(second.udpPort), `Second Server (port ${second.udpPort})`],
    ]);
  }
  const cookies = await context.cookies();
  assert.ok(cookies.some((c) => c.name === 'IDHTTPSESSIONID'), 'the session cookie is set');
});

test('a wrong password leads back to the login page', async () => {
  await logIn(page, 'admin', 'not the password', first.udpPort);
  assert.match(page.url(), /\/login\.html$/);
  assert.ok(await page.isVisible('#login-form'));
  await page.goto(server.url + 'index.html');
  assert.ok(await page.isVisible('#login-form'), 'still logged out');
});

test('logging in shows the status page of the chosen server', async () => {
  await logIn(page, 'admin', ADMIN_PASSWORD, first.udpPort);
  assert.match(page.url(), /\/index\.html$/);
  assert.equal(await page.textContent('#status-name'), 'Browser Test Server');
  assert.equal(await page.textContent('#status-id'), first.id);
  assert.equal(await page.textContent('#status-port'), String(first.udpPort));
  assert.equal(await page.textContent('#logged-in-user'), 'admin');
  assert.match(await page.textContent('#status-version'), /^\d+\.\d+\.\d+\.\d+$/);
  assert.match(await page.textContent('#status-users'), /^\d+ \/ \d+$/);
  assert.equal(await page.title(), 'Browser Test Server · Chorvalix Server');
  // Every variable and toggle of the page was filled in: nothing of the template language is
  // left, apart from the edit form's, which waits for an account to be chosen.
  const html = await (await page.request.get(server.url + 'index.html')).text();
  const leftovers = html.match(/%%[A-Za-z0-9_]+%%|%![A-Za-z0-9_]+!%/g) ?? [];
  assert.deepEqual([...new Set(leftovers.filter((m) => !/SELECTED_CLIENT|CLIENT_RIGHTS/.test(m)))], []);
  assert.ok(html.includes('%%SELECTED_CLIENT_LOGINNAME%%'), 'the page as sent, not as parsed');
  assert.equal(await page.isVisible('#edit-account'), false);
  assert.equal(await page.isVisible('#no-server'), false);
  const options = await page.$$eval('#switch-serverport option', (all) => all.map((o) => o.value));
  assert.deepEqual(options, [String(first.udpPort), String(second.udpPort)]);
  fs.mkdirSync(RESULTS, { recursive: true });
  await page.screenshot({ path: path.join(RESULTS, 'status-page.png'), fullPage: true });

  // On a phone the page fits its width: nothing makes the reader scroll sideways.
  await page.setViewportSize({ width: 360, height: 740 });
  const widths = await page.evaluate(() => [document.documentElement.scrollWidth, window.innerWidth]);
  assert.ok(widths[0] <= widths[1], `page width ${widths[0]} fits a ${widths[1]} px phone`);
  await page.setViewportSize({ width: 1200, height: 900 });
});

test('a changed setting is saved and shown after the server restarts', async () => {
  await page.fill('#SERVERNAME', 'Renamed in Browser');
  await page.fill('#SERVERMAXUSERS', '17');
  await page.fill('#SERVERWELCOMEMESSAGE', 'Hello from the browser test');
  await page.selectOption('#SERVERTYPE', '2');
  await page.uncheck('input[name="CODECGSM148"]');
  await page.check('input[name="CODECWindowsCELP52"]');
  await page.click('#settings-submit');
  // The restart is asked for first, naming how many players it disconnects.
  await page.waitForSelector('#restart-confirm[open]');
  assert.match(await page.textContent('#restart-confirm-text'), /Nobody is connected now/);
  await page.click('#restart-confirm-yes');
  await continueFromBox('operation successfully', 'server config was changed and will be restarted now');

  assert.equal(await page.textContent('#status-name'), 'Renamed in Browser');
  assert.equal(await page.textContent('#status-type'), 'Public Server');
  assert.match(await page.textContent('#status-users'), / \/ 17$/);
  assert.equal(await page.inputValue('#SERVERNAME'), 'Renamed in Browser');
  assert.equal(await page.inputValue('#SERVERWELCOMEMESSAGE'), 'Hello from the browser test');
  assert.equal(await page.isChecked('input[name="CODECGSM148"]'), false);
  assert.equal(await page.isChecked('input[name="CODECWindowsCELP52"]'), true);
  assert.equal(await page.isChecked('input[name="CODECCelp51"]'), true, 'untouched codecs stay');
  const ini = fs.readFileSync(server.ini, 'latin1');
  assert.match(ini, /^ServerName=Renamed in Browser\r?$/m);
  assert.match(ini, /^AllowCodecGSM148=0\r?$/m);
  assert.match(ini, /^ServerMaxUsers=17\r?$/m);
});

test('mismatched passwords add no account', async () => {
  await page.fill('#add-login', 'bob');
  await page.fill('#add-pw1', 'one password');
  await page.fill('#add-pw2', 'another password');
  await page.click('#add-submit');
  await continueFromBox('error occured', 'the passwords dont match');
  assert.equal(await accountRow('bob'), null);
});

test('an added account appears in the account list', async () => {
  await page.fill('#add-login', ALICE);
  await page.fill('#add-pw1', 'first-pw');
  await page.fill('#add-pw2', 'first-pw');
  await page.check('#add-serveradmin');
  await page.click('#add-submit');
  await continueFromBox('operation successfully', `the user ${ALICE} was added to server`);
  const row = await accountRow(ALICE);
  assert.ok(row, 'alice is listed');
  assert.match(await row.textContent(), /admin/, 'registered by the logged-in administrator');
});

test('an edited account gets its new password and rights', async () => {
  await page.click(`${rowOf(ALICE)} .edit-link`);
  await page.waitForSelector('#edit-account', { state: 'visible' });
  assert.equal(await page.textContent('#edit-name'), ALICE);
  assert.equal(await page.isChecked('#edit-serveradmin'), true);
  assert.equal(await page.isChecked('#edit-superadmin'), false);
  await page.fill('#edit-pw1', 'second-pw');
  await page.fill('#edit-pw2', 'second-pw');
  await page.uncheck('#edit-serveradmin');
  await page.check('#edit-superadmin');
  await page.click('#edit-submit');
  await continueFromBox('operation successfully', `the user ${ALICE} was edited`);

  await page.goto(`${server.url}index.html?client=${encodeURIComponent(ALICE)}`);
  assert.equal(await page.isChecked('#edit-serveradmin'), false);
  assert.equal(await page.isChecked('#edit-superadmin'), true);
  // The new password and rights admit alice to the administration in a browser of her own.
  const other = await browser.newContext();
  try {
    const alicePage = await other.newPage();
    await logIn(alicePage, ALICE, 'first-pw', first.udpPort);
    assert.ok(await alicePage.isVisible('#login-form'), 'the old password no longer works');
    await logIn(alicePage, ALICE, 'second-pw', first.udpPort);
    assert.equal(await alicePage.textContent('#logged-in-user'), ALICE);
  } finally {
    await other.close();
  }
});

test('an account is deleted only after the confirmation box says yes', async () => {
  await page.goto(server.url + 'index.html');
  await page.click(`${rowOf(ALICE)} .delete-link`);
  await page.waitForSelector('#box');
  assert.equal(await page.textContent('#box-title'), 'please choose');
  assert.equal(await page.textContent('#box-text'), `you really want do delete ${ALICE}`);
  assert.equal(await page.textContent('#box-no'), 'no');
  await page.click('#box-no');
  await page.waitForSelector('#status');
  assert.ok(await accountRow(ALICE), 'no keeps the account');

  // The edit form offers the same confirmation.
  await page.goto(`${server.url}index.html?client=${encodeURIComponent(ALICE)}`);
  await page.click('#edit-delete');
  await page.waitForSelector('#box-yes');
  assert.equal(await page.textContent('#box-yes'), 'yes');
  await page.click('#box-yes');
  await continueFromBox('operation successfully', `user ${ALICE} deleted`);
  assert.equal(await accountRow(ALICE), null);
  assert.ok(await accountRow('admin'), 'the administrator stays');
});

test('the server drop-down switches to another running server', async () => {
  await page.goto(server.url + 'index.html');
  await page.selectOption('#switch-serverport', String(second.udpPort));
  await page.fill('#switch-password', ADMIN_PASSWORD);
  // The page is index.html before and after, so wait for the new page's load event.
  await Promise.all([page.waitForEvent('load'), page.click('#switch-form button[type="submit"]')]);
  assert.match(page.url(), /\/index\.html$/);
  assert.equal(await page.textContent('#status-name'), 'Second Server');
  assert.equal(await page.textContent('#status-port'), String(second.udpPort));
  assert.equal(await page.textContent('#logged-in-user'), 'admin');
});

test('logging out closes the administration pages', async () => {
  await page.click('#logout');
  await page.waitForSelector('#login-form');
  assert.match(page.url(), /\/login\.html$/);
  for (const address of ['index.html', 'index.html?client=admin', 'ok_box.html?ok_title=x']) {
    await page.goto(server.url + address);
    assert.ok(await page.isVisible('#login-form'), `${address} shows the login page`);
    assert.equal(await page.$('#status'), null);
  }
});
