// The update panel against the real backend: the bridge host's update state reads an HTTPS release
// feed on loopback (a CA made by openssl for the test) with a package signed by minisign; check,
// download, the install dialog and a failed installation that leaves the program folder as it was.
import { it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import https from 'node:https';
import os from 'node:os';
import path from 'node:path';
import { startBridgeHost, closeBrowser, openPage, text, BACKEND_BRIDGE } from './harness.mjs';

const hostPath = process.env.TESSALY_BRIDGE_HOST;
const tools = ['openssl', 'minisign', 'python3'].every((tool) => {
  try {
    execFileSync('/bin/sh', ['-c', `command -v ${tool}`], { stdio: 'ignore' });
    return true;
  } catch {
    return false;
  }
});
const skip = !hostPath || !fs.existsSync(hostPath) ? 'TESSALY_BRIDGE_HOST names no built frontend-bridge-host'
  : !tools ? 'openssl, minisign or python3 is missing' : false;

let root;
let feed;
let host;
let origin;
let program;

const run = (command, cwd) => execFileSync('/bin/sh', ['-c', command], { cwd, stdio: 'ignore' });

before(async () => {
  if (skip) return;
  root = fs.mkdtempSync(path.join(os.tmpdir(), 'tessaly-updates-'));
  run('openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 1 -subj /CN=TestCA'
    + ' && openssl req -newkey rsa:2048 -nodes -keyout server.key -out server.csr -subj /CN=127.0.0.1'
    + " && printf 'subjectAltName=IP:127.0.0.1\\n' > san.ext"
    + ' && openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem -days 1 -extfile san.ext'
    + ' && minisign -G -W -f -p key.pub -s key.sec', root);
  // A package whose tessaly is no program: it verifies, but the installation refuses it (before it
  // looks at the modules, which are plain text here).
  fs.writeFileSync(path.join(root, 'not-elf'), '#!/bin/sh\nexit 2\n');
  fs.writeFileSync(path.join(root, 'module'), 'a module');
  run('python3 -c "import zipfile; z = zipfile.ZipFile(\'pkg.zip\', \'w\'); z.write(\'not-elf\', \'tessaly\');'
    + ' z.write(\'module\', \'tessaly-app.so\'); z.write(\'module\', \'tessaly-window.so\'); z.close()"', root);
  run("minisign -S -s key.sec -m pkg.zip -x pkg.zip.minisig -t 'version:99.0.0'", root);

  feed = https.createServer({ key: fs.readFileSync(path.join(root, 'server.key')), cert: fs.readFileSync(path.join(root, 'server.pem')) },
    (req, res) => {
      if (req.url === '/latest.json') {
        const port = feed.address().port;
        res.writeHead(200, { 'content-type': 'application/json' });
        res.end(JSON.stringify({
          version: '99.0.0', notes: '<b>新版本</b> 说明', pub_date: '2026-12-01T10:00:00Z',
          platforms: { 'linux-x86_64': { url: `https://127.0.0.1:${port}/pkg.zip`,
            signature: fs.readFileSync(path.join(root, 'pkg.zip.minisig')).toString('base64') } },
        }));
        return;
      }
      if (req.url === '/pkg.zip') {
        res.writeHead(200, { 'content-type': 'application/zip' });
        res.end(fs.readFileSync(path.join(root, 'pkg.zip')));
        return;
      }
      res.writeHead(404).end();
    });
  await new Promise((resolve) => feed.listen(0, '127.0.0.1', resolve));

  program = path.join(root, 'program');
  fs.mkdirSync(program);
  fs.writeFileSync(path.join(program, 'tessaly'), 'the installed program');
  const home = path.join(root, 'home');
  fs.mkdirSync(home);
  const env = { PATH: process.env.PATH, HOME: home, LANG: 'C.UTF-8', XDG_DATA_HOME: path.join(home, 'data'),
    TESSALY_TEST_UPDATE_ENDPOINT: `https://127.0.0.1:${feed.address().port}/latest.json`,
    TESSALY_TEST_UPDATE_PUBKEY: fs.readFileSync(path.join(root, 'key.pub')).toString('base64'),
    TESSALY_TEST_UPDATE_CHANNEL: 'internal-test',
    TESSALY_TEST_UPDATE_CA_FILE: path.join(root, 'ca.pem'),
    TESSALY_TEST_UPDATE_PROGRAM_DIR: program };
  host = await startBridgeHost(hostPath, env);
  ({ origin } = host);
});

after(async () => {
  await closeBrowser();
  if (host) await host.stop();
  if (feed) await new Promise((resolve) => { feed.closeAllConnections(); feed.close(resolve); });
  if (root) fs.rmSync(root, { recursive: true, force: true });
});

it('checks, downloads and fails to install a package that is no program', { skip }, async () => {
  const page = await openPage(origin, null, { bridge: false });
  try {
    await page.addInitScript(BACKEND_BRIDGE);
    await page.reload();
    await page.locator('html[data-shell=ready]').waitFor({ state: 'attached' });
    await page.click('.nav-item[data-view=diagnostics]');
    await page.locator('#checkAssistantUpdateButton:not([disabled])').waitFor();
    assert.equal(await text(page, 'assistantUpdateState'), '未检查');

    await page.click('#checkAssistantUpdateButton');
    await page.locator('#assistantUpdateState', { hasText: '有新版本' }).waitFor();
    assert.equal(await text(page, 'assistantUpdateDetail'), '可更新到 99.0.0，下载后会验证更新签名。');
    assert.equal(await text(page, 'assistantUpdateNotes'), '<b>新版本</b> 说明');

    await page.click('#downloadAssistantUpdateButton');
    await page.locator('#assistantUpdateState', { hasText: '已验证' }).waitFor();
    const size = fs.statSync(path.join(root, 'pkg.zip')).size;
    assert.equal(await text(page, 'assistantUpdatePercent'), '100%');
    assert.equal(await text(page, 'assistantUpdateProgressText'), `已验证 ${size} B`);

    await page.click('#installAssistantUpdateButton');
    await page.locator('#confirmTitle', { hasText: '安装 Tessaly 99.0.0？' }).waitFor();
    await page.click('#confirmAcceptButton');
    // The toast says it in the copy's words. The panel shows the failure in those words or, when
    // the backend's failed status arrives after the answer, in the code's message.
    await page.locator('#actionToast.error', { hasText: '助手更新安装失败：当前可运行版本未确认被替换' }).waitFor();
    const message = '当前可运行版本未确认被替换，请重新打开助手并检查更新状态。';
    await page.waitForFunction((texts) => document.querySelector('#assistantUpdateState').textContent === '未完成'
      && texts.includes(document.querySelector('#assistantUpdateDetail').textContent),
    [`助手更新安装失败：${message}`, message]);
    const backend = await page.evaluate(() => window.__TESSALY__.core.invoke('get_assistant_update_status'));
    assert.equal(backend.phase, 'failed');
    assert.equal(backend.blockerMessage, message);
    assert.equal(backend.canInstall, true);
    assert.equal(await page.locator('#installAssistantUpdateButton').isDisabled(), false);
    // The program folder is as it was, and the receipt says what happened.
    assert.deepEqual(fs.readdirSync(program), ['tessaly']);
    assert.equal(fs.readFileSync(path.join(program, 'tessaly'), 'utf8'), 'the installed program');
    const receipt = JSON.parse(fs.readFileSync(path.join(root, 'home', 'data', 'cn.velmora.tessaly', 'updates', 'update-state.json'), 'utf8'));
    assert.equal(receipt.status, 'install_failed');
    assert.equal(receipt.toVersion, '99.0.0');
    // The cause is the failure's technical detail.
    const again = await page.evaluate(() => window.__TESSALY__.core.invoke('install_assistant_update')
      .then(() => null, (error) => error));
    assert.equal(again.code, 'UPDATE_INSTALL_FAILED');
    assert.equal(again.technical.detail, 'the update package entry tessaly is not an x86-64 ELF program');
    assert.deepEqual(page.errors, []);
  } finally {
    await page.done();
  }
});

it('shows a check that cannot reach the feed in Chinese, also after a reload', { skip }, async () => {
  const home = path.join(root, 'home-offline');
  fs.mkdirSync(home);
  // Nothing listens on port 1: the connection is refused.
  const offline = await startBridgeHost(hostPath, { PATH: process.env.PATH, HOME: home, LANG: 'C.UTF-8',
    XDG_DATA_HOME: path.join(home, 'data'),
    TESSALY_TEST_UPDATE_ENDPOINT: 'https://127.0.0.1:1/latest.json',
    TESSALY_TEST_UPDATE_PUBKEY: fs.readFileSync(path.join(root, 'key.pub')).toString('base64'),
    TESSALY_TEST_UPDATE_CHANNEL: 'internal-test',
    TESSALY_TEST_UPDATE_CA_FILE: path.join(root, 'ca.pem'),
    TESSALY_TEST_UPDATE_PROGRAM_DIR: program });
  const page = await openPage(offline.origin, null, { bridge: false });
  const message = '更新服务暂时不可用，请检查网络、代理或稍后重试。';
  const failedWith = (texts) => page.waitForFunction((shown) => document.querySelector('#assistantUpdateState').textContent === '未完成'
    && shown.includes(document.querySelector('#assistantUpdateDetail').textContent), texts);
  try {
    await page.addInitScript(BACKEND_BRIDGE);
    await page.reload();
    await page.locator('html[data-shell=ready]').waitFor({ state: 'attached' });
    await page.click('.nav-item[data-view=diagnostics]');
    // The click, or the silent check after start-up if that came first.
    await page.locator('#checkAssistantUpdateButton:not([disabled])').waitFor();
    await page.click('#checkAssistantUpdateButton');
    await failedWith([message, `无法检查助手更新：${message}`]);
    const backend = await page.evaluate(() => window.__TESSALY__.core.invoke('get_assistant_update_status'));
    assert.equal(backend.blockerCode, 'UPDATE_CHECK_FAILED');
    assert.equal(backend.blockerMessage, message);
    // A new page reads the failed status from the backend and shows its text.
    await page.reload();
    await page.locator('html[data-shell=ready]').waitFor({ state: 'attached' });
    await page.click('.nav-item[data-view=diagnostics]');
    await failedWith([message, `无法检查助手更新：${message}`]);
    assert.deepEqual(page.errors, []);
  } finally {
    await page.done();
    await offline.stop();
  }
});
