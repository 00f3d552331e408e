// The Codex account view against the real backend: the command surface behind the loopback bridge,
// a temporary HOME with a Codex home, and a fake Codex account service (usage and token endpoint)
// that records every request.
import { it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { closeBrowser, openPage, text, BACKEND_BRIDGE, startBridgeHost } from './harness.mjs';

const hostPath = process.env.TESSALY_BRIDGE_HOST;
const skip = hostPath && fs.existsSync(hostPath) ? false : 'TESSALY_BRIDGE_HOST names no built frontend-bridge-host';

const BAD = '<img src=x onerror="window.__pwned=(window.__pwned||0)+1">';
const USAGE = {
  rate_limit: { allowed: true, limit_reached: false,
    primary_window: { used_percent: 42.5, limit_window_seconds: 18000, reset_after_seconds: 600, reset_at: 1767225600 },
    secondary_window: { used_percent: 100, limit_window_seconds: 604800, reset_after_seconds: 60, reset_at: null } },
  credits: { has_credits: true, unlimited: false, balance: '12.50' },
};

let root;
let home;
let host;
let origin;
let service;
const received = [];
const answers = { usage: [] };  // statuses to answer in turn; empty: 200

const jwt = (claims) => `eyJhbGciOiJSUzI1NiJ9.${Buffer.from(JSON.stringify(claims)).toString('base64url')}.c2ln`;
function writeAuth(content) {
  fs.mkdirSync(path.join(home, '.codex'), { recursive: true });
  fs.writeFileSync(path.join(home, '.codex', 'auth.json'), typeof content === 'string' ? content : JSON.stringify(content, null, 2));
}
const chatgptAuth = (email) => ({
  auth_mode: 'chatgpt', OPENAI_API_KEY: null, last_refresh: '2026-12-01T08:00:00Z',
  tokens: { id_token: jwt({ email, name: 'Ana', exp: Math.floor(Date.now() / 1000) + 3600,
    'https://api.openai.com/auth': { chatgpt_plan_type: 'pro', chatgpt_account_id: 'acct-claims' } }),
  access_token: 'at-page', refresh_token: 'rt-page', account_id: 'acct-page' },
});

before(async () => {
  if (skip) return;
  root = fs.mkdtempSync(path.join(os.tmpdir(), 'tessaly-account-'));
  home = path.join(root, 'home');
  fs.mkdirSync(path.join(home, '.codex', 'sessions', '2026', '12'), { recursive: true });
  fs.writeFileSync(path.join(home, '.codex', 'sessions', '2026', '12', 'rollout-a.jsonl'), '{}\n');
  fs.writeFileSync(path.join(home, '.codex', 'session_index.jsonl'),
    `${JSON.stringify({ id: 't1', thread_name: BAD, updated_at: '2026-12-10T08:00:00Z' })}\n`);
  service = http.createServer((req, res) => {
    let body = '';
    req.on('data', (chunk) => { body += chunk; });
    req.on('end', () => {
      received.push({ route: `${req.method} ${req.url}`, authorization: req.headers.authorization ?? null, body });
      const json = (status, value) => res.writeHead(status, { 'content-type': 'application/json' }).end(JSON.stringify(value));
      if (req.method === 'GET' && req.url === '/backend-api/wham/usage') {
        if (!req.headers.authorization) return json(401, { detail: 'Unauthorized' });
        const status = answers.usage.shift() ?? 200;
        return json(status, status === 200 ? USAGE : { detail: 'expired' });
      }
      if (req.method === 'POST' && req.url === '/oauth/token') {
        if (body === '{}') return json(400, { error: 'invalid_request' });
        return json(200, { access_token: 'at-refreshed' });
      }
      return json(404, { error: 'no route' });
    });
  });
  await new Promise((resolve) => service.listen(0, '127.0.0.1', resolve));
  const base = `http://127.0.0.1:${service.address().port}`;
  const env = { PATH: process.env.PATH, HOME: home, LANG: 'C.UTF-8', TESSALY_ACCOUNT_API_BASE: `${base}/backend-api`,
    CODEX_REFRESH_TOKEN_URL_OVERRIDE: `${base}/oauth/token` };
  host = await startBridgeHost(hostPath, env);
  ({ origin } = host);
});

after(async () => {
  await closeBrowser();
  if (host) await host.stop();
  if (service) await new Promise((resolve) => { service.closeAllConnections(); service.close(resolve); });
  if (root) fs.rmSync(root, { recursive: true, force: true });
});

const waitText = (page, id, expected, timeout = 180_000) =>
  page.waitForFunction(([i, t]) => document.getElementById(i)?.textContent === t, [id, expected], { timeout });

it('reads, checks, imports and refuses through the real backend', { skip }, async () => {
  const page = await openPage(origin, null, { bridge: false });
  try {
    await page.addInitScript(BACKEND_BRIDGE);
    await page.reload();
    await page.locator('html[data-shell=ready]').waitFor({ state: 'attached' });
    await page.evaluate(() => document.getElementById('accountNavToggle').click());
    await page.locator('.nav-item[data-view="account"]').click();

    // No login yet; both endpoints answer without credentials.
    await waitText(page, 'accountStatusTitle', '未登录');
    assert.equal(await text(page, 'accountStatusDetail'), '未检测到 Codex 登录。请先在终端运行 codex login，再回到此页导入');
    assert.equal(await page.locator('#importAccountButton').isDisabled(), true);
    await waitText(page, 'accountConnectivityBadge', '正常');
    assert.equal(await text(page, 'accountConnectivityHint'), '可以正常连接 Codex 服务');
    assert.match(await text(page, 'accountUsageEndpointState'), /^正常（127\.0\.0\.1） · \d+ms$/);
    assert.equal(await page.locator('#accountUsageEndpointState').getAttribute('title'), '服务可达（HTTP 401）');
    assert.equal(await page.locator('#accountAuthEndpointState').getAttribute('title'), '服务可达（HTTP 400）');
    assert.equal(await text(page, 'localDataBadge'), '1 个会话');
    assert.equal(await page.locator('#recentThreadList .thread-name').textContent(), BAD);

    // A ChatGPT login: read again, then import with quota and credits.
    writeAuth(chatgptAuth(BAD));
    await page.click('#refreshAccountButton');
    await waitText(page, 'accountStatusTitle', `当前 Codex 账号：${BAD}`);
    assert.equal(await text(page, 'accountPlan'), 'Codex Pro');
    assert.equal(await text(page, 'accountId'), 'acct-page');
    await page.click('#importAccountButton');
    await waitText(page, 'importAccountLabel', '重新导入');
    assert.equal(await text(page, 'accountStatusDetail'), '已把当前账号信息导入到本地');
    assert.equal(await text(page, 'accountUsageBadge'), '正常');
    assert.equal(await text(page, 'primaryWindowPercent'), '已用 43%');
    assert.match(await text(page, 'primaryWindowReset'), /^预计 .+ 重置（窗口 5 小时）$/);
    assert.equal(await text(page, 'secondaryWindowReset'), '重置时间未知（窗口 7 天）');
    assert.equal(await page.locator('#secondaryWindowRow').evaluate((e) => e.classList.contains('limit-reached')), true);
    assert.equal(await text(page, 'accountCreditsText'), '剩余额度：12.50');
    assert.notEqual(await text(page, 'accountSnapshotTime'), '尚未导入');
    assert.match(await text(page, 'accountSnapshotPath'), /Tessaly\/runtime\/account-snapshot\.json$/);
    const usageCalls = received.filter((r) => r.route === 'GET /backend-api/wham/usage' && r.authorization);
    assert.deepEqual(usageCalls.map((r) => r.authorization), ['Bearer at-page']);

    // The login expired at the service: one refresh, a second refusal, the held drawing stays.
    answers.usage.push(401, 401);
    await page.click('#importAccountButton');
    await waitText(page, 'accountStatusTitle', '导入未完成');
    assert.equal(await text(page, 'accountStatusDetail'), 'Codex 登录状态已过期：请在终端运行 codex login 重新登录后，再回到此页导入。');
    assert.equal(await text(page, 'accountUsageBadge'), '正常');
    assert.equal(received.filter((r) => r.route === 'POST /oauth/token' && r.body !== '{}').length, 1);

    // An API-key login: the attention look; the import button stays disabled.
    writeAuth({ auth_mode: 'apikey', OPENAI_API_KEY: 'sk-page-key' });
    await page.click('#refreshAccountButton');
    await waitText(page, 'accountStatusTitle', 'API Key 登录');
    assert.equal(await page.locator('#importAccountButton').isDisabled(), true);
    assert.equal(await text(page, 'accountAuthMode'), 'API Key');
    assert.equal(await text(page, 'accountEmail'), BAD, 'the snapshot still names the imported account');

    // A damaged login file: the read fails with its text.
    writeAuth('{"tokens":');
    await page.click('#refreshAccountButton');
    await waitText(page, 'accountStatusTitle', '读取登录状态失败');
    assert.equal(await text(page, 'accountLoginBadge'), '读取失败');

    assert.equal(await page.evaluate(() => window.__pwned), undefined);
    assert.equal(await page.locator('#accountView img').count(), 0);
    assert.deepEqual(page.errors, []);
  } finally {
    await page.done();
  }
});
