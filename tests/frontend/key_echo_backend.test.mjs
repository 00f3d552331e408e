// The setup and help views against the real backend, with a loopback model service that refuses
// the final check of a setup with a message echoing the key: percent-encoded by Node's own encoder,
// then as the password of an address. The page shows no part of the key, and the diagnostics export
// after the second failure goes through.
import { it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { standInHome, startBridgeHost, closeBrowser, openPage, text, BACKEND_BRIDGE } from './harness.mjs';

const hostPath = process.env.TESSALY_BRIDGE_HOST;
const skip = hostPath && fs.existsSync(hostPath) ? false : 'TESSALY_BRIDGE_HOST names no built frontend-bridge-host';

const KEY = 'abc+def/ghi=jkl012345mno==';
const MODEL = 'gpt-echo';

let root;
let home;
let host;
let service;
let serviceBase;
let echo = '';

// The model service: model lists answer until config.toml names the managed provider (the setup's
// final check), then a 401 whose message carries `echo`.
function startService() {
  const server = http.createServer((request, response) => {
    let body = '';
    request.on('data', (chunk) => { body += chunk; });
    request.on('end', () => {
      if (request.method === 'GET' && request.url === '/v1/models') {
        let config = '';
        try { config = fs.readFileSync(path.join(home, '.codex', 'config.toml'), 'utf8'); } catch { /* none yet */ }
        if (config.includes('tessaly_router')) {
          response.writeHead(401, { 'content-type': 'application/json' });
          response.end(JSON.stringify({ error: { message: `Incorrect API key provided: ${echo}.`, type: 'invalid_request_error' } }));
          return;
        }
        response.writeHead(200, { 'content-type': 'application/json' });
        response.end(JSON.stringify({ object: 'list', data: [{ id: MODEL, object: 'model' }] }));
        return;
      }
      if (request.method === 'POST' && request.url === '/v1/responses') {
        const completed = { id: 'resp_echo', object: 'response', status: 'completed', model: JSON.parse(body).model, output: [] };
        response.writeHead(200, { 'content-type': 'text/event-stream' });
        response.end(`event: response.completed\ndata: ${JSON.stringify({ type: 'response.completed', response: completed })}\n\n`);
        return;
      }
      response.writeHead(404, { 'content-type': 'application/json' });
      response.end('{"error":"not found"}');
    });
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server)));
}

// Every 8 characters of the key in a row, and every 12 of the echoed form.
function traces(form) {
  const out = [];
  for (let at = 0; at + 8 <= KEY.length; at += 1) out.push(KEY.slice(at, at + 8));
  for (let at = 0; at + 12 <= form.length; at += 1) out.push(form.slice(at, at + 12));
  return out;
}

before(async () => {
  if (skip) return;
  root = fs.mkdtempSync(path.join(os.tmpdir(), 'tessaly-key-echo-'));
  let env;
  ({ home, env } = standInHome(root));
  service = await startService();
  serviceBase = `http://127.0.0.1:${service.address().port}/v1`;
  host = await startBridgeHost(hostPath, env);
});

after(async () => {
  await closeBrowser();
  if (host) await host.stop();
  if (service) await new Promise((resolve) => service.close(resolve));
  if (root) fs.rmSync(root, { recursive: true, force: true });
});

// Runs a setup from the form to its result panel.
async function runSetup(page) {
  await page.fill('#gatewayInput', serviceBase);
  await page.fill('#keyInput', KEY);
  await page.click('#testRouterButton');
  await page.locator('#connectionResult.success').waitFor();
  await page.selectOption('#modelInput', MODEL);
  await page.click('#applyButton');
  await page.locator('#resultPanel:not(.hidden)').waitFor();
  assert.equal(await text(page, 'resultTitle'), '设置未完成', await text(page, 'resultText'));
}

it('shows no part of an echoed key and exports diagnostics after an echo in an address', { skip, timeout: 600_000 }, async () => {
  const page = await openPage(host.origin, null, { bridge: false });
  try {
    await page.addInitScript(BACKEND_BRIDGE);
    await page.reload();
    await page.locator('#overviewGuide').waitFor();
    await page.click('#guideCustomButton');

    echo = encodeURIComponent(KEY);
    await runSetup(page);
    // The service's words reach the page; the key does not, in any form, shown or hidden.
    const html = await page.content();
    assert.ok(html.includes('Incorrect API key provided'), 'the refusal is shown');
    for (const trace of traces(echo)) assert.ok(!html.includes(trace), `the page holds ${trace}`);

    echo = `http://user:${KEY}@127.0.0.1/v1`;
    await page.click('#resultBackButton');
    await runSetup(page);
    for (const trace of traces(KEY)) assert.ok(!(await page.content()).includes(trace), `the page holds ${trace}`);

    await page.click('[data-view=diagnostics]');
    await page.click('#diagnosticExportButton');
    const toast = page.locator('#actionToast.visible', { hasText: '诊断包' });
    await toast.waitFor();
    const downloads = path.join(home, 'Downloads');
    assert.ok((await toast.textContent()).startsWith(`诊断包已保存到 \u2068${downloads}\u2069 · TY-`), await toast.textContent());
    const [archive] = fs.readdirSync(downloads).filter((name) => name.endsWith('.zip'));
    const entries = execFileSync('/usr/bin/unzip', ['-p', path.join(downloads, archive)], { encoding: 'utf8' });
    assert.ok(entries.includes('Incorrect API key provided'), entries);
    assert.ok(!entries.includes('user:'), entries);
    for (const trace of traces(KEY)) assert.ok(!entries.includes(trace), `the bundle holds ${trace}`);
    assert.deepEqual(page.errors, []);
  } finally {
    await page.done();
  }
});
