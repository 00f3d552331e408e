// The view convention: modules that are not there are skipped, a view renders into its panel, is
// told when it shows, gets the status and the events, mounts into another view's container, and a
// failing view does not stop the others; the help view binds the setup result's "复制诊断".
import { it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { serve, openPage, closeBrowser, emit, settle, text, visible } from './harness.mjs';
import { responders } from './fixtures.mjs';

// Test modules served in place of views that are not built yet.
const MODULES = {
  // A host: renders a container and offers it only after a while, so that the guest waits.
  '/views/diagnostics.js': `
    export function init(shell) {
      shell.linkStyle('./views/diagnostics.css');
      shell.render(shell.panel('diagnostics'), '<h2 id="diagHead">诊断</h2><div id="diagSlot"></div><span id="diagShown"></span>' +
        '<span id="diagStatus"></span><span id="diagEvent"></span><span class="icon" id="diagIcon" data-icon="check"></span>');
      setTimeout(() => shell.provide('slot:diagnostics.updates', document.getElementById('diagSlot')), 50);
      shell.use('setup.lastResult', (lastResult) => shell.provide('copyDiagnostics', () => {
        window.__copied = (window.__copied || []).concat(lastResult().summary);
      }));
      shell.listen('test-event', (payload) => { document.getElementById('diagEvent').textContent = payload.text; });
      return {
        shown: (detail) => { document.getElementById('diagShown').textContent = JSON.stringify(detail ?? null); },
        status: (status) => { document.getElementById('diagStatus').textContent = status.overall; },
      };
    }`,
  '/views/diagnostics.css': '#diagHead { color: rgb(1, 2, 3); }',
  // A guest without a panel of its own.
  '/views/updates.js': `
    export function init(shell) {
      shell.use('slot:diagnostics.updates', (container) => {
        const p = document.createElement('p');
        p.id = 'updatesPanel';
        p.textContent = '更新';
        container.append(p);
      });
    }`,
  // A view whose init fails.
  '/views/platform.js': `export function init() { throw new Error('platform view broke'); }`,
};

let server;
before(async () => {
  server = await serve(undefined, (req, res) => {
    const body = MODULES[new URL(req.url, 'http://x').pathname];
    if (body === undefined) return false;
    res.writeHead(200, { 'content-type': req.url.endsWith('.css') ? 'text/css' : 'text/javascript' }).end(body);
    return true;
  });
});
after(async () => { await closeBrowser(); await server.close(); });

it('loads the views that exist and hands them the shell', async () => {
  const page = await openPage(server.origin, responders());
  try {
    // The failing view is reported, the others run.
    await page.waitForFunction(() => document.getElementById('overviewAction').textContent === '打开 Codex');
    assert.deepEqual(page.errors.map((e) => e.replace(/^Error: /, '')), ['platform view broke']);
    assert.equal(await text(page, 'diagStatus'), 'ready');
    assert.equal(await page.locator('#diagIcon svg').count(), 1, 'icons of rendered markup are filled');
    assert.equal(await page.locator('#diagHead').evaluate((e) => getComputedStyle(e).color), 'rgb(1, 2, 3)');

    await page.locator('#updatesPanel').waitFor({ state: 'attached' });
    assert.equal(await page.locator('#diagSlot #updatesPanel').count(), 1);

    assert.equal(await text(page, 'diagShown'), '');
    await page.click('[data-view=diagnostics]');
    assert.equal(await text(page, 'diagShown'), 'null');
    assert.equal(await visible(page, 'updatesPanel'), true);
    await emit(page, 'test-event', { text: '来了' });
    assert.equal(await text(page, 'diagEvent'), '来了');

    // The overview's action sends its detail along.
    await page.click('[data-view=overview]');
    await page.evaluate(() => document.getElementById('guideCustomButton').click());
    assert.equal(await text(page, 'pageTitle'), '模型接入');
    assert.equal(await page.evaluate(() => document.activeElement.id), 'gatewayInput');

    // The result's "复制诊断" runs the help view's copyDiagnostics, which reads the last result.
    await page.click('#applyButton');
    await settle(page, 'start_setup', { operationId: 'op', success: false, summary: '没成', stages: [] });
    await page.locator('#resultPanel').waitFor();
    await page.click('#resultDiagnosticButton');
    assert.deepEqual(await page.evaluate(() => window.__copied), ['没成']);
  } finally {
    await page.done();
  }
});
