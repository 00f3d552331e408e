// The help view against the real backend (the command surface behind the loopback bridge): a theme
// application that fails, because the stand-in app never opens its DevTools port, is the failure
// the repair plan is asked about (with nothing set up, there is nothing to repair); and Tab stays
// inside every confirmation dialog on the way.
import { it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { closeBrowser, holdDevtoolsPorts, openPage, sourceDir, text, BACKEND_BRIDGE, startBridgeHost, dialogTabCycle, DIALOG_TAB_CYCLE,
  DANGER_DIALOG_TAB_CYCLE, dialogOpenedOn }
  from './harness.mjs';

const hostPath = process.env.TESSALY_BRIDGE_HOST;
const skip = !hostPath || !fs.existsSync(hostPath) ? 'TESSALY_BRIDGE_HOST names no built frontend-bridge-host' : false;

let root;
let host;
let ports;

before(async () => {
  if (skip) return;
  ports = await holdDevtoolsPorts();
  root = fs.mkdtempSync(path.join(os.tmpdir(), 'tessaly-diagnostics-page-'));
  const home = path.join(root, 'home');
  fs.mkdirSync(path.join(home, 'Applications'), { recursive: true });
  const env = { ...process.env, HOME: home };
  for (const name of Object.keys(env)) if (name.toLowerCase().endsWith('_proxy')) delete env[name];
  delete env.USERPROFILE;
  delete env.CODEX_HOME;
  // The plain stand-in ignores the debugging arguments: the themed start never finds its pages.
  execFileSync('/bin/sh', [path.join(sourceDir, 'scripts', 'make-official-app.sh'), '--dir', path.join(home, 'Applications'),
    '--executable', `ChatGPT-d${process.pid % 100000}`], { env });
  host = await startBridgeHost(hostPath, {
    ...env, TESSALY_DRIVER_THEME_WAIT_MS: '1500', TESSALY_DRIVER_GALLERY_API_BASE: 'https://127.0.0.1:1',
  });
});

after(async () => {
  await closeBrowser();
  if (host) await host.stop();
  if (root) {
    // The stand-in records its starts; end the ones still running.
    const records = path.join(root, 'home', 'Applications', 'ChatGPT.app', 'Contents', 'Resources', 'launches');
    for (const name of fs.existsSync(records) ? fs.readdirSync(records) : []) {
      try { process.kill(Number(name.replace('.args', '')), 'SIGTERM'); } catch { /* already gone */ }
    }
    fs.rmSync(root, { recursive: true, force: true });
  }
  if (ports) await ports.release();
});

// Opens the dialog from `opener` by keyboard, walks Tab through it, and cancels it from the keyboard.
// A dangerous one opens on 取消.
async function checkDialog(page, opener) {
  await page.locator(`#${opener}`).focus();
  await page.keyboard.press('Enter');
  const { focused, danger } = await dialogOpenedOn(page);
  const title = await text(page, 'confirmTitle');
  assert.equal(focused, danger ? 'confirmCancelButton' : 'confirmAcceptButton', title);
  assert.deepEqual(await dialogTabCycle(page), danger ? DANGER_DIALOG_TAB_CYCLE : DIALOG_TAB_CYCLE, title);
  await page.keyboard.press('Escape');
  await page.locator('#confirmOverlay').waitFor({ state: 'hidden' });
  await page.waitForFunction((id) => document.activeElement.id === id, opener);
  return title;
}

it('asks the repair plan about a failed theme application', { skip, timeout: 600_000 }, async () => {
  const page = await openPage(host.origin, null, { bridge: false, wait: false });
  try {
    await page.addInitScript(BACKEND_BRIDGE);
    await page.reload();
    await page.locator('html[data-shell=ready]').waitFor({ state: 'attached' });
    await page.locator('#overviewGuide:not(.hidden)').waitFor();

    await page.locator('[data-view=appearance]').first().click();
    await page.locator('.theme-card[data-theme="focus"]').click();
    assert.equal(await checkDialog(page, 'applyAppearanceButton'), '应用主题「专注深色」？');
    await page.locator('#applyAppearanceButton').click();
    await page.locator('#confirmAcceptButton').click();
    await page.locator('#appearanceStatus', { hasText: /应用失败|已生效/ }).waitFor();
    assert.equal(await text(page, 'appearanceStatus'), '应用失败', await text(page, 'appearanceMessage'));

    // The page asks the plan with the failure's code; the theme stayed official and nothing is set up
    // yet, so nothing repairs that failure: the plan names no code and says to set up first.
    await page.locator('[data-view=diagnostics]').first().click();
    await page.locator('#repairState', { hasText: '无需修复' }).waitFor();
    assert.equal(await page.locator('#repairErrorCode').isVisible(), false);
    assert.equal(await text(page, 'repairDetail'), '还没有完成设置，没有需要修复的内容。请先到“模型接入”完成设置。');

    // Every dialog the help view offers here.
    await page.locator('#lifecycleState:not(.pending)').waitFor();
    const titles = [];
    for (const opener of ['uninstallAssistantButton', 'restoreManagedConfigButton', 'deleteAssistantDataButton']) {
      const button = page.locator(`#${opener}`);
      if ((await button.isVisible()) && !(await button.isDisabled())) titles.push(await checkDialog(page, opener));
    }
    assert.ok(titles.includes('永久删除助手数据？'), `dialogs checked: ${titles.join(', ')}`);
    assert.deepEqual(page.errors, []);
  } finally {
    await page.done();
  }
});
