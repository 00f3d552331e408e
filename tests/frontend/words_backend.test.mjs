// What the window says with the real backend for a Linux user with only the Codex CLI, in a HOME
// whose download folder is the Chinese desktop's ~/下载 and whose platform cannot be reached: the
// help view's rows before any setup and with a provider of the user's own, the note before the form
// for providers written as an inline table, a file Codex refuses, the bundle's folder and a login.
import { it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { sourceDir, startBridgeHost, closeBrowser, openPage, text, BACKEND_BRIDGE } from './harness.mjs';

const hostPath = process.env.TESSALY_BRIDGE_HOST;
const cliDir = path.join(sourceDir, 'tests', 'node', 'node_modules', '.bin');
const skip = !hostPath || !fs.existsSync(hostPath) ? 'TESSALY_BRIDGE_HOST names no built frontend-bridge-host'
  : !fs.existsSync(path.join(cliDir, 'codex')) ? 'the Codex CLI is not installed in tests/node' : false;

let root;
let home;
let host;

// A loopback port that nothing listens on.
async function closedPort() {
  const server = net.createServer();
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const { port } = server.address();
  await new Promise((resolve) => server.close(resolve));
  return port;
}

const configPath = () => path.join(home, '.codex', 'config.toml');

// config.toml as the user writes it (a new file, as an editor saves it), or none.
function writeConfig(content) {
  fs.mkdirSync(path.dirname(configPath()), { recursive: true });
  fs.rmSync(configPath(), { force: true });
  if (content === null) return;
  fs.writeFileSync(`${configPath()}.new`, content);
  fs.renameSync(`${configPath()}.new`, configPath());
}

before(async () => {
  if (skip) return;
  root = fs.mkdtempSync(path.join(os.tmpdir(), 'tessaly-words-'));
  home = path.join(root, 'home');
  // The desktop names its download folder in user-dirs.dirs; ~/Downloads does not exist.
  fs.mkdirSync(path.join(home, '.config'), { recursive: true });
  fs.mkdirSync(path.join(home, '下载'));
  fs.writeFileSync(path.join(home, '.config', 'user-dirs.dirs'), 'XDG_DOWNLOAD_DIR="$HOME/下载"\n');
  const env = { PATH: `${cliDir}:/usr/bin:/bin`, HOME: home, LANG: 'C.UTF-8', XDG_RUNTIME_DIR: path.join(root, 'run'),
    TESSALY_PLATFORM_API_BASE: `http://127.0.0.1:${await closedPort()}` };
  host = await startBridgeHost(hostPath, env);
});

after(async () => {
  await closeBrowser();
  if (host) await host.stop();
  if (root) fs.rmSync(root, { recursive: true, force: true });
});

// A page that has read the status of the files as they are now.
async function withPage(body) {
  const page = await openPage(host.origin, null, { bridge: false });
  try {
    await page.addInitScript(BACKEND_BRIDGE);
    await page.reload();
    await page.locator('html[data-shell=ready]').waitFor({ state: 'attached' });
    await page.waitForFunction(() => document.getElementById('overviewAction')?.textContent);
    await body(page);
    assert.deepEqual(page.errors, []);
  } finally {
    await page.done();
  }
}

async function helpRows(page) {
  await page.click('[data-view=diagnostics]');
  await page.waitForFunction(() => document.getElementById('diagRouter').textContent !== '检查中');
  return { config: await text(page, 'diagConfig'), router: await text(page, 'diagRouter') };
}

it('before any setup nothing is "异常", and the bundle goes to the folder the desktop names', { skip }, async () => {
  writeConfig(null);
  await withPage(async (page) => {
    assert.deepEqual(await helpRows(page), { config: '未设置', router: '未设置 · 尚未设置模型服务' });
    await page.click('#diagnosticExportButton');
    const toast = page.locator('#actionToast.visible', { hasText: '诊断包' });
    await toast.waitFor();
    const folder = path.join(home, '下载');
    assert.ok((await toast.textContent()).startsWith(`诊断包已保存到 \u2068${folder}\u2069 · TY-`), await toast.textContent());
    assert.equal(fs.readdirSync(folder).filter((name) => name.endsWith('.zip')).length, 1);
    assert.equal(fs.existsSync(path.join(home, 'Downloads')), false);
  });
});

it("names the user's own provider, and says before the form that inline providers must become tables", { skip }, async () => {
  const tables = 'model_provider = "mine"\n\n[model_providers.mine]\nname = "Mine"\nbase_url = "http://127.0.0.1:9/v1"\n';
  const inline = 'model_provider = "mine"\nmodel_providers = { mine = { name = "Mine", base_url = "http://127.0.0.1:9/v1" } }\n';
  for (const [content, note] of [[tables, false], [inline, true]]) {
    writeConfig(content);
    await withPage(async (page) => {
      assert.deepEqual(await helpRows(page), { config: '使用你自己的模型服务 · mine', router: '使用你自己的模型服务 · mine' });
      await page.click('[data-view=setup]');
      await page.locator('#routerForm').waitFor();
      assert.equal(await page.locator('#setupConfigNotice').isVisible(), note, content);
      if (note) {
        const said = await text(page, 'setupConfigNoticeText');
        assert.match(said, /^开始设置前请先处理：config\.toml 顶层的 model_providers 是内联表/);
        assert.match(said, /\[model_providers\.<名称>\] 表/);
      }
    });
  }
});

it('a file Codex refuses: the overview says what its button shows, the help row says it once', { skip }, async () => {
  writeConfig('[model_providers.openai]\nname = "Mine"\nbase_url = "http://127.0.0.1:9/v1"\n');
  await withPage(async (page) => {
    await page.locator('#overviewAction', { hasText: '查看修改方法' }).waitFor();
    await page.click('#overviewAction');
    await page.locator('#repairState', { hasText: '需人工处理' }).waitFor();
    assert.equal(await page.locator('#repairActionButton').isVisible(), false, 'nothing to press: the plan says how');
    const { config } = await helpRows(page);
    assert.match(config, /^Codex 无法加载 · /);
    assert.equal(config.split('无法加载 config.toml').length, 1, config);
  });
});

it('a platform that cannot be reached: a login says so in Chinese, with the client\'s words as detail', { skip }, async () => {
  writeConfig(null);
  await withPage(async (page) => {
    await page.click('[data-view=setup]');
    await page.locator('#platformLoginForm').waitFor();
    await page.fill('#platformLoginEmail', 'ann@example.com');
    await page.fill('#platformLoginPassword', 'secret pw');
    await page.click('#platformLoginButton');
    const line = page.locator('#platformAuthMessage.error');
    await line.filter({ hasText: '无法连接平台服务：' }).waitFor();
    const said = await line.textContent();
    assert.match(said, /^无法连接平台服务：助手连不上平台.*这次没有登录。/);
    assert.match(said, /详情：无法连接平台服务: .+/);
    assert.doesNotMatch(said, /操作未完成|访问密钥|设置没有改动/);
  });
});
