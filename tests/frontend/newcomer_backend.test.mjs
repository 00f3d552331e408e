// A newcomer on Linux with the real backend, in a HOME without an app bundle: no Codex CLI at first
// (another program named codex comes first on PATH), the CLI installed while the window is open, a
// setup against a loopback service this test answers for, `codex exec` through it (its sessions in
// the account view), a disconnect, the restore and the repair of broken settings. Every step is read
// from the page as the user sees it.
import { it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { sourceDir, startBridgeHost, closeBrowser, openPage, text, visible, WAIT_MS, BACKEND_BRIDGE } from './harness.mjs';

const hostPath = process.env.TESSALY_BRIDGE_HOST;
const realCli = path.join(sourceDir, 'tests', 'node', 'node_modules', '.bin', 'codex');
const skip = !hostPath || !fs.existsSync(hostPath) ? 'TESSALY_BRIDGE_HOST names no built frontend-bridge-host'
  : !fs.existsSync(realCli) ? 'the Codex CLI is not installed in tests/node' : false;

const KEY = 'sk-newcomer-key';
const MODEL = 'gpt-newcomer';
const REPLY = 'hello from the newcomer service';

let root;
let home;
let env;
let shadow;
let host;
let service;
let serviceBase;
const seen = [];

// The model list, and a Responses stream that both the setup's test request and Codex accept.
function answer(request, body, response) {
  if (request.method === 'GET' && request.url === '/v1/models') {
    response.writeHead(200, { 'content-type': 'application/json' });
    response.end(JSON.stringify({ object: 'list', data: [{ id: MODEL, object: 'model' }] }));
    return;
  }
  if (request.method === 'POST' && request.url === '/v1/responses') {
    let model = '';
    try { model = JSON.parse(body).model ?? ''; } catch { /* answered the same */ }
    const message = { type: 'message', role: 'assistant', id: 'msg_1', content: [{ type: 'output_text', text: REPLY }] };
    const usage = { input_tokens: 1, input_tokens_details: null, output_tokens: 1, output_tokens_details: null, total_tokens: 2 };
    const event = (type, data) => `event: ${type}\ndata: ${JSON.stringify({ type, ...data })}\n\n`;
    response.writeHead(200, { 'content-type': 'text/event-stream', 'x-request-id': 'req_newcomer' });
    response.end(event('response.created', { response: { id: 'resp_1', object: 'response', status: 'in_progress' } }) +
      event('response.output_item.done', { item: message }) +
      event('response.completed', { response: { id: 'resp_1', object: 'response', status: 'completed', model, output: [message], usage } }));
    return;
  }
  response.writeHead(404, { 'content-type': 'application/json' });
  response.end(JSON.stringify({ error: 'not found' }));
}

function startService() {
  const server = http.createServer((request, response) => {
    let body = '';
    request.on('data', (chunk) => { body += chunk; });
    request.on('end', () => {
      seen.push({ method: request.method, url: request.url, authorization: request.headers.authorization ?? null,
        originator: request.headers.originator ?? null });
      answer(request, body, response);
    });
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server)));
}

// The installed CLI run by its path (the other tool answers to `codex` in this PATH); every address
// but loopback goes to a dead proxy.
function codexExec() {
  const runEnv = { ...env, NO_PROXY: '127.0.0.1,localhost', no_proxy: '127.0.0.1,localhost' };
  for (const name of ['HTTPS_PROXY', 'HTTP_PROXY', 'ALL_PROXY', 'https_proxy', 'http_proxy', 'all_proxy']) runEnv[name] = 'http://127.0.0.1:9';
  fs.mkdirSync(path.join(home, 'work'), { recursive: true });
  return new Promise((resolve) => {
    const child = spawn(path.join(home, '.npm-global', 'bin', 'codex'), ['exec', '--skip-git-repo-check', 'say hi'], {
      env: runEnv, cwd: path.join(home, 'work'),
      stdio: ['ignore', 'pipe', 'pipe'] });
    let out = '';
    let err = '';
    child.stdout.on('data', (d) => { out += d; });
    child.stderr.on('data', (d) => { err += d; });
    const timer = setTimeout(() => child.kill('SIGKILL'), WAIT_MS);
    child.on('close', (code) => { clearTimeout(timer); resolve({ code, out, err }); });
  });
}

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
  root = fs.mkdtempSync(path.join(os.tmpdir(), 'tessaly-newcomer-'));
  home = path.join(root, 'home');
  shadow = path.join(root, 'other-tool');
  fs.mkdirSync(home, { recursive: true });
  fs.mkdirSync(shadow, { recursive: true });
  // Another program of that name, earlier on PATH than where the user's install puts the CLI.
  fs.writeFileSync(path.join(shadow, 'codex'), '#!/bin/sh\necho "codex: a tool that is not the Codex CLI"\n', { mode: 0o755 });
  env = { ...process.env, HOME: home, PATH: `${shadow}:${home}/.npm-global/bin:/usr/bin:/bin`, LANG: 'C.UTF-8',
    XDG_RUNTIME_DIR: path.join(root, 'run') };
  for (const name of ['USERPROFILE', 'CODEX_HOME', 'XDG_CONFIG_HOME', 'XDG_DATA_HOME', 'ALL_PROXY', 'all_proxy', 'HTTPS_PROXY',
    'https_proxy', 'HTTP_PROXY', 'http_proxy', 'TESSALY_PLATFORM_API_BASE']) delete env[name];
  service = await startService();
  serviceBase = `http://127.0.0.1:${service.address().port}/v1`;
  host = await startBridgeHost(hostPath, env);
});

after(async () => {
  await closeBrowser();
  if (service) await new Promise((done) => { service.closeAllConnections(); service.close(done); });
  if (host) await host.stop();
  if (root) fs.rmSync(root, { recursive: true, force: true });
});

it('walks from no Codex to a working CLI, a disconnect and the restore', { skip }, async () => {
  const page = await openPage(host.origin, null, { bridge: false, viewport: { width: 820, height: 640 } });
  try {
    await page.addInitScript(BACKEND_BRIDGE);
    await page.reload();
    const readAgain = async () => {
      await page.click('[data-view=diagnostics]');
      await page.click('#runDiagnosticsButton');
      await page.click('[data-view=overview]');
    };

    // No CLI: the overview says what was found, where it looked and how to install, all on screen.
    await page.locator('#appInstallGuide').waitFor();
    assert.equal(await text(page, 'appStatusTitle'), '未检测到 Codex');
    const detail = await text(page, 'appStatusDetail');
    assert.ok(detail.includes(`${shadow}/codex`) && detail.includes('因此未采用') && detail.includes('~/.npm-global/bin'), detail);
    assert.equal(await text(page, 'appInstallCommand'), 'npm install -g @openai/codex');

    // The user installs the CLI while the window is open: the next status read finds it behind the other tool.
    fs.mkdirSync(path.join(home, '.npm-global', 'bin'), { recursive: true });
    fs.symlinkSync(realCli, path.join(home, '.npm-global', 'bin', 'codex'));
    await readAgain();
    await page.locator('#appStatusTitle', { hasText: 'Codex 已安装' }).waitFor();
    assert.match(await text(page, 'appStatusDetail'), new RegExp(`^OpenAI Codex CLI · \\S+ · ${home}/\\.npm-global/bin/codex$`));
    assert.equal(await visible(page, 'appInstallGuide'), false);

    // Setup.
    await page.click('#guideCustomButton');
    await page.fill('#gatewayInput', serviceBase);
    await page.fill('#keyInput', KEY);
    await page.click('#testRouterButton');
    await page.locator('#connectionResult.success').waitFor();
    await page.click('#applyButton');
    await page.locator('#resultPanel').waitFor();
    assert.equal(await text(page, 'resultTitle'), '设置完成', await text(page, 'resultText'));
    assert.equal(await text(page, 'resultText'), '设置已保存并通过验证。在终端运行 codex，新的模型服务就会生效。');
    assert.equal(await visible(page, 'launchButton'), false);

    // The CLI answers through the service, with the key handed over by the token helper.
    const run = await codexExec();
    assert.equal(run.code, 0, run.err);
    assert.ok(run.out.includes(REPLY), `${run.out}\n${run.err}`);
    const codexRequests = seen.filter((r) => r.url === '/v1/responses' && r.originator);
    assert.ok(codexRequests.length >= 1, JSON.stringify(seen));
    assert.ok(codexRequests.every((r) => r.authorization === `Bearer ${KEY}`), JSON.stringify(codexRequests));

    // The run left session files but no thread index: the account view counts them and says why
    // it lists none.
    assert.equal(fs.existsSync(path.join(home, '.codex', 'session_index.jsonl')), false);
    await page.evaluate(() => document.getElementById('accountNavToggle').click());
    await page.locator('.nav-item[data-view="account"]').click();
    await page.locator('#localDataBadge', { hasText: '个会话' }).waitFor();
    const sessions = Number((await text(page, 'localSessionCount')).replace(' 个', ''));
    assert.ok(sessions >= 1, await text(page, 'localSessionCount'));
    assert.equal(await visible(page, 'recentThreadEmpty'), true);
    assert.equal(await text(page, 'recentThreadEmpty'), `本机有 ${sessions} 个会话文件，但 Codex 的会话索引 session_index.jsonl 中没有会话，因此这里不列出：codex exec 的运行不写入该索引，助手也不读取会话内容。`);

    // Disconnect: no earlier success is left on the setup view, and the restore is offered.
    await page.click('[data-view=overview]');
    await confirmAction(page, '#disconnectRouterButton');
    await page.locator('#actionToast', { hasText: 'Codex CLI 在下次运行时生效' }).waitFor();
    await page.locator('#overviewGuide').waitFor();
    await page.locator('#restoreConfigButton').waitFor();
    // The saved service is listed, but not as settings in effect.
    assert.equal(await text(page, 'currentConfigTitle'), '已保存的设置（未生效）');
    assert.equal(await visible(page, 'currentConfigScope'), false);
    await page.click('[data-view=setup]');
    await page.locator('#setupFormPanel').waitFor();
    assert.equal(await visible(page, 'resultPanel'), false, 'no "设置完成" of the earlier state');

    // Restore: the settings are back.
    await page.click('[data-view=overview]');
    await confirmAction(page, '#restoreConfigButton');
    await page.locator('#actionToast', { hasText: 'Codex CLI 在下次运行时生效' }).waitFor();
    await page.locator('#currentGateway', { hasText: serviceBase }).waitFor();
    assert.equal(await text(page, 'currentModel'), MODEL);
    await page.locator('#currentConfigTitle', { hasText: '当前设置' }).waitFor();

    // The program's state and its snapshots removed behind its back while config.toml still names the
    // managed provider: the overview says the settings are broken, not missing.
    const runtime = path.join(home, 'Library', 'Application Support', 'Tessaly', 'runtime');
    fs.rmSync(path.join(runtime, 'config.json'));
    fs.rmSync(path.join(runtime, 'snapshots'), { recursive: true, force: true });
    await readAgain();
    await page.locator('#readinessTitle', { hasText: 'Codex 设置已失效' }).waitFor();
    assert.equal(await visible(page, 'overviewGuide'), false);
    assert.equal(await text(page, 'overviewAction'), '修复 Codex 设置');
    assert.equal(await text(page, 'configStatusTitle'), '设置已失效');
    const artifacts = process.env.TESSALY_ARTIFACTS_DIR;
    if (artifacts) {
      fs.mkdirSync(artifacts, { recursive: true });
      await page.screenshot({ path: path.join(artifacts, 'overview-broken-settings.png') });
    }

    // The help view lists them as broken under their repair; the repair's result names the CLI and,
    // with no record of what the user had before, every setting that went.
    await page.click('#overviewAction');
    await page.locator('#repairActionLabel', { hasText: '移除失效的助手设置' }).waitFor();
    assert.match(await text(page, 'diagConfig'), /^失效/);
    await confirmAction(page, '#repairActionButton');
    await page.locator('#repairResult', { hasText: 'Codex CLI 在下次运行时生效' }).waitFor();
    const repaired = await text(page, 'repairResult');
    assert.ok(!repaired.includes('重新打开 Codex'), repaired);
    assert.ok(repaired.endsWith('；未找到设置前的 model、model_provider、model_reasoning_effort 与 model_catalog_json 记录，这四项已一并移除，如需原有设置请在 config.toml 中重新填写'), repaired);
    // Now merely not set up: nothing to repair, set up first.
    await page.locator('#repairDetail', { hasText: '请先到“模型接入”完成设置' }).waitFor();
    assert.equal(await visible(page, 'repairErrorCode'), false);
    await page.click('[data-view=overview]');
    await page.locator('#overviewGuide').waitFor();
    assert.deepEqual(page.errors, []);
  } finally {
    await page.done();
  }
});
