// Runs the real server binary in a fresh temporary folder with a copy of the shipped page set,
// on free loopback ports, and stops it again; opens the headless browser the tests drive.
import { spawn } from 'node:child_process';
import dgram from 'node:dgram';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { chromium } from 'playwright-core';

export const REPO = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..', '..');
export const BINARY = path.resolve(process.env.CHORVALIX_BINARY ?? path.join(REPO, 'build', 'chorvalix-server'));
// Where screenshots and other artefacts of the tests go.
export const RESULTS = path.resolve(process.env.CHORVALIX_TEST_RESULTS ?? path.join(REPO, 'build', 'test-results'));
const CHROMIUM = process.env.CHROMIUM ?? '/usr/bin/chromium';

// The system's chromium, headless, with one desktop-sized page whose waits give up after
// `timeout` ms.
export async function openBrowser({ timeout = 10000 } = {}) {
  const browser = await chromium.launch({
    executablePath: CHROMIUM,
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--disable-background-networking'],
  });
  const context = await browser.newContext({ viewport: { width: 1200, height: 900 } });
  context.setDefaultTimeout(timeout);
  const page = await context.newPage();
  return { browser, context, page };
}

// Closes the browser and stops the server; prints the server's log when it or a test failed.
export async function closeBrowserAndServer(browser, server) {
  await browser?.close();
  const code = await server?.stop();
  if (code !== 0 || process.exitCode) {
    console.log(`----- server.log (exit code ${code}) -----\n${server?.logText()}`);
  }
  server?.remove();
}

function tcpPort() {
  return new Promise((resolve, reject) => {
    const probe = net.createServer();
    probe.once('error', reject);
    probe.listen(0, '127.0.0.1', () => {
      const { port } = probe.address();
      probe.close(() => resolve(port));
    });
  });
}

function udpFree(port) {
  return new Promise((resolve) => {
    const probe = dgram.createSocket('udp4');
    probe.once('error', () => probe.close(() => resolve(false)));
    probe.bind(port, '127.0.0.1', () => probe.close(() => resolve(true)));
  });
}

// A port free on 127.0.0.1 for both TCP and UDP at the time of asking.
export async function freePort() {
  for (let attempt = 0; attempt < 50; attempt++) {
    const port = await tcpPort();
    if (await udpFree(port)) return port;
  }
  throw new Error('no free port');
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

export class TestServer {
  // `servers`: the virtual servers to list, [{ id, name }], each started on a free UDP port
  // (its `udpPort` is set by start()). "-adminpw=" gives each an "admin" with that password.
  constructor({ servers, adminPassword }) {
    this.servers = servers;
    this.adminPassword = adminPassword;
    this.dir = fs.mkdtempSync(path.join(os.tmpdir(), 'chorvalix-browser-'));
    this.process = null;
    this.output = '';
  }

  get log() { return path.join(this.dir, 'server.log'); }
  get ini() { return path.join(this.dir, 'server.ini'); }
  get url() { return `http://127.0.0.1:${this.httpPort}/`; }

  logText() {
    return fs.existsSync(this.log) ? fs.readFileSync(this.log, 'latin1') : '';
  }

  async start() {
    this.httpPort = await freePort();
    for (const server of this.servers) server.udpPort = await freePort();
    fs.cpSync(path.join(REPO, 'httpdocs'), path.join(this.dir, 'httpdocs'), { recursive: true });
    fs.writeFileSync(this.ini, [
      '[Main Config]',
      `HTTPServer Port=${this.httpPort}`,
      'HTTPServer Enabled=1',
      'BoundToIp=127.0.0.1',
      'TCPQueryPort=0',
      'ExternalIPDectection=0',
      '[WebPost]',
      'Enabled=0',
      '[Servers]',
      ...this.servers.map((server, i) => `${i}=${server.id}`),
      ...this.servers.flatMap((server) => [
        `[${server.id}]`, `ServerUDPPort=${server.udpPort}`, `ServerName=${server.name}`]),
      '',
    ].join('\n'));
    this.process = spawn(BINARY, [`-adminpw=${this.adminPassword}`], {
      cwd: this.dir,
      env: { ...process.env, CHORVALIX_SHUTDOWN_GRACE_MS: '0' },
      stdio: ['ignore', 'pipe', 'pipe'],
    });
    this.process.stdout.on('data', (chunk) => { this.output += chunk; });
    this.process.stderr.on('data', (chunk) => { this.output += chunk; });
    let ended = false;
    // A binary that cannot be run reports an error and no exit.
    this.exited = new Promise((resolve) => {
      this.process.once('exit', (code) => { ended = true; resolve(code); });
      this.process.once('error', (error) => {
        ended = true;
        this.output += `${error.message}\n`;
        resolve(-1);
      });
    });
    const deadline = Date.now() + 15000;
    while (Date.now() < deadline && !ended) {
      if (this.logText().includes('Server startup finished')) return;
      await sleep(25);
    }
    throw new Error(`the server did not start:\n${this.output}\n${this.logText()}`);
  }

  // Stops with SIGTERM (an orderly shutdown), killing only after 15 s. Returns the exit code.
  async stop() {
    if (!this.process) return 0;
    const child = this.process;
    this.process = null;
    if (child.pid !== undefined && child.exitCode === null && child.signalCode === null) {
      child.kill('SIGTERM');
    }
    const timer = setTimeout(() => child.kill('SIGKILL'), 15000);
    const code = await this.exited;
    clearTimeout(timer);
    return code;
  }

  remove() {
    fs.rmSync(this.dir, { recursive: true, force: true });
  }
}
