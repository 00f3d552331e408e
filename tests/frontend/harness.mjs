// Serves the front end on loopback and opens it in Debian's Chromium with a scripted bridge.
import http from 'node:http';
import { execFileSync, spawn } from 'node:child_process';
import readline from 'node:readline';
import fs from 'node:fs';
import path from 'node:path';
import { createRequire } from 'node:module';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
export const sourceDir = path.resolve(here, '..', '..');
export const frontendDir = path.join(sourceDir, 'frontend');
const require = createRequire(path.join(sourceDir, 'tests', 'node', 'package.json'));
export const { chromium } = require('playwright-core');

const TYPES = { '.html': 'text/html; charset=utf-8', '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8', '.png': 'image/png' };

// A static server for `root`; `extra(req, res)` may answer first (return true when it did).
export function serve(root = frontendDir, extra = null) {
  const server = http.createServer(async (req, res) => {
    if (extra && (await extra(req, res))) return;
    const url = new URL(req.url, 'http://127.0.0.1');
    const file = path.join(root, path.normalize(decodeURIComponent(url.pathname)).replace(/^([/\\])+/, ''));
    if (!file.startsWith(root) || !fs.existsSync(file) || !fs.statSync(file).isFile()) {
      res.writeHead(404).end();
      return;
    }
    res.writeHead(200, { 'content-type': TYPES[path.extname(file)] || 'application/octet-stream' });
    fs.createReadStream(file).pipe(res);
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve({
    server, origin: `http://127.0.0.1:${server.address().port}`,
    close: () => new Promise((done) => { server.closeAllConnections(); server.close(done); }),
  })));
}

// The program's fixed DevTools ports 9335-9345 serve the theme tests of every checkout on this
// machine: a test file that starts the app through the program holds their machine-wide lock (the
// one the end-to-end theme tests take) from before its first start until release() or its end.
// The lock goes with its holder, which ends when its input closes.
export async function holdDevtoolsPorts() {
  const holder = spawn('flock', ['/tmp/tessaly-devtools-ports.lock', '/bin/sh', '-c', 'echo held; exec cat >/dev/null'],
    { stdio: ['pipe', 'pipe', 'inherit'] });
  const ended = new Promise((resolve) => holder.once('exit', resolve));
  await firstLine(holder, 'flock');
  return { release: () => { holder.stdin.end(); return ended; } };
}

// The first line `child` writes to its standard output; a rejection when `what` ends before it.
export function firstLine(child, what) {
  const lines = readline.createInterface({ input: child.stdout });
  return new Promise((resolve, reject) => {
    lines.once('line', resolve);
    child.once('exit', (code) => reject(new Error(`${what} exited with ${code}`)));
  });
}

// Deadlines for Playwright's waits, actions and navigations, and for Chromium's start: a page's work
// takes what the machine gives it, and on a busy machine that is far beyond Playwright's 30 s.
export const WAIT_MS = 180_000;

// One Chromium per test file (Playwright gives it a fresh temporary profile, --user-data-dir);
// a new context for each page.
let browserPromise = null;
function browser() {
  browserPromise ||= chromium.launch({
    executablePath: '/usr/bin/chromium',
    headless: true,
    timeout: WAIT_MS,
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync',
      // Chromium's own services (updates, autofill) resolve no name: the pages stay on loopback.
      '--host-resolver-rules=MAP * ~NOTFOUND , EXCLUDE localhost , EXCLUDE 127.0.0.1'],
  });
  return browserPromise;
}

export async function closeBrowser() {
  if (browserPromise) await (await browserPromise).close();
  browserPromise = null;
}

// The fake bridge, installed before the page's module runs. `responders` is the source text of
// an object of command name -> function(args, fake) answering a value or a promise; a thrown
// value becomes the rejection. Every call is kept in window.__fake.calls.
export function fakeBridgeScript(responders) {
  return `
    (() => {
      const fake = { calls: [], handlers: {}, listened: [], pending: {} };
      fake.responders = (${responders});
      fake.emit = (name, payload) => { for (const h of fake.handlers[name] || []) h({ event: name, payload }); };
      // A deferred answer: the test settles it with fake.settle(name, value, failed).
      fake.defer = (name) => new Promise((resolve, reject) => { (fake.pending[name] ||= []).push({ resolve, reject }); });
      fake.settle = (name, value, failed = false) => {
        const waiter = (fake.pending[name] || []).shift();
        if (waiter) (failed ? waiter.reject : waiter.resolve)(value);
        return Boolean(waiter);
      };
      window.__fake = fake;
      window.__TESSALY__ = {
        core: {
          invoke(name, args) {
            fake.calls.push({ name, args: args === undefined ? null : JSON.parse(JSON.stringify(args)) });
            const responder = fake.responders[name];
            if (!responder) return Promise.reject({ schemaVersion: 1, code: 'COMMAND_NOT_AVAILABLE', title: '', message: '' });
            try {
              return Promise.resolve(responder(args, fake));
            } catch (error) {
              return Promise.reject(error);
            }
          },
        },
        event: {
          listen(name, handler) {
            fake.listened.push(name);
            (fake.handlers[name] ||= []).push(handler);
            return Promise.resolve(() => {});
          },
        },
      };
    })();`;
}

// Opens the page in a new context with the given responders and waits for the shell (unless
// `wait` is false); answers the page (page.done() closes the context).
export async function openPage(origin, responders, { clock = false, bridge = true, wait = true, viewport = { width: 1100, height: 800 } } = {}) {
  const context = await (await browser()).newContext({ viewport, acceptDownloads: true });
  context.setDefaultTimeout(WAIT_MS);
  context.setDefaultNavigationTimeout(WAIT_MS);
  const page = await context.newPage();
  if (clock) await page.clock.install({ time: new Date('2026-03-01T08:00:00Z') });
  if (bridge) await page.addInitScript(fakeBridgeScript(responders));
  const errors = [];
  page.on('pageerror', (error) => errors.push(String(error)));
  page.errors = errors;
  page.done = () => context.close();
  await page.goto(`${origin}/index.html`);
  // The views load as modules after the document: wait until the shell says they are in place.
  if (wait) await page.locator('html[data-shell=ready]').waitFor({ state: 'attached' });
  return page;
}

export const calls = (page, name) =>
  page.evaluate((n) => window.__fake.calls.filter((c) => !n || c.name === n), name);
export const emit = (page, name, payload) => page.evaluate(([n, p]) => window.__fake.emit(n, p), [name, payload]);
export const settle = (page, name, value, failed = false) =>
  page.evaluate(([n, v, f]) => window.__fake.settle(n, v, f), [name, value, failed]);
export const text = (page, id) => page.locator(`#${id}`).textContent();
export const visible = (page, id) => page.locator(`#${id}`).isVisible();

// The page's bridge over the host's loopback HTTP: commands by POST, events by long polling.
export const BACKEND_BRIDGE = `
  (() => {
    const handlers = {};
    let next = 0;
    let polling = false;
    async function poll() {
      polling = true;
      // As in the window, the page gets only the events sent once it listens.
      try {
        next = (await (await fetch('/__bridge/events?now')).json()).next;
      } catch {}
      for (;;) {
        try {
          const answer = await (await fetch('/__bridge/events?after=' + next)).json();
          next = answer.next;
          for (const e of answer.events) for (const h of handlers[e.event] || []) h({ event: e.event, payload: e.payload });
        } catch {
          await new Promise((r) => setTimeout(r, 200));
        }
      }
    }
    window.__TESSALY__ = {
      core: {
        async invoke(name, args) {
          const response = await fetch('/__bridge/invoke', { method: 'POST', body: JSON.stringify({ name, args: args || {} }) });
          const reply = await response.json();
          // Like the window, hand out the events the command sent before its answer (the poll that
          // brings them may take long on a busy machine).
          const sent = Number(response.headers.get('X-Tessaly-Events') || 0);
          for (let waited = 0; polling && next < sent && waited < ${WAIT_MS}; waited += 20) await new Promise((r) => setTimeout(r, 20));
          if (reply.ok) return reply.value;
          throw reply.error;
        },
      },
      event: {
        async listen(name, handler) {
          (handlers[name] ||= []).push(handler);
          if (name === 'installer-stage') poll();
          return () => {};
        },
      },
    };
  })();`;

// A HOME below `root` with the stand-in official app in ~/Applications, and the environment for a
// backend that runs in it: none of the caller's proxies, Codex home or remote addresses (the build's own,
// on loopback, hold).
export function standInHome(root) {
  const home = path.join(root, 'home');
  fs.mkdirSync(path.join(home, 'Applications'), { recursive: true });
  const env = { ...process.env, HOME: home };
  for (const name of ['USERPROFILE', 'CODEX_HOME', 'XDG_CONFIG_HOME', 'ALL_PROXY', 'all_proxy', 'HTTPS_PROXY', 'https_proxy',
    'HTTP_PROXY', 'http_proxy', 'TESSALY_PLATFORM_API_BASE', 'TESSALY_ACCOUNT_API_BASE', 'CODEX_REFRESH_TOKEN_URL_OVERRIDE']) {
    delete env[name];
  }
  execFileSync('/bin/sh', [path.join(sourceDir, 'scripts', 'make-official-app.sh'), '--dir', path.join(home, 'Applications')], { env });
  return { home, env };
}

// Starts the real-backend bridge host (`TESSALY_BRIDGE_HOST`) with `env`; answers its page origin,
// the fake model service's base, and stop().
export async function startBridgeHost(hostPath, env) {
  // A sanitizer build checks the host as it checks everything else.
  const options = ['ASAN_OPTIONS', 'UBSAN_OPTIONS', 'LSAN_OPTIONS', 'TSAN_OPTIONS'].filter((name) => process.env[name] && !(name in env));
  env = { ...Object.fromEntries(options.map((name) => [name, process.env[name]])), ...env };
  const host = spawn(hostPath, [frontendDir], { env, stdio: ['pipe', 'pipe', 'inherit'] });
  const ready = await firstLine(host, 'bridge host');
  const [, origin, serviceBase] = ready.split(' ');
  const stop = async () => {
    host.stdin.end();
    await new Promise((resolve) => (host.exitCode !== null ? resolve() : host.once('exit', resolve)));
  };
  return { origin, serviceBase, stop };
}

// Where Tab, Tab, Tab, Shift+Tab, Shift+Tab, Shift+Tab take the focus in an open confirmation
// dialog: the ids of the focused buttons, or "outside: …" for an element behind the dialog.
export async function dialogTabCycle(page) {
  const seen = [];
  for (const key of ['Tab', 'Tab', 'Tab', 'Shift+Tab', 'Shift+Tab', 'Shift+Tab']) {
    await page.keyboard.press(key);
    seen.push(await page.evaluate(() => {
      const active = document.activeElement;
      return document.getElementById('confirmOverlay').contains(active) ? active.id : `outside: ${active.id || active.tagName}`;
    }));
  }
  return seen;
}

// What dialogTabCycle answers when the focus starts on the accept button and stays in the dialog.
export const DIALOG_TAB_CYCLE = ['confirmCancelButton', 'confirmAcceptButton', 'confirmCancelButton',
  'confirmAcceptButton', 'confirmCancelButton', 'confirmAcceptButton'];
// The same from 取消, where a dangerous confirmation opens.
export const DANGER_DIALOG_TAB_CYCLE = ['confirmAcceptButton', 'confirmCancelButton', 'confirmAcceptButton',
  'confirmCancelButton', 'confirmAcceptButton', 'confirmCancelButton'];

// The button a confirmation opens on: 取消 for a dangerous one (its overlay marked "danger"), else
// the accept button. Waits until the dialog has given that button the focus.
export async function dialogOpenedOn(page) {
  await page.waitForFunction(() => ['confirmCancelButton', 'confirmAcceptButton'].includes(document.activeElement.id));
  return page.evaluate(() => ({
    focused: document.activeElement.id,
    danger: document.getElementById('confirmOverlay').classList.contains('danger'),
  }));
}
