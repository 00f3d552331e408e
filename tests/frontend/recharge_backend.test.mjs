// The credit top-up against the real backend: the command surface behind the loopback bridge, a
// temporary HOME, and a fake platform. The QR code the page shows is captured as a screenshot and
// read by zbarimg.
import { it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { startBridgeHost, closeBrowser, openPage, text, BACKEND_BRIDGE } from './harness.mjs';

const hostPath = process.env.TESSALY_BRIDGE_HOST;
const skip = hostPath && fs.existsSync(hostPath) ? false : 'TESSALY_BRIDGE_HOST names no built frontend-bridge-host';

const TOKEN = 'pv-topup-token';
const CODE_URL = 'weixin://wxpay/bizpayurl?pr=Tp2026Ab9';
const TRADE_NO = 'TP 2026/12?16';

let root;
let home;
let host;
let origin;
let platform;
const received = [];
const order = { paid: false, balance: 20000 };
// What a test puts in front of the routes: route → [status, body], or a function answering a
// promise of that (to hold an answer back).
const refusals = new Map();

const user = () => ({ id: 'u1', email: 'ann@example.com', name: 'Ann', plan: 'free', referral_code: 'ANN1' });
const payment = () => ({ out_trade_no: TRADE_NO, code_url: CODE_URL, amount_cents: 2550, credits: 2550,
  status: order.paid ? 'paid' : 'pending', paid_at: order.paid ? '2026-12-16T01:30:00Z' : null });
const ROUTES = {
  'POST /api/v1/users/login': () => ({ token: { token: TOKEN }, user: user() }),
  'GET /api/v1/users/me': () => user(),
  'GET /api/v1/usage/me': () => ({ day: '2026-12-16', used: 1, limit: 50, tokens_used: 10, tokens_limit: 100000, balance: order.balance }),
  'GET /api/v1/plans': () => ({ plans: [] }),
  'GET /api/v1/recharge-tiers': () => ({ tiers_cents: [2000, 8800], min_cents: 2000, max_cents: 1000000, credits_per_yuan: 100 }),
  'POST /api/v1/payments': () => payment(),
  [`GET /api/v1/payments/${encodeURIComponent(TRADE_NO).replace(/[!'()*]/g, (c) => `%${c.charCodeAt(0).toString(16).toUpperCase()}`)}`]: () => payment(),
};

before(async () => {
  if (skip) return;
  root = fs.mkdtempSync(path.join(os.tmpdir(), 'tessaly-recharge-'));
  home = path.join(root, 'home');
  fs.mkdirSync(home, { recursive: true });
  platform = http.createServer((req, res) => {
    let body = '';
    req.on('data', (chunk) => { body += chunk; });
    req.on('end', () => {
      const route = `${req.method} ${req.url}`;
      received.push({ route, authorization: req.headers.authorization ?? null, body });
      if (refusals.has(route)) {
        const refusal = refusals.get(route);
        Promise.resolve(typeof refusal === 'function' ? refusal() : refusal).then(([status, text]) => {
          res.writeHead(status, { 'content-type': 'application/json' }).end(text);
        });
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
  const env = { PATH: process.env.PATH, HOME: home, LANG: 'C.UTF-8',
    TESSALY_PLATFORM_API_BASE: `http://127.0.0.1:${platform.address().port}` };
  host = await startBridgeHost(hostPath, env);
  ({ origin } = host);
});

after(async () => {
  await closeBrowser();
  if (host) await host.stop();
  if (platform) await new Promise((resolve) => { platform.closeAllConnections(); platform.close(resolve); });
  if (root) fs.rmSync(root, { recursive: true, force: true });
});

const since = (from, route) => received.slice(from).filter((r) => r.route === route);
// Waits until `condition` holds (checked as requests arrive), failing after `ms`.
async function until(condition, ms) {
  const deadline = Date.now() + ms;
  while (!condition()) {
    if (Date.now() > deadline) throw new Error('condition not met in time');
    await new Promise((resolve) => { setTimeout(resolve, 25); });
  }
}

it('tops up: tiers from the platform, a custom amount, the QR code read by zbarimg, paid, refreshed', { skip }, async () => {
  const page = await openPage(origin, null, { bridge: false });
  try {
    await page.addInitScript(BACKEND_BRIDGE);
    await page.reload();
    await page.locator('html[data-shell=ready]').waitFor({ state: 'attached' });
    await page.click('[data-view=setup]');
    await page.locator('#platformLoginForm').waitFor();
    await page.fill('#platformLoginEmail', 'ann@example.com');
    await page.fill('#platformLoginPassword', 'secret pw');
    await page.click('#platformLoginButton');
    await page.locator('#platformConnectPanel').waitFor();

    await page.click('#sidebarAccount');
    await page.locator('#platformRechargeButton').waitFor();
    await page.click('#platformRechargeButton');
    await page.locator('#rechargeTiers .recharge-tier', { hasText: '¥88' }).waitFor();
    assert.deepEqual(await page.locator('#rechargeTiers .recharge-tier').allTextContents(), ['¥202000 积分', '¥888800 积分']);
    assert.equal(await page.getAttribute('#rechargeCustomAmount', 'placeholder'), '自定义金额（元，最低 20）');

    // Below the platform's minimum: nothing is sent.
    const start = received.length;
    await page.fill('#rechargeCustomAmount', '19.99');
    await page.click('#rechargeCreateButton');
    assert.equal(await text(page, 'rechargeMessage'), '请选择充值档位或输入自定义金额（最低 20 元）');
    assert.deepEqual(since(start, 'POST /api/v1/payments'), []);

    await page.click('#rechargeTiers .recharge-tier[data-cents="8800"]');
    await page.fill('#rechargeCustomAmount', '25.5');
    await page.click('#rechargeCreateButton');
    await page.locator('#rechargeQrBox svg').waitFor();
    const created = since(start, 'POST /api/v1/payments');
    assert.equal(created.length, 1);
    assert.equal(created[0].body, '{"amount_cents":2550}');
    assert.equal(created[0].authorization, `Bearer ${TOKEN}`);
    assert.equal(await text(page, 'rechargeQrDesc'), '¥25.50 → 2550 积分');
    assert.equal(await text(page, 'rechargeQrStatus'), '请用微信扫码支付');

    // What the page shows, as pixels, decodes to the order's code address.
    const shot = path.join(root, 'qr.png');
    await page.locator('#rechargeQrBox').screenshot({ path: shot });
    const scan = spawnSync('zbarimg', ['--raw', '-q', shot], { encoding: 'utf8' });
    assert.equal(scan.status, 0, `zbarimg: ${scan.stderr}`);
    assert.equal(scan.stdout, `${CODE_URL}\n`);

    // The platform reports it paid; the poll sees it, then the account is read again.
    await page.locator('#rechargeQrBox svg').waitFor();
    const beforePaid = received.length;
    order.paid = true;
    order.balance = 22550;
    await page.locator('#rechargeQrStatus', { hasText: '支付成功，积分已到账' }).waitFor();
    assert.equal(await text(page, 'rechargeMessage'), '充值成功：+2550 积分');
    await page.locator('#rechargeQrPanel').waitFor({ state: 'hidden' });
    await page.locator('#platformBalance', { hasText: '22.6K' }).waitFor();
    const queried = received.slice(start).filter((r) => r.route.startsWith('GET /api/v1/payments/'));
    assert.ok(queried.length >= 1);
    for (const q of queried) {
      assert.equal(q.route, 'GET /api/v1/payments/TP%202026%2F12%3F16');
      assert.equal(q.authorization, `Bearer ${TOKEN}`);
    }
    assert.ok(since(beforePaid, 'GET /api/v1/users/me').length >= 1, 'the account is read again');
    assert.deepEqual(page.errors, []);
  } finally {
    await page.done();
  }
});

it('the top-up panel shows the platform\'s refusals, and an order answered after closing is dropped', { skip }, async () => {
  const page = await openPage(origin, null, { bridge: false });
  try {
    await page.addInitScript(BACKEND_BRIDGE);
    await page.reload();
    await page.locator('html[data-shell=ready]').waitFor({ state: 'attached' });
    await page.click('[data-view=setup]');
    // Logged in by the test before, or not yet: the card's first status read tells.
    await page.waitForFunction(() => document.getElementById('platformAuthMessage')?.textContent,
      null);
    if (!(await page.locator('#platformConnectPanel').isVisible())) {
      await page.fill('#platformLoginEmail', 'ann@example.com');
      await page.fill('#platformLoginPassword', 'secret pw');
      await page.click('#platformLoginButton');
    }
    await page.locator('#platformConnectPanel').waitFor();
    const card = await text(page, 'platformAuthMessage');

    await page.click('#sidebarAccount');
    await page.click('#platformRechargeButton');
    await page.locator('#rechargeTiers .recharge-tier', { hasText: '¥88' }).waitFor();
    await page.fill('#rechargeCustomAmount', '30');
    const message = page.locator('#rechargeMessage.error');
    for (const [status, body, shown] of [[400, '{"error":"单笔充值不能超过 ¥10000"}', '单笔充值不能超过 ¥10000'],
      [401, '', '平台会话已过期，请重新登录'], [500, '<html>down</html>', '平台服务返回 HTTP 500']]) {
      refusals.set('POST /api/v1/payments', [status, body]);
      await page.click('#rechargeCreateButton');
      await message.filter({ hasText: shown }).waitFor();
      assert.equal(await text(page, 'rechargeMessage'), shown);
      assert.equal(await page.locator('#rechargeQrPanel').isVisible(), false);
    }
    // The setup card's line is the card's own: the panel wrote nothing there.
    assert.equal(await text(page, 'platformAuthMessage'), card);

    // An order still being created when the panel closes never shows and is never polled.
    let release;
    const held = new Promise((resolve) => { release = resolve; });
    refusals.set('POST /api/v1/payments', () => held);
    const start = received.length;
    await page.click('#rechargeCreateButton');
    await page.waitForFunction(() => document.getElementById('rechargeCreateButton').disabled, null);
    await page.click('#platformRechargeButton');
    assert.equal(await page.locator('#platformRechargePanel').isVisible(), false);
    release([200, JSON.stringify({ out_trade_no: 'LATE-1', code_url: 'weixin://wxpay/late', amount_cents: 3000,
      credits: 3000, status: 'pending', paid_at: null })]);
    await page.waitForFunction(() => !document.getElementById('rechargeCreateButton').disabled, null);
    refusals.delete('POST /api/v1/payments');
    await page.click('#platformRechargeButton');
    assert.equal(await page.locator('#rechargeQrPanel').isVisible(), false);
    assert.equal(await text(page, 'rechargeMessage'), '');

    // A later order polls; by its first query the dropped one would have been asked about too.
    order.paid = false;
    await page.click('#rechargeCreateButton');
    await page.locator('#rechargeQrBox svg').waitFor();
    await until(() => received.slice(start).some((r) => r.route.startsWith('GET /api/v1/payments/TP')), 60000);
    assert.ok(received.slice(start).some((r) => r.route.startsWith('GET /api/v1/payments/TP')), 'the new order is polled');
    assert.deepEqual(received.slice(start).filter((r) => r.route.includes('LATE')), []);
    assert.deepEqual(page.errors, []);
  } finally {
    refusals.clear();
    await page.done();
  }
});
