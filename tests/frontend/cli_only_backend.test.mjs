// The page with the real backend where the official Codex is the CLI alone, in a HOME without a
// config.toml: a first setup with a typed key and what its result says, the key's field after it (a
// second address tested from there gets no key), the rows and panels that name the CLI, and a status
// read started before a disconnect that answers after the disconnect's own read.
import { it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { sourceDir, startBridgeHost, closeBrowser, openPage, text, visible, WAIT_MS, BACKEND_BRIDGE } from './harness.mjs';

const hostPath = process.env.TESSALY_BRIDGE_HOST;
const realCli = path.join(sourceDir, 'tests', 'node', 'node_modules', '.bin', 'codex');
const skip = !hostPath || !fs.existsSync(hostPath) ? 'TESSALY_BRIDGE_HOST names no built frontend-bridge-host'
  : !fs.existsSync(realCli) ? 'the Codex CLI is not installed in tests/node' : false;

const KEY = 'sk-typed-for-the-first-service';
const MODELS = ['gpt-first', 'gpt-second'];

let root;
let host;
let first;
let second;
const seen = { first: [], second: [] };

// The first service lists two models and answers the setup's test request; the second refuses
// every request without a key. Each keeps what it was sent.
function answerFirst(request, body, response) {
  if (request.method === 'GET' && request.url === '/v1/models') {
    response.writeHead(200, { 'content-type': 'application/json' });
    response.end(JSON.stringify({ object: 'list', data: MODELS.map((id) => ({ id, object: 'model' })) }));
    return;
  }
  if (request.method === 'POST' && request.url === '/v1/responses') {
    let model = '';
    try { model = JSON.parse(body).model ?? ''; } catch { /* answered the same */ }
    const message = { type: 'message', role: 'assistant', id: 'msg_1', content: [{ type: 'output_text', text: 'ok' }] };
    const event = (type, data) => `event: ${type}\ndata: ${JSON.stringify({ type, ...data })}\n\n`;
    response.writeHead(200, { 'content-type': 'text/event-stream' });
    response.end(event('response.created', { response: { id: 'resp_1', object: 'response', status: 'in_progress' } }) +
      event('response.output_item.done', { item: message }) +
      event('response.completed', { response: { id: 'resp_1', object: 'response', status: 'completed', model, output: [message] } }));
    return;
  }
  response.writeHead(404, { 'content-type': 'application/json' });
  response.end(JSON.stringify({ error: 'not found' }));
}

function answerSecond(request, body, response) {
  response.writeHead(request.headers.authorization ? 404 : 401, { 'content-type': 'application/json' });
  response.end(JSON.stringify({ error: { message: 'missing bearer' } }));
}

function startService(name, answer) {
  const server = http.createServer((request, response) => {
    let body = '';
    request.on('data', (chunk) => { body += chunk; });
    request.on('end', () => {
      seen[name].push({ method: request.method, url: request.url, authorization: request.headers.authorization ?? null });
      answer(request, body, response);
    });
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server)));
}
const base = (server) => `http://127.0.0.1:${server.address().port}/v1`;

// After the backend's bridge: while window.__holdStatus is set, a status answer is kept back until
// the test lets it go (window.__held holds one release per answer kept).
const HOLDING_BRIDGE = `
  (() => {
    const core = window.__TESSALY__.core;
    const invoke = core.invoke;
    window.__held = [];
    core.invoke = async (name, args) => {
      const answer = invoke(name, args);
      if (name !== 'get_system_status' || !window.__holdStatus) return answer;
      const settled = await answer.then((value) => ({ value }), (error) => ({ error }));
      await new Promise((resolve) => window.__held.push(resolve));
      if ('error' in settled) throw settled.error;
      return settled.value;
    };
  })();`;

// The page takes an action only while no long action runs (the setup's last status read may still be
// under way on a busy machine): the button is clicked again until its confirmation opens.
async function confirmAction(page, button) {
  const dialog = page.locator('#confirmOverlay:not(.hidden)');
  const deadline = Date.now() + WAIT_MS;
  while (!(await dialog.count())) {
    if (Date.now() > deadline) throw new Error(`${button} opened no confirmation`);
    await page.click(button);
    await dialog.waitFor({ timeout: 2000 }).catch(() => {});
  }
  await page.click('#confirmAcceptButton');
}

before(async () => {
  if (skip) return;
  root = fs.mkdtempSync(path.join(os.tmpdir(), 'tessaly-cli-only-'));
  const home = path.join(root, 'home');
  fs.mkdirSync(path.join(home, '.npm-global', 'bin'), { recursive: true });
  fs.symlinkSync(realCli, path.join(home, '.npm-global', 'bin', 'codex'));
  const env = { ...process.env, HOME: home, PATH: `${home}/.npm-global/bin:/usr/bin:/bin`, LANG: 'C.UTF-8',
    XDG_RUNTIME_DIR: path.join(root, 'run') };
  for (const name of ['USERPROFILE', 'CODEX_HOME', 'XDG_CONFIG_HOME', 'XDG_DATA_HOME', 'ALL_PROXY', 'all_proxy', 'HTTPS_PROXY',
    'https_proxy', 'HTTP_PROXY', 'http_proxy', 'TESSALY_PLATFORM_API_BASE']) delete env[name];
  first = await startService('first', answerFirst);
  second = await startService('second', answerSecond);
  host = await startBridgeHost(hostPath, env);
});

after(async () => {
  await closeBrowser();
  for (const server of [first, second]) {
    if (server) await new Promise((done) => { server.closeAllConnections(); server.close(done); });
  }
  if (host) await host.stop();
  if (root) fs.rmSync(root, { recursive: true, force: true });
});

it('a first setup, the key after it, the CLI named, and a late status answer after a disconnect', { skip }, async () => {
  const page = await openPage(host.origin, null, { bridge: false, viewport: { width: 940, height: 720 } });
  try {
    await page.addInitScript(BACKEND_BRIDGE);
    await page.addInitScript(HOLDING_BRIDGE);
    await page.reload();
    await page.locator('#overviewGuide').waitFor();

    // A first setup with a typed key: nothing of the program's was there before it.
    await page.click('#guideCustomButton');
    await page.fill('#gatewayInput', base(first));
    await page.fill('#keyInput', KEY);
    await page.click('#testRouterButton');
    await page.locator('#modelCountBadge', { hasText: '2 个模型' }).waitFor();
    await page.click('#applyButton');
    await page.locator('#resultPanel').waitFor();
    assert.equal(await text(page, 'resultTitle'), '设置完成', await text(page, 'resultText'));
    assert.equal(await page.locator('[data-summary-key="recovery"] dd').textContent(), '恢复上次设置会移除助手添加的设置');
    assert.equal(await page.locator('[data-summary-key="app"] dt').textContent(), 'Codex CLI');
    // Its log opens under the result, which says the run has ended.
    await page.click('#resultLogButton');
    assert.equal(await visible(page, 'progressPanel'), false);
    assert.equal(await page.locator('#resultPanel #logOutput').isVisible(), true);
    assert.match(await text(page, 'logOutput'), /\[OK\]/);

    // Back to the form: the stored key is the saved key, kept for its own address.
    await page.click('#resultBackButton');
    assert.equal(await page.inputValue('#keyInput'), '');
    assert.equal(await page.getAttribute('#keyInput', 'placeholder'), '已保存（仅本用户可读）；留空保持不变');
    await page.fill('#gatewayInput', base(second));
    await page.click('#testRouterButton');
    await page.locator('#connectionResult.error').waitFor();
    assert.ok(seen.second.length >= 1, 'the second service was asked');
    assert.deepEqual(seen.second.map((r) => r.authorization), seen.second.map(() => null), JSON.stringify(seen.second));
    assert.ok(seen.first.filter((r) => r.url.startsWith('/v1/')).every((r) => r.authorization === `Bearer ${KEY}`),
      JSON.stringify(seen.first));

    // The overview and the help view name the CLI and what its user does next.
    await page.click('[data-view=overview]');
    await page.locator('#overallStatusBadge', { hasText: '全部正常' }).waitFor();
    assert.equal(await visible(page, 'overviewAction'), false);
    assert.equal(await text(page, 'overviewActionNote'), '在终端运行 codex');
    await page.click('[data-view=diagnostics]');
    await page.locator('#diagApp', { hasText: '正常 · OpenAI Codex CLI' }).waitFor();
    assert.equal(await text(page, 'diagAppLabel'), 'Codex CLI');

    // Themes: the notice is on screen, above the cards, none of which can be chosen.
    await page.locator('[data-view=appearance]').first().click();
    await page.locator('#appearanceMessage', { hasText: '未安装 Codex 桌面应用' }).waitFor();
    const notice = await page.locator('#appearanceMessage').boundingBox();
    assert.ok(notice.y >= 0 && notice.y + notice.height <= 720, JSON.stringify(notice));
    assert.equal(await page.locator('.theme-card[data-theme=focus]').isDisabled(), true);

    // A read started before the disconnect (a focus refresh) answers after the disconnect's own read.
    await page.click('[data-view=overview]');
    await page.evaluate(() => { window.__holdStatus = true; window.dispatchEvent(new Event('focus')); });
    await page.waitForFunction(() => window.__held.length === 1);
    await page.evaluate(() => { window.__holdStatus = false; });
    await confirmAction(page, '#disconnectRouterButton');
    await page.locator('#actionToast', { hasText: 'Codex CLI 在下次运行时生效' }).waitFor();
    await page.locator('#overviewGuide').waitFor();
    await page.locator('#disconnectRouterButton:not([disabled])').waitFor({ state: 'attached' });
    await page.evaluate(() => window.__held[0]());
    await page.evaluate(() => new Promise((resolve) => setTimeout(resolve, 0)));
    assert.equal(await text(page, 'overallStatusBadge'), '需要处理');
    assert.equal(await visible(page, 'overviewGuide'), true);
    // The saved service is not said to be in use, nor counted against the form's saved model.
    assert.equal(await text(page, 'currentConfigTitle'), '已保存的设置（未生效）');
    assert.equal(await text(page, 'routerStatusTitle'), '已保存的模型服务未生效');
    await page.click('[data-view=diagnostics]');
    await page.locator('#diagRouter', { hasText: '未生效' }).waitFor();
    assert.equal(await text(page, 'diagRouter'), '未生效 · 服务可以连接，但 Codex 设置中已没有它；重新设置或恢复上次设置后生效');
    await page.click('[data-view=setup]');
    await page.locator('#modelCountBadge', { hasText: '已保存' }).waitFor();
    assert.equal(await text(page, 'connectionResultText'), '已保存的服务可以连接，但 Codex 设置中已没有它；保存并验证后生效。');
    assert.deepEqual(page.errors, []);
  } finally {
    await page.done();
  }
});
