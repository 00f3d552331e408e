// The shell: preview without a bridge, error texts, navigation, focus refresh and the dialog.
import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { serve, sourceDir, openPage, closeBrowser, calls, settle, text, visible, dialogTabCycle, DIALOG_TAB_CYCLE,
  DANGER_DIALOG_TAB_CYCLE } from './harness.mjs';
import { status, responders } from './fixtures.mjs';

let server;
before(async () => { server = await serve(); });
after(async () => { await closeBrowser(); await server.close(); });

async function withPage(source, options, body) {
  const page = await openPage(server.origin, source, options);
  try {
    await body(page);
    assert.deepEqual(page.errors, []);
  } finally {
    await page.done();
  }
}

describe('outside the program', () => {
  it('shows the preview banner, disables the three buttons and calls nothing', async () => {
    await withPage(null, { bridge: false }, async (page) => {
      assert.equal(await visible(page, 'offlineBanner'), true);
      for (const id of ['overviewAction', 'applyButton', 'testRouterButton']) {
        assert.equal(await page.locator(`#${id}`).isDisabled(), true, id);
      }
      assert.equal(await text(page, 'readinessTitle'), '请从桌面程序打开');
      assert.equal(await text(page, 'readinessText'), '当前页面只显示界面预览，无法读取系统状态。');
      assert.equal(await text(page, 'overviewAction'), '不可用');
    });
  });
});

describe('failure texts', () => {
  const envelope = (fields) => ({ schemaVersion: 1, code: 'ROUTER_MODELS_INVALID', ...fields });
  // Each error rejects the connection test; the result line shows the friendly text and the
  // focus follows the code.
  const cases = [
    { name: 'title and message', error: envelope({ code: 'ROUTER_TIMEOUT', title: '连接超时', message: '模型服务没有及时响应' }),
      text: '连接超时：模型服务没有及时响应', focus: 'gatewayInput' },
    { name: 'equal title and message', error: envelope({ title: '读取失败', message: '读取失败' }), text: '读取失败', focus: 'testRouterButton' },
    { name: 'message only', error: envelope({ code: 'ROUTER_AUTH_FAILED', message: '密钥无效' }), text: '密钥无效', focus: 'keyInput' },
    { name: 'title only', error: envelope({ code: 'ROUTER_DNS_FAILED', title: '找不到服务' }), text: '找不到服务', focus: 'gatewayInput' },
    { name: 'neither title nor message', error: envelope({ code: 'ROUTER_TLS_FAILED' }), text: '操作未完成（ROUTER_TLS_FAILED）', focus: 'gatewayInput' },
    { name: 'JSON text of an envelope with equal title and message',
      error: JSON.stringify(envelope({ code: 'ROUTER_CONNECTION_REFUSED', title: '拒绝连接', message: '拒绝连接' })),
      text: '拒绝连接', focus: 'gatewayInput' },
    { name: 'an error whose message is an envelope', error: { message: envelope({ code: 'ROUTER_AUTH_FAILED', title: 'A', message: 'B' }) },
      text: 'A：B', focus: 'keyInput' },
    { name: 'an error whose message is envelope JSON', error: { message: JSON.stringify(envelope({ message: '模型列表无效' })) },
      text: '模型列表无效', focus: 'testRouterButton' },
    { name: 'JSON without a schema version is plain text', error: '{"code":"ROUTER_AUTH_FAILED"}',
      text: '{"code":"ROUTER_AUTH_FAILED"}', focus: 'testRouterButton' },
    { name: 'plain text with prefix, transport failure and bearer token',
      error: 'Error:   request failed: Transport(dns error: no such host) with Bearer sk-secret-123 sent',
      text: 'request failed: 连接失败 with Bearer [redacted] sent', focus: 'testRouterButton' },
    { name: 'prefix and bearer in other letter case', error: { message: 'ERROR: denied for bearer abc.def' },
      text: 'denied for Bearer [redacted]', focus: 'testRouterButton' },
    { name: 'nothing at all', error: null, text: '未知错误', focus: 'testRouterButton' },
  ];

  it('shows the friendly text and moves the focus by error code', async () => {
    const source = `{ get_system_status: () => (${JSON.stringify(status())}),
      discover_models: (args, fake) => { throw fake.nextError; } }`;
    await withPage(source, {}, async (page) => {
      await page.click('[data-view=setup]');
      for (const c of cases) {
        await page.evaluate((e) => { window.__fake.nextError = e; }, c.error);
        await page.fill('#gatewayInput', 'https://other.example.com/v1');
        // With a key sent: a refusal of no key at all has words of its own.
        await page.fill('#keyInput', 'sk-typed');
        await page.click('#testRouterButton');
        await page.locator('#connectionResult.error').waitFor();
        assert.equal(await text(page, 'connectionResultText'), c.text, c.name);
        const focused = await page.evaluate(() => document.activeElement.id);
        assert.equal(focused, c.focus, c.name);
        assert.equal(await page.locator('#modelInput').isDisabled(), true, c.name);
        assert.equal(await page.locator('#applyButton').isDisabled(), true, c.name);
      }
    });
  });
});

describe('navigation', () => {
  it('is locked to the setup view while a run is going on', async () => {
    await withPage(responders(), {}, async (page) => {
      await page.click('[data-view=setup]');
      await page.click('#applyButton');
      await page.locator('#progressPanel').waitFor();
      for (const target of ['[data-view=overview]', '[data-view=invite]', '#accountNavToggle', '#sidebarAccount']) {
        await page.locator(target).click({ force: true });
        assert.equal(await text(page, 'pageTitle'), '模型接入', target);
        assert.equal(await visible(page, 'setupView'), true, target);
      }
      assert.equal(await page.locator('#accountNavToggle').getAttribute('aria-expanded'), 'false');
      assert.equal(await visible(page, 'applyButton'), false);
      await settle(page, 'start_setup', { success: true, stages: [] });
      await page.locator('#resultPanel').waitFor();
      await page.click('[data-view=overview]');
      assert.equal(await text(page, 'pageTitle'), '开始使用');
    });
  });

  it('opens the account group on the platform view and closes it without leaving', async () => {
    await withPage(responders(), {}, async (page) => {
      await page.click('#accountNavToggle');
      assert.equal(await visible(page, 'platformView'), true);
      assert.equal(await text(page, 'pageTitle'), '助手账号');
      assert.equal(await page.locator('#accountNavToggle').getAttribute('aria-expanded'), 'true');
      await page.click('#accountNavToggle');
      assert.equal(await page.locator('#accountNavToggle').getAttribute('aria-expanded'), 'false');
      assert.equal(await visible(page, 'platformView'), true);
      assert.match(await page.locator('#accountNavGroup').getAttribute('class'), /holds-active/);
      // Views of other subsystems fail quietly until they land.
      assert.equal(await text(page, 'actionToast'), '');
    });
  });

  // The window test's fixed answers, which fill every view as the backend does.
  const answers = JSON.parse(fs.readFileSync(path.join(sourceDir, 'tests', 'e2e', 'window', 'views_answers.json'), 'utf8'));
  const answered = `{ ${Object.entries(answers).map(([name, a]) =>
    `${JSON.stringify(name)}: () => { ${'error' in a ? `throw ${JSON.stringify(a.error)}` : `return ${JSON.stringify(a.value)}`}; }`).join(',\n')} }`;

  it('opens every other view at its top from the foot of the help view', async () => {
    await withPage(answered, { viewport: { width: 820, height: 640 } }, async (page) => {
      await page.locator('#readinessTitle', { hasText: '一切就绪' }).waitFor();
      await page.click('#accountNavToggle');
      const seen = {};
      for (const view of ['overview', 'setup', 'invite', 'platform', 'account', 'appearance']) {
        await page.click('[data-view=diagnostics]');
        await page.locator('#repairState', { hasText: '无需修复' }).waitFor();
        const foot = await page.evaluate(() => {
          const workspace = document.querySelector('.workspace');
          workspace.scrollTop = workspace.scrollHeight;
          return workspace.scrollTop;
        });
        assert.ok(foot > 200, `the help view is taller than the window (${foot})`);
        await page.click(`[data-view=${view}]`);
        await page.locator(`[data-view-panel=${view}].active`).waitFor();
        seen[view] = await page.evaluate(() => document.querySelector('.workspace').scrollTop);
      }
      assert.deepEqual(seen, { overview: 0, setup: 0, invite: 0, platform: 0, account: 0, appearance: 0 });
    });
  });

  it('shows the apply button only on the setup form', async () => {
    await withPage(responders(), {}, async (page) => {
      assert.equal(await visible(page, 'applyButton'), false);
      await page.click('[data-view=setup]');
      assert.equal(await visible(page, 'applyButton'), true);
      assert.equal(await text(page, 'pageSubtitle'), '用助手账号或自己的模型服务接入 Codex');
      await page.click('[data-view=appearance]');
      assert.equal(await visible(page, 'applyButton'), false);
      assert.equal(await visible(page, 'applyAppearanceButton'), true);
    });
  });
});

describe('refresh on window focus', () => {
  it('reads the status at most every 10 s', async () => {
    await withPage(responders(), { clock: true }, async (page) => {
      const reads = async () => (await calls(page, 'get_system_status')).length;
      const focus = () => page.evaluate(() => window.dispatchEvent(new Event('focus')));
      assert.equal(await reads(), 1);  // start-up
      await focus();
      assert.equal(await reads(), 2, 'the first focus always refreshes');
      await page.clock.fastForward(9000);
      await focus();
      assert.equal(await reads(), 2, '9 s later');
      await page.clock.fastForward(1000);
      await focus();
      assert.equal(await reads(), 3, '10 s after the first');
    });
  });
});

describe('toast', () => {
  it('clears 3 s after the latest message', async () => {
    await withPage(responders(), { clock: true }, async (page) => {
      const log = (id) => page.evaluate((b) => document.getElementById(b).click(), id);
      await log('copyLogButton');
      assert.equal(await text(page, 'actionToast'), '暂无日志');
      await page.clock.fastForward(2000);
      await log('exportLogButton');
      await page.clock.fastForward(2000);
      assert.equal(await text(page, 'actionToast'), '暂无日志', 'the second message restarted the 3 s');
      await page.clock.fastForward(1100);
      assert.equal(await text(page, 'actionToast'), '');
    });
  });
});

describe('confirmation dialog', () => {
  const source = `{
    get_system_status: () => (${JSON.stringify(status())}),
    restore_codex_config: () => ({ message: '已恢复' }),
    disconnect_router: () => ({ changed: false, message: '当前已是官方设置，无需断开' }),
    restart_chatgpt: () => null,
  }`;

  it('cancels an open request when a second one comes', async () => {
    await withPage(source, {}, async (page) => {
      await page.click('#restoreConfigButton');
      assert.equal(await text(page, 'confirmTitle'), '恢复上次的设置？');
      assert.equal(await text(page, 'confirmAcceptButton'), '恢复并重启');
      await page.evaluate(() => document.getElementById('disconnectRouterButton').click());
      assert.equal(await text(page, 'confirmTitle'), '断开模型服务？');
      await page.click('#confirmAcceptButton');
      await page.locator('#actionToast', { hasText: '当前已是官方设置，无需断开' }).waitFor();
      const names = (await calls(page)).map((c) => c.name);
      assert.ok(names.includes('disconnect_router'));
      assert.ok(!names.includes('restore_codex_config'), 'the first request completed as cancelled');
      assert.ok(!names.includes('restart_chatgpt'), 'nothing changed, nothing restarted');
    });
  });

  // Every dialog of the page, opened from the keyboard: it opens on its accept button, a dangerous
  // one on 取消; Tab and Shift+Tab stay on its buttons, the page behind cannot be reached, and
  // closing gives the focus back to the opener.
  const dialogs = [
    { view: 'overview', opener: 'restoreConfigButton', title: '恢复上次的设置？' },
    { view: 'overview', opener: 'disconnectRouterButton', title: '断开模型服务？' },
    { view: 'diagnostics', opener: 'repairActionButton', title: '恢复上次的完整设置？' },
    { view: 'diagnostics', opener: 'deleteAssistantDataButton', title: '永久删除助手数据？', danger: true },
    { view: 'appearance', opener: 'applyAppearanceButton', title: '应用主题「专注深色」？', select: 'focus' },
  ];
  const every = `{
    get_system_status: () => (${JSON.stringify(status())}),
    get_repair_plan: () => ({ schemaVersion: 1, state: 'action_available', title: 't', detail: 'd', errorCode: null,
      action: { id: 'restore_configuration', label: '恢复上次的完整设置', description: 'd', requiresConfirmation: true } }),
    get_lifecycle_status: () => ({ schemaVersion: 1, assistantUninstallMode: 'unavailable', assistantUninstallAvailable: false,
      managedConfigPresent: true, assistantDataPresent: true, dataRemovalBlocked: false, officialAppInstalled: true, officialAppTrusted: true }),
    get_assistant_update_status: () => null,
    get_appearance_status: () => ({ supported: true, selectedTheme: 'official', active: false, customThemeReady: false, message: '' }),
    list_preset_themes: () => [],
    list_gallery_themes: () => [],
  }`;
  const inDialog = (page) => page.evaluate(() => document.activeElement.id);

  it('keeps Tab and Shift+Tab inside every dialog', async () => {
    await withPage(every, {}, async (page) => {
      for (const d of dialogs) {
        await page.click(`[data-view=${d.view}]`);
        if (d.select) await page.click(`.theme-card[data-theme="${d.select}"]`);
        await page.locator(`#${d.opener}:not([disabled]):not(.hidden)`).focus();
        await page.keyboard.press('Enter');
        const first = d.danger ? 'confirmCancelButton' : 'confirmAcceptButton';
        await page.waitForFunction((id) => document.activeElement.id === id, first);
        assert.equal(await text(page, 'confirmTitle'), d.title);
        assert.deepEqual(await dialogTabCycle(page), d.danger ? DANGER_DIALOG_TAB_CYCLE : DIALOG_TAB_CYCLE, d.opener);
        // With the focus lost inside the dialog (a click on its text), Tab comes back to a button.
        await page.click('#confirmMessage');
        await page.keyboard.press('Tab');
        assert.equal(await inDialog(page), 'confirmCancelButton', d.opener);
        // The sidebar behind is out of reach, by keyboard and pointer: Enter here cancels.
        assert.equal(await page.evaluate(() => document.querySelector('.frame').inert), true);
        await page.keyboard.press('Enter');
        await page.locator('#confirmOverlay').waitFor({ state: 'hidden' });
        await page.waitForFunction((id) => document.activeElement.id === id, d.opener);
        assert.equal(await text(page, 'pageTitle'), { overview: '开始使用', diagnostics: '帮助与诊断', appearance: '主题换肤' }[d.view]);
      }
      const names = (await calls(page)).map((c) => c.name);
      for (const name of ['restore_codex_config', 'disconnect_router', 'run_repair', 'run_lifecycle_action', 'apply_appearance'])
        assert.ok(!names.includes(name), `${name} was not called`);
    });
  });

  // WebKitGTK on X11 sends Shift+Tab with the key "Unidentified", the code "Tab" and the key code 9.
  it('takes a Tab by its code when its key is not named', async () => {
    await withPage(source, {}, async (page) => {
      const cdp = await page.context().newCDPSession(page);
      const press = async (shift) => {
        const key = { key: 'Unidentified', code: 'Tab', windowsVirtualKeyCode: 9, nativeVirtualKeyCode: 23, modifiers: shift ? 8 : 0 };
        await cdp.send('Input.dispatchKeyEvent', { type: 'rawKeyDown', ...key });
        await cdp.send('Input.dispatchKeyEvent', { type: 'keyUp', ...key });
        return page.evaluate(() => document.activeElement.id || document.activeElement.tagName);
      };
      await page.focus('#restoreConfigButton');
      await page.keyboard.press('Enter');
      await page.waitForFunction(() => document.activeElement.id === 'confirmAcceptButton');
      const seen = [];
      for (const shift of [true, true, true, false, false, false]) seen.push(await press(shift));
      assert.deepEqual(seen, ['confirmCancelButton', 'confirmAcceptButton', 'confirmCancelButton',
        'confirmAcceptButton', 'confirmCancelButton', 'confirmAcceptButton']);
    });
  });

  it('closes as cancelled by the cancel button, the backdrop and Escape, and gives the focus back', async () => {
    await withPage(source, {}, async (page) => {
      const closers = [
        () => page.click('#confirmCancelButton'),
        () => page.mouse.click(5, 5),
        () => page.keyboard.press('Escape'),
      ];
      for (const close of closers) {
        await page.focus('#restoreConfigButton');
        await page.keyboard.press('Enter');
        await page.locator('#confirmOverlay').waitFor();
        await page.waitForFunction(() => document.activeElement.id === 'confirmAcceptButton');
        await page.click('#confirmMessage');  // a click inside the dialog keeps it open
        assert.equal(await visible(page, 'confirmOverlay'), true);
        await close();
        await page.locator('#confirmOverlay').waitFor({ state: 'hidden' });
        await page.waitForFunction(() => document.activeElement.id === 'restoreConfigButton');
      }
      assert.equal((await calls(page, 'restore_codex_config')).length, 0);
    });
  });
});
