// Long outside text that cannot break wraps inside its panel at the smallest window (820×640):
// nothing in the workspace reaches past its right edge, and the panels' buttons stay on screen.
import { it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { serve, openPage, closeBrowser, settle, text } from './harness.mjs';
import { status } from './fixtures.mjs';

const TOKEN = 'x'.repeat(400);
const SMALLEST = { width: 820, height: 640 };

let server;
before(async () => { server = await serve(); });
after(async () => { await closeBrowser(); await server.close(); });

// The visible elements of the workspace that reach past its right edge (ids or tag names).
const overflowing = (page) => page.evaluate(() => {
  const workspace = document.querySelector('.workspace');
  const edge = workspace.getBoundingClientRect().right;
  const out = [];
  for (const element of workspace.querySelectorAll('*')) {
    const box = element.getBoundingClientRect();
    if (box.width === 0 || box.height === 0) continue;
    if (box.right > edge + 0.5) out.push(element.id || element.tagName.toLowerCase());
  }
  if (workspace.scrollWidth > workspace.clientWidth) out.push('workspace scrolls sideways');
  return out;
});

const onScreen = (page, id) => page.locator(`#${id}`).evaluate((element) => {
  const box = element.getBoundingClientRect();
  return box.width > 0 && box.left >= 0 && box.right <= window.innerWidth;
});

it('wraps a 400-character token in the overview, the setup form and the result', async () => {
  const long = status({ overall: 'blocked', app: { detail: TOKEN }, router: { reachable: false, detail: TOKEN, gateway: `https://a.example.com/${TOKEN}`, model: TOKEN },
    config: { path: `/tmp/${TOKEN}` }, recommendedAction: { id: 'retry_router', label: `重新验证${TOKEN}` } });
  const source = `{
    get_system_status: (args, fake) => {
      fake.reads = (fake.reads || 0) + 1;
      if (fake.reads === 1) throw { schemaVersion: 1, code: 'STATUS_FAILED', title: '读取失败', message: ${JSON.stringify(TOKEN)} };
      return (${JSON.stringify(long)});
    },
    discover_models: () => { throw { schemaVersion: 1, code: 'ROUTER_MODELS_INVALID', title: '读取失败', message: ${JSON.stringify(TOKEN)} }; },
    start_setup: (args, fake) => fake.defer('start_setup'),
  }`;
  const page = await openPage(server.origin, source, { viewport: SMALLEST });
  try {
    // The failed status read: the token is the readiness text.
    await page.locator('#readinessTitle', { hasText: '状态检查失败' }).waitFor();
    assert.ok((await text(page, 'readinessText')).includes(TOKEN));
    assert.deepEqual(await overflowing(page), []);
    assert.equal(await onScreen(page, 'overviewAction'), true, '重新检查 is on screen');

    // Read again: the token in every field of the status.
    await page.click('#overviewAction');
    await page.locator('#readinessTitle', { hasText: '模型服务当前不可用' }).waitFor();
    assert.deepEqual(await overflowing(page), []);
    assert.equal(await onScreen(page, 'overviewAction'), true);

    await page.click('[data-view=setup]');
    await page.click('#testRouterButton');
    await page.locator('#connectionResult.error').waitFor();
    assert.deepEqual(await overflowing(page), []);

    // A run whose stage and end carry the token.
    await page.evaluate(() => { document.getElementById('modelInput').disabled = false; document.getElementById('applyButton').disabled = false; });
    await page.evaluate(() => window.__fake.responders.discover_models = (a) => ({ gateway: a.request.gateway, models: ['m'], message: 'ok' }));
    await page.click('#applyButton');
    await page.locator('#progressPanel').waitFor();
    await page.evaluate((t) => window.__fake.emit('installer-stage',
      { operationId: 'op', stage: 'validate_router', label: t, status: 'failed', message: t, current: 3, total: 6 }), TOKEN);
    assert.deepEqual(await overflowing(page), []);
    await settle(page, 'start_setup', { operationId: 'op', success: false, summary: TOKEN,
      error: { schemaVersion: 1, code: TOKEN, title: TOKEN, message: TOKEN },
      stages: [{ stage: 'validate_router', label: TOKEN, status: 'failed', message: TOKEN }, { stage: 'rollback', status: 'restored', message: TOKEN }] });
    await page.locator('#resultPanel').waitFor();
    assert.deepEqual(await overflowing(page), []);
    for (const id of ['resultBackButton', 'resultLogButton']) assert.equal(await onScreen(page, id), true, id);
    assert.deepEqual(page.errors, []);
  } finally {
    await page.done();
  }
});

// The shipped look at both window sizes: an opaque top bar over scrolled text, the update panel's
// contents inset like every card's, and one focus ring around a focused input.
it('keeps the top bar opaque, the update panel inset and one focus ring', async () => {
  const downloading = { schemaVersion: 1, phase: 'downloading', currentVersion: '0.9.16', configured: true,
    availableVersion: '0.9.17', releaseNotes: '修复若干问题', downloadedBytes: 512, totalBytes: 1024, progressPercent: 50,
    canCheck: false, canDownload: false, canInstall: false };
  const source = `{
    get_system_status: () => (${JSON.stringify(status())}),
    get_assistant_update_status: () => (${JSON.stringify(downloading)}),
    get_repair_plan: () => ({ schemaVersion: 1, state: 'not_needed', title: 't', detail: 'd', errorCode: null, action: null }),
    get_lifecycle_status: () => { throw 'none'; },
  }`;
  for (const viewport of [{ width: 1280, height: 800 }, SMALLEST]) {
    const page = await openPage(server.origin, source, { viewport });
    try {
      await page.click('[data-view=diagnostics]');
      await page.locator('#assistantUpdateProgress:not(.hidden)').waitFor();
      const look = await page.evaluate(() => {
        const bar = getComputedStyle(document.querySelector('.topbar'));
        const alpha = /^rgba\([^)]*,\s*([\d.]+)\)$/.exec(bar.backgroundColor);
        const card = document.getElementById('assistantUpdatePanel').getBoundingClientRect();
        const insets = {};
        for (const id of ['assistantUpdateProgress', 'assistantUpdateNotes', 'checkAssistantUpdateButton']) {
          const box = document.getElementById(id).getBoundingClientRect();
          insets[id] = Math.min(box.left - card.left, card.right - box.right, card.bottom - box.bottom) >= 12;
        }
        return { opaque: !alpha || Number(alpha[1]) === 1 || bar.backdropFilter !== 'none', insets };
      });
      assert.equal(look.opaque, true, 'the top bar hides what scrolls under it');
      assert.deepEqual(look.insets, { assistantUpdateProgress: true, assistantUpdateNotes: true, checkAssistantUpdateButton: true });

      await page.click('[data-view=setup]');
      await page.focus('#gatewayInput');
      await page.keyboard.type('h');
      const rings = await page.evaluate(() => {
        const out = [];
        for (let e = document.getElementById('gatewayInput'); e && !e.classList.contains('field'); e = e.parentElement)
          if (getComputedStyle(e).boxShadow !== 'none') out.push(e.id || e.className);
        return out;
      });
      assert.deepEqual(rings, ['input-shell'], `one ring at ${viewport.width}×${viewport.height}`);
      assert.deepEqual(page.errors, []);
    } finally {
      await page.done();
    }
  }
});

// The sidebar's trust line at the smallest window: it may take two lines, but breaks between its
// phrases, never inside one.
it('breaks the sidebar trust line between its phrases', async () => {
  const page = await openPage(server.origin, `{ get_system_status: () => (${JSON.stringify(status())}) }`, { viewport: SMALLEST });
  try {
    const lines = await page.evaluate(() => {
      const out = {};
      const walker = document.createTreeWalker(document.querySelector('.sidebar-footer'), NodeFilter.SHOW_TEXT);
      for (let node = walker.nextNode(); node; node = walker.nextNode()) {
        for (const phrase of ['本地配置', '密钥仅本用户可读']) {
          const at = node.data.indexOf(phrase);
          if (at < 0) continue;
          const range = document.createRange();
          range.setStart(node, at);
          range.setEnd(node, at + phrase.length);
          out[phrase] = new Set([...range.getClientRects()].map((box) => Math.round(box.top))).size;
        }
      }
      return out;
    });
    assert.deepEqual(lines, { 本地配置: 1, 密钥仅本用户可读: 1 });
    assert.deepEqual(page.errors, []);
  } finally {
    await page.done();
  }
});
