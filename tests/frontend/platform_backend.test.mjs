// The platform views against the real backend: the command surface behind the loopback bridge,
// a temporary HOME, and a fake platform (also the model gateway) that records every request.
import { it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { startBridgeHost, closeBrowser, openPage, text, BACKEND_BRIDGE } from './harness.mjs';

const hostPath = process.env.TESSALY_BRIDGE_HOST;
const skip = hostPath && fs.existsSync(hostPath) ? false : 'TESSALY_BRIDGE_HOST names no built frontend-bridge-host';

const BAD = '<img src=x onerror="window.__pwned=(window.__pwned||0)+1">';
const TOKEN = 'pv-road-token';

let root;
let home;
let host;
let origin;
let platform;
let platformBase;
const received = [];
const account = { plan: 'plus' };
// Refusals a test puts in front of the routes: route → [status, body].
const refusals = new Map();
// Routes that answer and then send their body one byte a second until the client goes away.
const trickles = new Set();

const user = () => ({ id: 'u1', email: 'ann@example.com', name: `Ann ${BAD}`, plan: account.plan, referral_code: 'ANN-2026' });
const ROUTES = {
  'POST /api/v1/users/login': () => ({ token: { token: TOKEN }, user: user() }),
  'GET /api/v1/users/me': () => user(),
  'GET /api/v1/referrals/me': () => ({ code: 'ANN-2026', invitee_count: 1, pending_amount_cents: 300, settled_amount_cents: 1200, rebate_rate: 0.2,
    invitees: [{ id: 'i1', email: 'bo@example.com', name: BAD, plan: 'free', created_at: '2026-12-01T08:00:00Z' }],
    commissions: [{ id: 'c1', invitee_id: 'i1', plan: 'plus', amount_cents: 600, recharge_amount_cents: 3000, status: 'settled', created_at: '2026-12-02T08:00:00Z' }] }),
  'GET /api/v1/usage/me': () => ({ day: '2026-12-15', used: 12, limit: 200, tokens_used: 1500, tokens_limit: 2000000, balance: 20000,
    models: [{ model: 'glm-5.3', requests: 12, input_tokens: 1000, output_tokens: 500 }], daily: [{ day: '2026-12-15', requests: 12, tokens: 1500 }] }),
  'GET /api/v1/plans': () => ({ plans: [{ id: 'free', name: '免费版', daily_quota: 50, daily_tokens: 100000, monthly_credits: 0 },
    { id: 'plus', name: 'Plus', daily_quota: 200, daily_tokens: 2000000, monthly_credits: 2990 },
    { id: 'pro', name: 'Pro', daily_quota: -1, daily_tokens: -1, monthly_credits: 9900 }] }),
  'POST /api/v1/plans/upgrade': () => {
    account.plan = 'pro';
    return { user: user(), balance: 10100, charged: 9900 };
  },
  'POST /api/v1/tokens/verify': () => ({ valid: true, name: 'Ann', plan: account.plan, email: 'ann@example.com' }),
  'GET /v1/models': () => ({ data: [{ id: 'glm-5.3' }, { id: 'glm-4' }] }),
  'GET /api/v1/models/pricing': () => ({ prices: [{ model: 'glm-5.3', input_per_k: 1.2, output_per_k: 3.6 }] }),
};

before(async () => {
  if (skip) return;
  root = fs.mkdtempSync(path.join(os.tmpdir(), 'tessaly-platform-'));
  home = path.join(root, 'home');
  fs.mkdirSync(home, { recursive: true });
  platform = http.createServer((req, res) => {
    let body = '';
    req.on('data', (chunk) => { body += chunk; });
    req.on('end', () => {
      const route = `${req.method} ${req.url}`;
      received.push({ route, authorization: req.headers.authorization ?? null, body });
      if (trickles.has(route)) {
        res.writeHead(200, { 'content-type': 'application/json' });
        res.write('{');
        const drip = setInterval(() => res.write(' '), 1000);
        res.on('close', () => clearInterval(drip));
        return;
      }
      if (refusals.has(route)) {
        const [status, refusal] = refusals.get(route);
        res.writeHead(status, { 'content-type': 'application/json' }).end(refusal);
        return;
      }
      const answer = ROUTES[route];
      if (!answer) {
        res.writeHead(404, { 'content-type': 'application/json' }).end('{"error":"no route"}');
        return;
      }
      res.writeHead(200, { 'content-type': 'application/json' }).end(JSON.stringify(answer()));
    });
  });
  await new Promise((resolve) => platform.listen(0, '127.0.0.1', resolve));
  platformBase = `http://127.0.0.1:${platform.address().port}`;
  const env = { PATH: process.env.PATH, HOME: home, LANG: 'C.UTF-8', TESSALY_PLATFORM_API_BASE: platformBase };
  host = await startBridgeHost(hostPath, env);
  ({ origin } = host);
});

after(async () => {
  await closeBrowser();
  if (host) await host.stop();
  if (platform) await new Promise((resolve) => { platform.closeAllConnections(); platform.close(resolve); });
  if (root) fs.rmSync(root, { recursive: true, force: true });
});

const envelope = () => path.join(home, 'Library', 'Application Support', 'Tessaly', 'runtime', 'platform-session.json');
const clipboard = (page) => page.evaluate(() => navigator.clipboard.readText());
const routes = (from) => received.slice(from).map((r) => r.route);

it('logs in, upgrades, copies, connects the setup form and logs out', { skip }, async () => {
  const page = await openPage(origin, null, { bridge: false });
  try {
    await page.context().grantPermissions(['clipboard-read', 'clipboard-write'], { origin });
    await page.addInitScript(BACKEND_BRIDGE);
    await page.reload();
    await page.locator('html[data-shell=ready]').waitFor({ state: 'attached' });

    // Log in from the setup card.
    await page.click('[data-view=setup]');
    await page.locator('#platformLoginForm').waitFor();
    await page.fill('#platformLoginEmail', ' ann@example.com ');
    await page.fill('#platformLoginPassword', 'secret pw');
    await page.click('#platformLoginButton');
    await page.locator('#platformConnectPanel').waitFor();
    const login = received.find((r) => r.route === 'POST /api/v1/users/login');
    assert.deepEqual(JSON.parse(login.body), { email: 'ann@example.com', password: 'secret pw' });
    assert.equal(login.authorization, null);
    assert.ok(fs.existsSync(envelope()));
    assert.equal(await text(page, 'platformConnectPlan'), 'Plus');

    // The account view: badge, sidebar, plans with the current one, usage.
    await page.click('#sidebarAccount');
    await page.locator('#platformAccountBadge', { hasText: '已登录' }).waitFor();
    assert.deepEqual([await text(page, 'sidebarAccountPlan'), await text(page, 'sidebarAccountUsage'),
      await text(page, 'sidebarAccountBalance')], ['Plus', '今日 1.5K/2.00M', '积分 20.0K']);
    assert.equal(await text(page, 'platformName'), `Ann ${BAD}`);
    await page.locator('#planCards .plan-card.current', { hasText: 'Plus' }).waitFor();
    assert.equal(await text(page, 'platformUsageTokens'), '1.5K / 2.00M');
    assert.equal(await text(page, 'platformUsageRequests'), '12 次 / 200 次');

    // The upgrade, through the confirmation box.
    let asked = '';
    page.once('dialog', (dialog) => { asked = dialog.message(); dialog.accept(); });
    const before = received.length;
    await page.locator('#planCards .plan-card', { hasText: 'Pro' }).locator('button', { hasText: '升级' }).click();
    await page.locator('#planCards .plan-card.current', { hasText: 'Pro' }).waitFor();
    assert.equal(asked, '订阅 \u2068Pro\u2069 套餐 30 天，扣 9.9K 积分（¥99）？\n每日免费额度：不限次 / 不限 token');
    const upgrade = received.find((r, i) => i >= before && r.route === 'POST /api/v1/plans/upgrade');
    assert.deepEqual(JSON.parse(upgrade.body), { plan: 'pro' });
    assert.equal(upgrade.authorization, `Bearer ${TOKEN}`);
    assert.ok(routes(before).includes('GET /api/v1/users/me'), 'the status is read again');
    assert.match(await text(page, 'platformPlan'), /^Pro · /);

    // The access key and the invitation code go to the clipboard.
    await page.click('#platformCopyKeyButton');
    await page.locator('#actionToast', { hasText: 'Access Key 已复制' }).waitFor();
    assert.equal(await clipboard(page), TOKEN);
    await page.click('[data-view=invite]');
    await page.locator('#inviteCodeText', { hasText: 'ANN-2026' }).waitFor();
    assert.equal(await page.locator('#inviteRecordList li').count(), 1);
    assert.ok((await text(page, 'inviteRecordList')).includes(BAD));
    await page.click('#copyInviteCodeButton');
    await page.locator('#actionToast', { hasText: '邀请码已复制' }).waitFor();
    assert.equal(await clipboard(page), 'ANN-2026');
    await page.click('[data-view=diagnostics]');
    await page.locator('#commissionRate', { hasText: '20%' }).waitFor();
    assert.equal(await text(page, 'commissionSettledAmount'), '¥12.00');
    assert.ok((await text(page, 'commissionRecordList')).includes('充值 ¥30.00 · 佣金 ¥6.00 · 已结算'));

    // One click fills the setup form and tests the platform gateway with the session's key.
    await page.click('[data-view=setup]');
    const tested = received.length;
    await page.click('#platformApplyButton');
    await page.locator('#connectionResult.success').waitFor();
    assert.equal(await page.inputValue('#gatewayInput'), `${platformBase}/v1`);
    assert.equal(await page.inputValue('#keyInput'), TOKEN);
    const models = received.find((r, i) => i >= tested && r.route === 'GET /v1/models');
    assert.equal(models.authorization, `Bearer ${TOKEN}`);
    assert.ok(routes(tested).includes('POST /api/v1/tokens/verify'));

    // Logging out removes the session file; no request goes out for it (the drawing lists the
    // plans again, without credentials).
    const shown = received.length;
    await page.click('#sidebarAccount');
    // Entering the view reads the account; let that read end before counting the logout's requests.
    for (let waited = 0; waited < 5000 && !routes(shown).includes('GET /api/v1/usage/me'); waited += 20) {
      await new Promise((resolve) => setTimeout(resolve, 20));
    }
    const out = received.length;
    await page.click('#platformLogoutButton');
    await page.locator('#platformAccountBadge', { hasText: '未登录' }).waitFor();
    assert.equal(await text(page, 'sidebarAccountUsage'), '未登录');
    assert.deepEqual(received.slice(out).filter((r) => r.route !== 'GET /api/v1/plans' || r.authorization), []);
    assert.equal(fs.existsSync(envelope()), false);

    assert.equal(await page.locator('img[src=x]').count(), 0);
    assert.equal(await page.evaluate(() => window.__pwned || 0), 0);
    assert.deepEqual(page.errors, []);
  } finally {
    await page.done();
  }
});

it('the setup card shows why the platform said no', { skip }, async () => {
  const page = await openPage(origin, null, { bridge: false });
  try {
    await page.addInitScript(BACKEND_BRIDGE);
    await page.reload();
    await page.locator('html[data-shell=ready]').waitFor({ state: 'attached' });
    await page.click('[data-view=setup]');
    await page.locator('#platformLoginForm').waitFor();
    const message = page.locator('#platformAuthMessage.error');

    // Refused by the program before anything is sent: a 7-character password.
    await page.click('#platformRegisterTab');
    await page.fill('#platformRegisterEmail', 'ann@example.com');
    await page.fill('#platformRegisterName', 'Ann');
    await page.fill('#platformRegisterPassword', '1234567');
    const before = received.length;
    await page.click('#platformRegisterButton');
    await message.filter({ hasText: '邮箱、昵称必填，密码至少 8 位' }).waitFor();
    assert.deepEqual(routes(before), []);

    // Refused by the platform, with and without its own words.
    refusals.set('POST /api/v1/users/register', [409, '{}']);
    await page.fill('#platformRegisterPassword', '12345678');
    await page.click('#platformRegisterButton');
    await message.filter({ hasText: '该邮箱已注册' }).waitFor();
    await page.click('#platformLoginTab');
    await page.fill('#platformLoginEmail', 'ann@example.com');
    await page.fill('#platformLoginPassword', 'wrong pw');
    for (const [status, body, shown] of [[401, '', '邮箱或密码错误'], [403, '{"error":"账号已冻结，请联系客服"}', '账号已冻结，请联系客服']]) {
      refusals.set('POST /api/v1/users/login', [status, body]);
      await page.click('#platformLoginButton');
      await message.filter({ hasText: shown }).waitFor();
      assert.doesNotMatch(await text(page, 'platformAuthMessage'), /未分类|模型服务/);
    }
    assert.equal(fs.existsSync(envelope()), false);
    assert.deepEqual(page.errors, []);
  } finally {
    refusals.clear();
    await page.done();
  }
});

it('a login the platform trickles leaves the window usable and fails within its deadline', { skip }, async () => {
  const page = await openPage(origin, null, { bridge: false });
  try {
    await page.addInitScript(BACKEND_BRIDGE);
    await page.reload();
    await page.locator('html[data-shell=ready]').waitFor({ state: 'attached' });
    await page.click('[data-view=setup]');
    await page.locator('#platformLoginForm').waitFor();
    trickles.add('POST /api/v1/users/login');
    const before = received.length;
    await page.fill('#platformLoginEmail', 'ann@example.com');
    await page.fill('#platformLoginPassword', 'secret pw');
    await page.click('#platformLoginButton');
    for (let waited = 0; waited < 60_000 && !routes(before).includes('POST /api/v1/users/login'); waited += 50) {
      await new Promise((resolve) => setTimeout(resolve, 50));
    }
    assert.ok(routes(before).includes('POST /api/v1/users/login'), 'the login was sent');

    // Meanwhile another view opens and its gated command (the connectivity check it runs on
    // entry) answers with its own result, not busy.
    await page.evaluate(() => document.getElementById('accountNavToggle').click());
    await page.click('[data-view=account]');
    await page.locator('#accountConnectivityBadge', { hasText: '异常' }).waitFor();
    assert.doesNotMatch(await text(page, 'accountConnectivityHint'), /另一项操作正在进行/);
    assert.equal(await page.locator('#platformLoginButton').isDisabled(), true, 'the login still waits');

    // The login ends with the platform's deadline, saying so, and its button is free again.
    await page.click('[data-view=setup]');
    await page.locator('#platformAuthMessage.error', { hasText: '平台服务响应超时' }).waitFor({ timeout: 120_000 });
    assert.equal(await page.locator('#platformLoginButton').isDisabled(), false);
    assert.equal(fs.existsSync(envelope()), false);
    assert.deepEqual(page.errors, []);
  } finally {
    trickles.clear();
    await page.done();
  }
});

it('the setup form tells a failing platform from a refused key', { skip }, async () => {
  const page = await openPage(origin, null, { bridge: false });
  try {
    await page.addInitScript(BACKEND_BRIDGE);
    await page.reload();
    await page.locator('html[data-shell=ready]').waitFor({ state: 'attached' });
    await page.click('[data-view=setup]');
    await page.fill('#gatewayInput', '');
    await page.fill('#keyInput', 'pv-form-key');
    const result = page.locator('#connectionResult.error');
    for (const [status, body, shown, hidden] of [
      [503, '<html>down</html>', '平台服务内部出错', '平台访问密钥无效'],
      [401, '{}', '平台访问密钥无效', '平台服务内部出错'],
    ]) {
      refusals.set('POST /api/v1/tokens/verify', [status, body]);
      await page.click('#testRouterButton');
      await result.filter({ hasText: shown }).waitFor();
      assert.doesNotMatch(await text(page, 'connectionResult'), new RegExp(hidden));
      assert.equal(await page.inputValue('#keyInput'), 'pv-form-key', 'the key stays in the form');
    }
    assert.deepEqual(page.errors, []);
  } finally {
    refusals.clear();
    await page.done();
  }
});
