// The window's own bridge (the script the window runs at document start) in Chromium, with a stand-in
// for WebKit's message handler that records what is posted: a page that starts a shell puts its first
// view in place before any command goes out.
import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { serve, openPage, closeBrowser, sourceDir } from './harness.mjs';

const bridgeSource = fs.readFileSync(path.join(sourceDir, 'src', 'platform', 'linux', 'window', 'bridge.js'), 'utf8');
const page = (shell) => `<!doctype html><html${shell ? ' data-shell="starting"' : ''}><head>
<script>
  window.__posted = [];
  window.webkit = { messageHandlers: { tessaly: { postMessage(message) {
    window.__posted.push(message.cmd);
    return Promise.resolve('v' + JSON.stringify(message.cmd));
  } } } };
</script>
<script src="/bridge.js"></script></head><body><p>shell</p></body></html>`;

let server;
before(async () => {
  server = await serve(undefined, (req, res) => {
    const url = new URL(req.url, 'http://127.0.0.1');
    const body = url.pathname === '/bridge.js' ? bridgeSource
      : url.pathname === '/index.html' ? page(url.searchParams.get('shell') !== 'no') : null;
    if (body === null) return false;
    res.writeHead(200, { 'content-type': url.pathname.endsWith('.js') ? 'text/javascript' : 'text/html' }).end(body);
    return true;
  });
});
after(async () => { await closeBrowser(); await server.close(); });

const frames = (n) => `new Promise((done) => { let left = ${n}; const step = () => (--left ? requestAnimationFrame(step) : done()); requestAnimationFrame(step); })`;

describe('the window bridge', () => {
  it('holds the commands of a starting shell until its first view is in place, then sends them in order', async () => {
    const p = await openPage(server.origin, null, { bridge: false, wait: false });
    try {
      await p.evaluate(() => {
        window.__answers = [];
        for (const name of ['first', 'second']) window.__TESSALY__.core.invoke(name).then((v) => window.__answers.push(v));
      });
      await p.evaluate(frames(3));
      assert.deepEqual(await p.evaluate(() => window.__posted), [], 'nothing goes out while the shell starts');
      // A call made as the first view is put in place goes out after those held, without waiting for a frame.
      assert.deepEqual(await p.evaluate(() => {
        document.documentElement.dataset.shell = 'overview';
        window.__TESSALY__.core.invoke('third').then((v) => window.__answers.push(v));
        return new Promise((done) => queueMicrotask(() => queueMicrotask(() => done(window.__posted.slice()))));
      }), ['first', 'second', 'third']);
      await p.waitForFunction(() => window.__answers.length === 3);
      assert.deepEqual(await p.evaluate(() => window.__answers), ['first', 'second', 'third']);
      // From then on, a command goes out at once.
      assert.deepEqual(await p.evaluate(() => { window.__TESSALY__.core.invoke('later'); return window.__posted.slice(); }),
        ['first', 'second', 'third', 'later']);
    } finally {
      await p.done();
    }
  });

  it('sends at once from a page without a shell', async () => {
    const p = await openPage(`${server.origin}`, null, { bridge: false, wait: false });
    try {
      await p.goto(`${server.origin}/index.html?shell=no`);
      assert.deepEqual(await p.evaluate(() => { window.__TESSALY__.core.invoke('now'); return window.__posted.slice(); }), ['now']);
    } finally {
      await p.done();
    }
  });
});
