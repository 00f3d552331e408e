// The setup form against the real backend, with a key saved for the bridge host's service and a
// second loopback service whose answers this test writes: an endpoint address pasted whole, a new
// address tested without a key (the saved key stays with its own address, and the page says that
// none was sent), and a failure whose masked technical detail shows under the message.
import { it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { standInHome, startBridgeHost, closeBrowser, openPage, text, BACKEND_BRIDGE } from './harness.mjs';

const hostPath = process.env.TESSALY_BRIDGE_HOST;
const skip = hostPath && fs.existsSync(hostPath) ? false : 'TESSALY_BRIDGE_HOST names no built frontend-bridge-host';

const SAVED_KEY = 'sk-saved-for-the-first-service';
const NEW_KEY = 'sk-typed-for-the-second-service';

let root;
let host;
let service;
let serviceOrigin;
// What the second service answers next to a GET /v1/models, by whether a key came; every request kept.
let answer = () => ({ status: 404, body: { error: 'not set' } });
const seen = [];

function startService() {
  const server = http.createServer((request, response) => {
    request.resume();
    request.on('end', () => {
      seen.push({ method: request.method, url: request.url, authorization: request.headers.authorization ?? null });
      const { status, body } = request.method === 'GET' && request.url === '/v1/models'
        ? answer(request.headers.authorization ?? null)
        : { status: 404, body: { error: 'not found' } };
      response.writeHead(status, { 'content-type': 'application/json' });
      response.end(JSON.stringify(body));
    });
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server)));
}

async function invoke(name, args) {
  const reply = await (await fetch(`${host.origin}/__bridge/invoke`, { method: 'POST', body: JSON.stringify({ name, args }) })).json();
  assert.ok(reply.ok, JSON.stringify(reply.error));
  return reply.value;
}

before(async () => {
  if (skip) return;
  root = fs.mkdtempSync(path.join(os.tmpdir(), 'tessaly-setup-backend-'));
  const { env } = standInHome(root);
  host = await startBridgeHost(hostPath, env);
  service = await startService();
  serviceOrigin = `http://127.0.0.1:${service.address().port}`;
  // A setup with a key for the host's own service: the key the form keeps for that address.
  const finished = await invoke('start_setup', { options: { gateway: host.serviceBase, model: 'gpt-test', key: SAVED_KEY } });
  assert.equal(finished.success, true, JSON.stringify(finished.error));
});

after(async () => {
  await closeBrowser();
  if (service) await new Promise((done) => { service.closeAllConnections(); service.close(done); });
  if (host) await host.stop();
  if (root) fs.rmSync(root, { recursive: true, force: true });
});

it('a pasted endpoint, a new address without a key, and the detail of a failure', { skip }, async () => {
  const page = await openPage(host.origin, null, { bridge: false });
  try {
    await page.addInitScript(BACKEND_BRIDGE);
    await page.reload();
    await page.click('[data-view=setup]');
    await page.locator('#connectionResult.success').waitFor();
    assert.equal(await page.inputValue('#gatewayInput'), host.serviceBase);
    assert.equal(await page.getAttribute('#keyInput', 'placeholder'), '已保存（仅本用户可读）；留空保持不变');

    // The endpoint of the second service's model list, pasted whole, and no key.
    answer = (authorization) => (authorization
      ? { status: 500, body: { error: { message: 'upstream exploded', code: 'internal' } } }
      : { status: 401, body: { error: { message: 'missing bearer' } } });
    await page.fill('#gatewayInput', `${serviceOrigin}/v1/models/`);
    assert.equal(await page.getAttribute('#keyInput', 'placeholder'), '已保存的密钥只用于原地址，新地址请输入访问密钥');
    await page.click('#testRouterButton');
    await page.locator('#connectionResult.error').waitFor();
    assert.equal(await text(page, 'connectionResultText'),
      '未发送访问密钥：服务拒绝了不带密钥的请求。已保存的密钥只用于原来的服务地址，请填写这个地址的访问密钥。');
    assert.equal(await text(page, 'connectionResultDetail'),
      '未发送访问密钥（已保存的密钥只用于原来的服务地址，不会发给新地址）：GET /models 鉴权失败（HTTP 401），请检查 Access Key：missing bearer');
    assert.deepEqual(seen, [{ method: 'GET', url: '/v1/models', authorization: null }], 'the endpoint was not completed again');

    // With a key the service fails otherwise: the cause is on screen, the key is not.
    await page.fill('#keyInput', NEW_KEY);
    await page.click('#testRouterButton');
    await page.locator('#connectionResultDetail', { hasText: 'HTTP 500' }).waitFor();
    // A server error is titled as one, not as an interface that does not fit.
    assert.equal(await text(page, 'connectionResultText'),
      '模型服务内部出错：服务收到了请求，但返回了服务器错误（HTTP 5xx）。请稍后重试；问题持续时请联系服务管理员。');
    assert.equal(await text(page, 'connectionResultDetail'), 'GET /models 返回 HTTP 500：upstream exploded（internal）');
    assert.equal(seen.at(-1).authorization, `Bearer ${NEW_KEY}`);

    // Answered: the form shows the service's address, not the endpoint.
    answer = () => ({ status: 200, body: { object: 'list', data: [{ id: 'gpt-second', object: 'model' }] } });
    await page.click('#testRouterButton');
    await page.locator('#connectionResult.success').waitFor();
    assert.equal(await page.inputValue('#gatewayInput'), `${serviceOrigin}/v1`);
    assert.equal(await page.locator('#connectionResultDetail').isVisible(), false);
    assert.ok(seen.every((r) => r.url === '/v1/models' || r.url === '/api/v1/models/pricing'), JSON.stringify(seen));
    assert.ok(seen.every((r) => r.authorization !== `Bearer ${SAVED_KEY}`), 'the saved key never went to the new address');
    assert.deepEqual(page.errors, []);
  } finally {
    await page.done();
  }
});
