// The operator's live view in a real browser: real protocol clients show up in the players list
// and the channel tree, and the web's kick, move and messages reach them as the protocol's own
// notices; settings saved without a restart keep them connected; a failed login says why; the
// status page works on a phone and keeps its contrast in light and dark.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import readline from 'node:readline';
import { after, before, test } from 'node:test';

import { REPO, RESULTS, TestServer, closeBrowserAndServer, openBrowser } from './server.mjs';

const PYTHON = '/usr/bin/python3';
const ADMIN_PASSWORD = 'operator-pw';

let server;
let main;   // the server the administrator manages
let other;  // a second running server
let browser;
let context;
let page;
const players = [];

before(async () => {
  server = new TestServer({
    servers: [
      { id: 'server_cfg Operator', name: 'Operator Test Server' },
      { id: 'server_cfg Other', name: 'Other Server' },
    ],
    adminPassword: ADMIN_PASSWORD,
  });
  await server.start();
  [main, other] = server.servers;
  ({ browser, context, page } = await openBrowser());
});

after(async () => {
  for (const player of players) player.quit();
  await closeBrowserAndServer(browser, server);
});

// A voice client (player.py) logged in with `nick`; `events` holds what it was told, in order.
class Player {
  constructor(port, nick, extra = []) {
    this.nick = nick;
    this.events = [];
    this.output = '';
    this.child = spawn(PYTHON, [path.join(REPO, 'tests', 'browser', 'player.py'), String(port), nick,
                                '240', ...extra], { stdio: ['pipe', 'pipe', 'pipe'] });
    this.child.stderr.on('data', (chunk) => { this.output += chunk; });
    this.exited = new Promise((resolve) => this.child.once('exit', resolve));
    readline.createInterface({ input: this.child.stdout }).on('line', (line) => {
      this.output += `${line}\n`;
      this.events.push(JSON.parse(line));
    });
    players.push(this);
  }

  // The first event of `kind` matching `test`, waiting at most `ms`.
  async event(kind, test = () => true, ms = 10000) {
    const deadline = Date.now() + ms;
    while (Date.now() < deadline) {
      const found = this.events.find((e) => e.event === kind && test(e));
      if (found) return found;
      await new Promise((resolve) => setTimeout(resolve, 25));
    }
    throw new Error(`${this.nick} got no ${kind} event:\n${this.output}`);
  }

  async ready() {
    const ready = await this.event('ready');
    this.id = ready.id;
    return ready;
  }

  quit() {
    if (this.child.exitCode === null) this.child.stdin.end('quit\n');
  }
}

async function logIn(target, username, password, port) {
  await target.goto(server.url);
  await target.fill('#username', username);
  await target.fill('#password', password);
  await target.selectOption('#serverport', String(port));
  await target.click('#login-submit');
  await target.waitForURL(/\/(index|login)\.html$/);
  await target.waitForLoadState('load');
}

// Confirms the choice box and returns the text of the box that follows.
async function confirmChoice(expectedQuestion) {
  await page.waitForSelector('#box-yes');
  assert.equal(await page.textContent('#box-text'), expectedQuestion);
  await page.click('#box-yes');
  await page.waitForSelector('#box-text');
  return [await page.textContent('#box-title'), await page.textContent('#box-text')];
}

async function continueToStatus() {
  await page.click('#box-continue');
  await page.waitForSelector('#players');
}

// The players list and channel tree as the page shows them now.
function view() {
  return page.evaluate(() => ({
    rows: [...document.querySelectorAll('#player-list tbody tr')].map((row) => ({
      id: Number(row.getAttribute('data-player-id')),
      nick: row.querySelector('.nick').textContent,
      login: row.querySelector('.login').textContent,
      channel: row.querySelector('.channel').textContent,
    })),
    tree: Object.fromEntries([...document.querySelectorAll('#channel-tree li.channel')].map((li) => [
      li.querySelector('.channel-name').textContent,
      [...li.querySelectorAll(':scope > ul.players > li')].map((p) => p.textContent)])),
  }));
}

async function waitForView(predicate, ms) {
  const deadline = Date.now() + ms;
  let last;
  while (Date.now() < deadline) {
    last = await view();
    if (predicate(last)) return last;
    await page.waitForTimeout(50);
  }
  throw new Error(`the page did not show it within ${ms} ms: ${JSON.stringify(last)}`);
}

let alice;
let bob;

test('two clients appear in the players list and the channel tree within 3 s', async () => {
  await logIn(page, 'admin', ADMIN_PASSWORD, main.udpPort);
  assert.match(page.url(), /\/index\.html$/);
  await page.waitForFunction(() => document.getElementById('players').hasAttribute('data-updated'));
  alice = new Player(main.udpPort, 'Alice', ['--create', 'Side']);
  bob = new Player(main.udpPort, 'Bob');
  await Promise.all([alice.ready(), bob.ready()]);
  await alice.event('moved');  // into the channel she created
  const shown = await waitForView((v) => v.rows.length === 2 && v.tree.Side?.includes('Alice') &&
    Object.values(v.tree).some((nicks) => nicks.includes('Bob')), 3000);
  assert.deepEqual(shown.rows.map((r) => [r.nick, r.login]).sort(), [['Alice', 'guest'], ['Bob', 'guest']]);
  assert.equal(shown.rows.find((r) => r.nick === 'Alice').channel, 'Side');
  assert.ok(await page.isVisible('#channel-tree [data-channel-id] .flag-unregistered'));
  assert.match(await page.textContent('#players-count'), /\(2\)/);
  // The restart button counts the players it would disconnect.
  assert.equal(await page.textContent('#restart-players'), '2');

  // The list's document is served only behind the login, never cached.
  const answer = await page.request.get(`${server.url}players.json?serverid=${encodeURIComponent(main.id)}`);
  assert.equal(answer.headers()['cache-control'], 'no-store');
  const document_ = await answer.json();
  assert.deepEqual(document_.players.map((p) => p.nick).sort(), ['Alice', 'Bob']);
  assert.ok(document_.players.every((p) => /^127\.0\.0\.1:\d+$/.test(p.address)));
  const outsider = await browser.newContext();
  try {
    const stranger = await outsider.request.get(`${server.url}players.json?serverid=${encodeURIComponent(main.id)}`);
    assert.match(await stranger.text(), /login-form/, 'a visitor gets the login page');
  } finally {
    await outsider.close();
  }
});

test('a private message and a message to everyone reach the clients', async () => {
  await page.selectOption('#action-player', String(bob.id));
  await page.selectOption('#action-kind', 'message');
  await page.fill('#action-text', 'hello Bob');
  await page.click('#action-submit');
  assert.deepEqual(await confirmChoice('you really want to send Bob the message: hello Bob'),
    ['operation successfully', 'the message was sent to Bob']);
  const message = await bob.event('message', (e) => e.text === 'hello Bob');
  assert.equal(message.sender, 'SERVER');
  assert.equal(alice.events.some((e) => e.text === 'hello Bob'), false, 'private: only Bob');
  await continueToStatus();

  // To the players of one channel: Alice is in Side, Bob is not.
  const side = await page.getAttribute('#channel-tree li.channel:has(> .channel-name:text-is("Side"))', 'data-channel-id');
  await page.selectOption('#message-target', side);
  await page.fill('#message-text', 'side meeting');
  await page.click('#message-submit');
  assert.deepEqual(await confirmChoice('you really want to send the players in Side the message: side meeting'),
    ['operation successfully', 'the message was sent to the players in Side']);
  await alice.event('message', (e) => e.text === 'side meeting');
  await continueToStatus();

  await page.selectOption('#message-target', '-1');
  await page.fill('#message-text', 'server going down soon');
  await page.click('#message-submit');
  await confirmChoice('you really want to send every player on Operator Test Server the message: server going down soon');
  await Promise.all([alice, bob].map((p) => p.event('message', (e) => e.text === 'server going down soon')));
  assert.equal(bob.events.some((e) => e.text === 'side meeting'), false, 'only the channel heard it');
  await continueToStatus();
});

test('a move shows the client in the new channel and the client receives it', async () => {
  const side = await page.getAttribute('#channel-tree li.channel:has(> .channel-name:text-is("Side"))', 'data-channel-id');
  await page.selectOption('#action-player', String(bob.id));
  await page.selectOption('#action-kind', 'move');
  await page.selectOption('#action-channel', side);
  await page.click('#action-submit');
  const [, done] = await confirmChoice(await page.textContent('#box-text'));
  assert.equal(done, 'Bob was moved to Side');
  const moved = await bob.event('moved');
  assert.equal(moved.to, Number(side));
  await continueToStatus();
  await waitForView((v) => v.tree.Side?.includes('Bob') && v.rows.find((r) => r.nick === 'Bob')?.channel === 'Side', 5000);

  // Asking again is refused with the reason, and nothing is asked.
  await page.selectOption('#action-player', String(bob.id));
  await page.selectOption('#action-kind', 'move');
  await page.selectOption('#action-channel', side);
  await page.click('#action-submit');
  await page.waitForSelector('#box');
  assert.equal(await page.textContent('#box-text'), 'Bob is in that channel already');
  await continueToStatus();
});

test('a kick from the web makes the client receive the kick and leave the list', async () => {
  await waitForView((v) => v.rows.some((r) => r.nick === 'Bob'), 5000);
  // The kick button names whom it acts on.
  const label = await page.textContent(`#player-list tr[data-player-id="${bob.id}"] .kick-link`);
  assert.equal(label, 'Kick Bob');
  await page.click(`#player-list tr[data-player-id="${bob.id}"] .kick-link`);
  assert.deepEqual(await confirmChoice('you really want to kick Bob from the server'),
    ['operation successfully', 'Bob was kicked from the server']);
  await bob.event('kicked');
  await continueToStatus();
  await waitForView((v) => v.rows.length === 1 && v.rows[0].nick === 'Alice', 5000);
  const log = server.logText();
  assert.match(log, /Audit: admin from 127\.0\.0\.1: kicked player 'Bob' \(id \d+\) from server_cfg Operator/);
  assert.match(log, /Audit: admin from 127\.0\.0\.1: moved player 'Bob'/);
  assert.match(log, /Audit: admin from 127\.0\.0\.1: message to player 'Bob'/);
  // The super administrator sees them on the status page.
  await page.goto(server.url + 'index.html');
  assert.match(await page.textContent('#audit-list'), /kicked player 'Bob'/);
});

test('"Save without restart" keeps a connected client and a new login sees the new welcome', async () => {
  await page.fill('#SERVERWELCOMEMESSAGE', 'Welcome, new settings applied live');
  await page.fill('#SERVERNAME', 'Operator Live Name');
  await page.click('#settings-apply');
  await page.waitForSelector('#box-text');
  assert.equal(await page.textContent('#box-text'), 'server config was changed for new logins, nobody was disconnected');
  await continueToStatus();
  assert.match(await page.textContent('#settings-note'),
    /by admin: applied to new logins without a restart; 1 player stayed connected\./);
  assert.equal(await page.textContent('#status-name'), 'Operator Live Name');
  const carol = new Player(main.udpPort, 'Carol');
  const ready = await carol.ready();
  assert.equal(ready.welcome, 'Welcome, new settings applied live');
  const shown = await waitForView((v) => v.rows.length === 2, 5000);
  assert.ok(shown.rows.some((r) => r.nick === 'Alice' && r.id === alice.id), 'Alice kept her connection');
  assert.equal(alice.events.some((e) => e.event === 'kicked'), false);
  carol.quit();
  await carol.exited;
});

test('deleting the own account is refused with the reason', async () => {
  await page.click('#account-list tr.account[data-login="admin"] .delete-link');
  const [title, text] = await confirmChoice('you really want do delete admin');
  assert.deepEqual([title, text], ['error occured', 'user admin not deleted, you cannot delete your own account']);
  await continueToStatus();
  assert.equal(await page.textContent('#logged-in-user'), 'admin', 'still logged in');
});

// Relative luminance contrast of every visible text against the background it is drawn on.
async function lowContrast() {
  return page.evaluate(() => {
    const rgb = (text) => (text.match(/[\d.]+/g) || []).map(Number);
    const lum = ([r, g, b]) => [r, g, b].map((c) => {
      c /= 255;
      return c <= 0.03928 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4;
    }).reduce((sum, c, i) => sum + c * [0.2126, 0.7152, 0.0722][i], 0);
    const background = (node) => {
      for (let n = node; n; n = n.parentElement) {
        const c = rgb(getComputedStyle(n).backgroundColor);
        if (c.length === 3 || (c.length === 4 && c[3] > 0.5)) return c.slice(0, 3);
      }
      return [255, 255, 255];
    };
    const failures = [];
    for (const node of document.querySelectorAll('body *')) {
      const own = [...node.childNodes].some((n) => n.nodeType === 3 && n.textContent.trim());
      // Check boxes carry no text; their box is the browser's own, drawn in the page's scheme.
      const control = node.matches('input:not([type="checkbox"]):not([type="hidden"]), select, textarea, button');
      if (node.matches('input[type="checkbox"]')) continue;
      if (!own && !control) continue;
      const box = node.getBoundingClientRect();
      const style = getComputedStyle(node);
      if (!box.width || !box.height || style.visibility === 'hidden' || node.closest('.visually-hidden, dialog:not([open]), svg')) continue;
      const a = lum(rgb(style.color).slice(0, 3));
      const b = lum(background(node));
      const ratio = (Math.max(a, b) + 0.05) / (Math.min(a, b) + 0.05);
      if (ratio < 4.5) failures.push(`${node.tagName.toLowerCase()}#${node.id}.${node.className} "${(node.textContent || node.value || '').trim().slice(0, 30)}" ${ratio.toFixed(2)}`);
    }
    return failures;
  });
}

test('the status page keeps its contrast in light and dark and becomes cards on a phone', async () => {
  await page.goto(server.url + 'index.html');
  await waitForView((v) => v.rows.length === 1, 5000);
  for (const scheme of ['light', 'dark']) {
    await page.emulateMedia({ colorScheme: scheme });
    assert.deepEqual(await lowContrast(), [], `${scheme}: text below 4.5:1`);
  }
  await page.emulateMedia({ colorScheme: 'light' });
  // A skip link leads past the top bar; section links lead to each part of the long page.
  assert.equal(await page.getAttribute('.skip-link', 'href'), '#content');
  const sections = await page.$$eval('nav.sections a', (all) => all.map((a) => a.getAttribute('href')));
  for (const id of ['#status', '#players', '#channels', '#settings', '#accounts', '#audit']) {
    assert.ok(sections.includes(id), `a link to ${id}`);
    assert.ok(await page.$(id), `${id} exists`);
  }

  await page.setViewportSize({ width: 360, height: 740 });
  const layout = await page.evaluate(() => ({
    widths: [document.documentElement.scrollWidth, window.innerWidth],
    playerRow: getComputedStyle(document.querySelector('#player-list tbody tr')).display,
    accountRow: getComputedStyle(document.querySelector('#account-list tbody tr')).display,
  }));
  assert.ok(layout.widths[0] <= layout.widths[1], `page width ${layout.widths[0]} fits a ${layout.widths[1]} px phone`);
  assert.equal(layout.playerRow, 'block', 'players become cards');
  assert.equal(layout.accountRow, 'block', 'accounts become cards');
  fs.mkdirSync(RESULTS, { recursive: true });
  const shot = path.join(RESULTS, 'status-page-phone.png');
  await page.screenshot({ path: shot, fullPage: true });
  assert.ok(fs.statSync(shot).size > 0);
  await page.setViewportSize({ width: 1200, height: 900 });
});

test('five hundred players stay usable: a bounded table, a filter and sorting', async () => {
  const many = await context.newPage();
  try {
    // The server's own document, grown to 500 players in 20 channels on the way to the page.
    await many.route('**/players.json*', async (route) => {
      const real = await (await route.fetch()).json();
      real.channels = Array.from({ length: 20 }, (_, c) => ({
        id: 1000 + c, parent: -1, name: `Room ${c}`, topic: '', registered: true, moderated: false,
        password: false, default: false, max_users: 100, players: [] }));
      real.players = Array.from({ length: 500 }, (_, i) => {
        const room = real.channels[i % 20];
        room.players.push(5000 + i);
        return { id: 5000 + i, nick: `player${String(i).padStart(3, '0')}`, login: '',
          channel_id: room.id, channel: room.name, server_privileges: 0, channel_privileges: 0,
          address: `127.0.0.1:${10000 + i}`, connected_s: i, idle_s: 500 - i, rtt_ms: i % 97,
          loss_pct: '0.00' };
      });
      await route.fulfill({ json: real, headers: { 'Cache-Control': 'no-store' } });
    });
    await many.goto(server.url + 'index.html');
    await many.waitForFunction(() => document.querySelectorAll('#player-list tbody tr').length > 0);
    const rows = () => many.$$eval('#player-list tbody tr .nick', (all) => all.map((n) => n.textContent));
    assert.equal((await rows()).length, 100, 'at most 100 rows drawn');
    assert.match(await many.textContent('#players-state'), /500 players online; showing the first 100/);
    assert.equal(await many.textContent('#players-count'), '(500)');
    await many.fill('#players-filter', 'player49');
    assert.deepEqual(await rows(), Array.from({ length: 10 }, (_, i) => `player49${i}`));
    await many.fill('#players-filter', 'room 7');
    assert.equal((await rows()).length, 25, 'filtered by channel');
    await many.fill('#players-filter', '');
    await many.click('#player-list button.sort[data-key="idle_s"]');
    assert.equal((await rows())[0], 'player499', 'least idle first');
    await many.click('#player-list button.sort[data-key="idle_s"]');
    assert.equal((await rows())[0], 'player000', 'and the other way round');
    assert.equal(await many.getAttribute('#player-list th:has(> button.sort[data-key="idle_s"])', 'aria-sort'), 'descending');
    assert.equal(await many.$$eval('#channel-tree li.channel', (all) => all.length), 20);
  } finally {
    await many.close();
  }
});

test('a login whose account is deleted meanwhile is told so and led back to the login page', async () => {
  await page.goto(server.url + 'index.html');
  await page.fill('#add-login', 'temp');
  await page.fill('#add-pw1', 'temp-pw');
  await page.fill('#add-pw2', 'temp-pw');
  await page.check('#add-serveradmin');
  await page.click('#add-submit');
  await page.waitForSelector('#box-continue');
  const other = await browser.newContext();
  try {
    const temp = await other.newPage();
    await logIn(temp, 'temp', 'temp-pw', main.udpPort);
    assert.equal(await temp.textContent('#logged-in-user'), 'temp');
    await page.goto(`${server.url}ask_delete_client.cxcmd?client=temp`);
    assert.deepEqual(await confirmChoice('you really want do delete temp'),
      ['operation successfully', 'user temp deleted']);
    await temp.waitForSelector('#login-again', { timeout: 5000 });
    assert.match(await temp.textContent('#players-state'), /no longer has rights on this server/);
    await temp.click('#login-again');
    await temp.waitForSelector('#login-form');
  } finally {
    await other.close();
  }
});

// Last: the failures from one address throttle it for a minute.
test('each failed login says why and keeps the login name typed', async () => {
  // An account that has no administrator rights on the server.
  await page.goto(server.url + 'index.html');
  await page.fill('#add-login', 'plain');
  await page.fill('#add-pw1', 'plain-pw');
  await page.fill('#add-pw2', 'plain-pw');
  await page.click('#add-submit');
  await page.waitForSelector('#box-continue');
  const visitor = await browser.newContext();
  try {
    const login = await visitor.newPage();
    const failure = async (user, password, port) => {
      await logIn(login, user, password, port);
      assert.match(login.url(), /\/login\.html$/);
      assert.equal(await login.inputValue('#username'), user, 'the name typed is kept');
      assert.equal(await login.inputValue('#password'), '', 'the password is not');
      return login.textContent('#login-error');
    };
    assert.equal(await failure('admin', 'wrong', main.udpPort), 'wrong login name or password');
    assert.equal(await failure('nobody', 'wrong', main.udpPort), 'wrong login name or password');
    assert.equal(await failure('plain', 'plain-pw', main.udpPort),
      `the account plain has no administrator rights on the server on UDP port ${main.udpPort}`);
    assert.equal(await login.inputValue('#serverport'), String(main.udpPort), 'the server chosen is kept');
    // A server that stopped after the page offered it.
    await login.goto(server.url);
    await login.fill('#username', 'admin');
    await login.fill('#password', ADMIN_PASSWORD);
    await login.$eval('#serverport', (select) => { select.options[0].value = '1'; select.value = '1'; });
    await login.click('#login-submit');
    await login.waitForURL(/\/login\.html$/);
    assert.equal(await login.textContent('#login-error'), 'no server is running on UDP port 1');
    // The fifth failure from this address throttles it: the page says how long to wait.
    assert.match(await failure('admin', 'wrong again', other.udpPort), /^too many failed logins: try again in \d+ seconds$/);
    assert.match(await failure('admin', ADMIN_PASSWORD, other.udpPort), /^too many failed logins: try again in (60|59) seconds$/);
    // A fresh visit shows a plain login page.
    await login.goto(server.url);
    assert.equal(await login.textContent('#login-error'), '');
    assert.equal(await login.isVisible('#login-error'), false);
  } finally {
    await visitor.close();
  }
});
