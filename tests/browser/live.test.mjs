// The status page's live graphs in a real browser: they are drawn from the server's figures
// without a reload, follow a voice client that logs in and talks (driven by the end-to-end test
// client), load nothing from anywhere but the server, and fit a phone's width.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import path from 'node:path';
import { after, before, test } from 'node:test';

import { REPO, TestServer, closeBrowserAndServer, openBrowser } from './server.mjs';

const PYTHON = '/usr/bin/python3';
const ADMIN_PASSWORD = 'live-pw';

let server;
let browser;
let page;
let talker;
const requested = [];

before(async () => {
  server = new TestServer({
    servers: [{ id: 'server_cfg Live', name: 'Live Test Server' }],
    adminPassword: ADMIN_PASSWORD,
  });
  await server.start();
  ({ browser, page } = await openBrowser({ timeout: 20000 }));
  page.on('request', (request) => requested.push(request.url()));
});

after(async () => {
  talker?.kill('SIGTERM');
  await closeBrowserAndServer(browser, server);
});

// What the page shows now: the text next to each graph, the players line and its update mark.
function shown() {
  return page.evaluate(() => ({
    players: document.querySelector('[data-now="players"]').textContent,
    bytesIn: document.querySelector('[data-now="bytes_in"]').textContent,
    bytesOut: document.querySelector('[data-now="bytes_out"]').textContent,
    playersLine: document.querySelector('path[data-series="players"]').getAttribute('d'),
    trafficLine: document.querySelector('path[data-series="bytes_in"]').getAttribute('d'),
    updated: document.getElementById('live').getAttribute('data-updated'),
    state: document.getElementById('live-state').textContent,
  }));
}

// Starts the test client's talker and resolves once its two clients are logged in.
function startTalker(port, seconds) {
  const child = spawn(PYTHON, [path.join(REPO, 'tests', 'browser', 'talker.py'), String(port),
                               String(seconds)], { stdio: ['ignore', 'pipe', 'pipe'] });
  let output = '';
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`the talker did not log in:\n${output}`)), 15000);
    child.stdout.on('data', (chunk) => {
      output += chunk;
      if (output.includes('talking')) {
        clearTimeout(timer);
        resolve(child);
      }
    });
    child.stderr.on('data', (chunk) => { output += chunk; });
    child.once('exit', (code) => {
      clearTimeout(timer);
      reject(new Error(`the talker ended with ${code}:\n${output}`));
    });
  });
}

test('the status page draws the live graphs and they follow a client that talks', async () => {
  const [live] = server.servers;
  await page.goto(server.url);
  await page.fill('#username', 'admin');
  await page.fill('#password', ADMIN_PASSWORD);
  await page.selectOption('#serverport', String(live.udpPort));
  await page.click('#login-submit');
  await page.waitForURL(/\/index\.html$/);
  for (const id of ['#graph-players', '#graph-traffic', '#graph-loss']) {
    assert.ok(await page.isVisible(`${id} svg`), `${id} is drawn`);
  }
  // The first figures arrive without a reload; nobody is connected yet.
  // A server that has only just started may have no sample yet: the page shows a dash until the
  // sampler's first beat, so wait for a figure rather than for the first answer.
  await page.waitForFunction(() => document.getElementById('live').hasAttribute('data-updated') &&
    document.querySelector('[data-now="players"]').textContent !== '–', null, { timeout: 15000 });
  const idle = await shown();
  assert.equal(idle.players, '0');
  assert.match(idle.state, /updated/);

  const loaded = page.url();
  talker = await startTalker(live.udpPort, 60);
  // Within a few refreshes the graphs show both players and the voice relayed between them.
  await page.waitForFunction(() =>
    document.querySelector('[data-now="players"]').textContent === '2' &&
    !/^0 B\/s$/.test(document.querySelector('[data-now="bytes_out"]').textContent), null,
  { timeout: 30000 });
  const busy = await shown();
  assert.notEqual(busy.playersLine, idle.playersLine, 'the players line moved');
  assert.notEqual(busy.trafficLine, idle.trafficLine, 'the traffic line moved');
  assert.notEqual(busy.updated, idle.updated);
  assert.match(busy.bytesIn, /\d.* (B|KiB|MiB)\/s$/);
  assert.equal(page.url(), loaded, 'no reload: the same page throughout');

  // Everything the page loaded came from the server itself: no external scripts or fonts.
  const outside = requested.filter((url) => !url.startsWith(server.url));
  assert.deepEqual(outside, []);

  // On a phone the graphs fit the width.
  await page.setViewportSize({ width: 360, height: 740 });
  const widths = await page.evaluate(() => [document.documentElement.scrollWidth, window.innerWidth,
    document.querySelector('#graph-traffic svg').getBoundingClientRect().width]);
  assert.ok(widths[0] <= widths[1], `page width ${widths[0]} fits a ${widths[1]} px phone`);
  assert.ok(widths[2] > 200, `the traffic graph is ${widths[2]} px wide`);
});

test('a session that logs out gets no more figures', async () => {
  const response = await page.request.get(server.url + 'logout.cxcmd');
  assert.ok(response.ok());
  // The next refresh finds the login page instead of figures and says so.
  await page.waitForFunction(() => /Logged out/.test(document.getElementById('live-state').textContent),
    null, { timeout: 15000 });
  const answer = await page.request.get(server.url + 'stats.json');
  assert.match(await answer.text(), /login-form/);
});
