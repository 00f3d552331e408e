// The window when the official Codex is the CLI alone (the status the backend answers then): what
// needs a desktop app is hidden or disabled, and nothing asks the backend to open or restart it.
import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { serve, openPage, closeBrowser, calls, settle, text, visible } from './harness.mjs';
import { status, responders, finished } from './fixtures.mjs';

let server;
before(async () => { server = await serve(); });
after(async () => { await closeBrowser(); await server.close(); });

const CLI_APP = { state: 'installed', installed: true, name: 'Codex', version: '0.177.3', trusted: true, source: 'codex-cli',
  detail: 'OpenAI Codex CLI · 0.177.3 · /home/u/.local/bin/codex' };
const CLI_READY = status({ platform: 'Linux', app: CLI_APP, recommendedAction: { id: 'run_codex_cli', label: '在终端运行 codex' } });
const APP_READY = status();

const lifecycle = {
  schemaVersion: 1, assistantUninstallMode: 'unavailable', assistantUninstallAvailable: false, managedConfigPresent: true,
  assistantDataPresent: true, dataRemovalBlocked: true, officialAppInstalled: true, officialAppTrusted: true,
};
const appearance = { supported: true, selectedTheme: 'official', active: false, requiresRestart: false, customThemeReady: false,
  customThemeName: null, message: '当前使用 Codex 官方外观' };

// The fixtures' responders with the rest of what these views ask for.
const source = (value) => responders(value).replace(/}\s*$/, `
  disconnect_router: () => ({ changed: true, message: '已从 Codex 设置中移除模型服务，恢复官方默认；重新打开 Codex 后生效' }),
  get_lifecycle_status: () => (${JSON.stringify(lifecycle)}),
  get_assistant_update_status: () => ({ schemaVersion: 1, phase: 'idle', currentVersion: '0.9.16', configured: false, canCheck: false }),
  get_appearance_status: () => (${JSON.stringify(appearance)}),
  list_preset_themes: () => [],
  list_gallery_themes: () => [],
}`);

async function withPage(value, body) {
  const page = await openPage(server.origin, source(value));
  try {
    await page.locator('#readinessTitle', { hasText: '一切就绪' }).waitFor();
    await body(page);
    assert.deepEqual(page.errors, []);
  } finally {
    await page.done();
  }
}

describe('only the Codex CLI', () => {
  it('the first status read names no app: which Codex is there is not known yet', async () => {
    const held = source(CLI_READY).replace(/}\s*$/, `  get_system_status: (args, fake) => fake.defer('status'),\n}`);
    const page = await openPage(server.origin, held, { wait: false });
    try {
      await page.locator('#readinessTitle', { hasText: '正在检查本机状态' }).waitFor();
      assert.equal(await text(page, 'readinessText'), '正在检查 Codex、Codex 设置和模型服务。');
      assert.ok(await settle(page, 'status', CLI_READY));
      await page.locator('#readinessTitle', { hasText: '一切就绪' }).waitFor();
      assert.deepEqual(page.errors, []);
    } finally {
      await page.done();
    }
  });

  it('the overview names what a CLI user does next and opens nothing', async () => {
    await withPage(CLI_READY, async (page) => {
      assert.equal(await text(page, 'readinessText'), 'gpt-saved 已连接，可以在终端运行 codex 开始使用。');
      // A plain text, not a button that looks like the primary action and does nothing.
      assert.equal(await visible(page, 'overviewAction'), false);
      assert.equal(await text(page, 'overviewActionNote'), '在终端运行 codex');
      assert.equal(await visible(page, 'overviewActionNote'), true);
      assert.equal(await page.locator('#readinessPanel button:visible').count(), 0);
      assert.equal(await text(page, 'appStatusDetail'), CLI_APP.detail);
      assert.deepEqual(await calls(page, 'launch_chatgpt'), []);
    });
  });

  for (const [name, value, restarts] of [['the Codex CLI', CLI_READY, 0], ['a desktop app', APP_READY, 1]]) {
    it(`a disconnect with ${name} restarts ${restarts ? 'the app' : 'nothing'}`, async () => {
      await withPage(value, async (page) => {
        await page.click('#disconnectRouterButton');
        assert.equal(await text(page, 'confirmAcceptButton'), restarts ? '断开并重启' : '断开');
        await page.click('#confirmAcceptButton');
        await page.locator('#actionToast').waitFor();
        await page.locator('#disconnectRouterButton:not([disabled])').waitFor({ state: 'attached' });
        assert.equal((await calls(page, 'restart_chatgpt')).length, restarts);
        // The toast says what the dialog said: the CLI reads the change at its next run.
        assert.equal(await text(page, 'actionToast'), restarts ? '已断开模型服务，Codex 已恢复官方设置并重新打开'
          : '已从 Codex 设置中移除模型服务，恢复官方默认；Codex CLI 在下次运行时生效');
      });
    });
  }

  for (const [name, value, offered] of [['the Codex CLI', CLI_READY, false], ['a desktop app', APP_READY, true]]) {
    it(`a successful setup with ${name} ${offered ? 'offers' : 'does not offer'} a restart of the app`, async () => {
      await withPage(value, async (page) => {
        await page.click('[data-view=setup]');
        await page.click('#applyButton');
        await page.locator('#progressPanel').waitFor();
        await settle(page, 'start_setup', finished('op'));
        await page.locator('#resultPanel').waitFor();
        assert.equal(await text(page, 'resultTitle'), '设置完成');
        assert.equal(await visible(page, 'launchButton'), offered);
        assert.equal(await text(page, 'resultText'), offered
          ? '设置已保存并通过验证。重启 Codex 后，新的模型服务就会生效。'
          : '设置已保存并通过验证。在终端运行 codex，新的模型服务就会生效。');
        // The summary names what was set up; the note about a restart goes with the restart button.
        const appRow = page.locator('[data-summary-key="app"]');
        assert.deepEqual([await appRow.locator('dt').textContent(), await appRow.locator('dd').textContent()],
          offered ? ['Codex 应用', '官方应用已确认'] : ['Codex CLI', CLI_APP.detail]);
        assert.equal(await page.locator('#resultFootnote').isVisible(), offered);
      });
    });

    it(`the setup's texts with ${name} ${offered ? 'name' : 'do not name'} the app`, async () => {
      await withPage(value, async (page) => {
        await page.click('[data-view=setup]');
        assert.equal(await text(page, 'verifyStepText'), '连接服务并选择默认模型后，点击“保存并验证”。助手会写入 Codex 设置、发送一次测试请求，'
          + `并再次检查 ${offered ? 'Codex 应用' : 'Codex CLI '}与模型服务。`);
        await page.click('#applyButton');
        await page.locator('#progressPanel').waitFor();
        assert.equal(await text(page, 'progressSubtitle'), offered ? '请保持窗口打开，完成前不会打开 Codex。' : '请保持窗口打开，直到设置完成。');
        await settle(page, 'start_setup', finished('op'));
        await page.locator('#resultPanel').waitFor();
      });
      // Not installed: the banner says what to install.
      const missing = value === CLI_READY
        ? status({ platform: 'Linux', overall: 'action_required', app: { state: 'not_installed', installed: false, source: 'not-detected' } })
        : status({ overall: 'action_required', app: { state: 'not_installed', installed: false, source: 'not-detected' } });
      const page = await openPage(server.origin, source(missing));
      try {
        await page.locator('#readinessTitle', { hasText: '还需要完成设置' }).waitFor();
        await page.click('[data-view=setup]');
        assert.equal(await text(page, 'setupAppNoticeText'), offered
          ? '尚未安装 Codex。可以先配置模型服务，但“保存并验证”前需要先用 OpenAI 官方安装包安装 Codex。'
          : '尚未安装 Codex CLI。可以先配置模型服务，但“保存并验证”前需要先在终端运行 npm install -g @openai/codex 安装 Codex CLI。');
        await page.click('[data-view=overview]');
        assert.equal(await text(page, 'readinessText'), offered ? '待处理：Codex 应用' : '待处理：Codex CLI');
        assert.deepEqual(page.errors, []);
      } finally {
        await page.done();
      }
    });
  }

  // At the window's small sizes the notice is on screen before the cards, and no card can be chosen
  // as if it would apply.
  for (const [width, height] of [[940, 720], [820, 640]]) {
    for (const [name, value, usable] of [['the Codex CLI', CLI_READY, false], ['a desktop app', APP_READY, true]]) {
      it(`themes with ${name} at ${width}×${height} ${usable ? 'can' : 'cannot'} be chosen`, async () => {
        // As many presets as the program brings: the cards fill more than the window.
        const presets = Array.from({ length: 8 }, (_, i) => ({ id: `preset-${i}`, name: `主题 ${i}`, author: 'a', license: 'CC BY 4.0',
          previewDataUrl: '' }));
        const page = await openPage(server.origin, source(value).replace('list_preset_themes: () => []',
          `list_preset_themes: () => (${JSON.stringify(presets)})`), { viewport: { width, height } });
        try {
          await page.locator('#readinessTitle', { hasText: '一切就绪' }).waitFor();
          await page.locator('[data-view=appearance]').first().click();
          await page.locator('#appearanceStatus', { hasText: '官方外观' }).waitFor();
          await page.locator('.theme-card[data-theme=preset-7]').waitFor();
          const box = await page.locator('#appearanceMessage').boundingBox();
          if (!usable) {
            assert.ok(box && box.y >= 0 && box.y + box.height <= height, `the notice is on screen: ${JSON.stringify(box)}`);
            const cardTop = (await page.locator('.theme-card[data-theme=official]').boundingBox()).y;
            assert.ok(box.y < cardTop, 'the notice comes before the cards');
          }
          assert.equal(await page.locator('.theme-card[data-theme=focus]').isDisabled(), !usable);
          assert.equal(await page.locator('#chooseBackgroundButton').isDisabled(), !usable);
          await page.locator('.theme-card[data-theme=focus]').click({ force: true });
          assert.equal(await page.locator('.theme-card[data-theme=focus].selected').count(), usable ? 1 : 0);
          assert.deepEqual(page.errors, []);
        } finally {
          await page.done();
        }
      });
    }
  }

  for (const [name, value, usable] of [['the Codex CLI', CLI_READY, false], ['a desktop app', APP_READY, true]]) {
    it(`themes and the app's folder with ${name} are ${usable ? 'offered' : 'disabled'}`, async () => {
      await withPage(value, async (page) => {
        await page.locator('[data-view=appearance]').first().click();
        await page.locator('#appearanceStatus', { hasText: '官方外观' }).waitFor();
        assert.equal(await page.locator('#applyAppearanceButton').isDisabled(), !usable);
        if (!usable) assert.equal(await text(page, 'appearanceMessage'), '未安装 Codex 桌面应用：主题只用于桌面应用，Codex CLI 不受影响。');
        // Nothing is restarted without a desktop app.
        assert.equal(await visible(page, 'appearanceRestartNote'), usable);

        await page.locator('.nav-item[data-view="diagnostics"]').click();
        await page.locator('#lifecycleState', { hasText: '相互独立' }).waitFor();
        // The environment list names the official Codex as what it is.
        assert.equal(await text(page, 'diagAppLabel'), usable ? 'Codex 应用' : 'Codex CLI');
        assert.equal(await text(page, 'diagApp'), `正常 · ${value.app.detail}`);
        assert.equal(await page.locator('#openOfficialAppManagementButton').isDisabled(), !usable);
        // Why the button is off is on screen, whole: it names the CLI and that no desktop app is there.
        const detail = page.locator('#officialAppManagementDetail');
        assert.equal(await detail.textContent(), usable ? '已检测到可信官方应用；卸载由操作系统再次确认。'
          : `已检测到 Codex CLI（${CLI_APP.detail}）。未安装 Codex 桌面应用，因此没有可在系统应用管理中打开的应用；助手卸载不会改动 Codex CLI。`);
        assert.ok(await detail.evaluate((e) => e.scrollWidth <= e.clientWidth), 'the text is not cut');
        assert.equal(await text(page, 'officialAppManagementTitle'), usable ? 'Codex 官方应用' : 'Codex CLI');
        assert.equal(await text(page, 'lifecycleIntro'), `助手、${usable ? 'Codex 应用' : 'Codex CLI'}、Codex 设置和助手数据相互独立，卸载助手时默认保留其余三项。`);
        assert.equal(await text(page, 'assistantUpdateScope'), usable
          ? '只更新 Tessaly，不会更新 Codex 应用，也不会改动模型服务设置。' : '只更新 Tessaly，不会更新 Codex，也不会改动模型服务设置。');

        await page.locator('.nav-item[data-view="overview"]').click();
        assert.equal(await text(page, 'currentConfigScope'),
          usable ? '这些设置只对 Codex 应用生效。' : '这些设置对 Codex CLI 生效：下次在终端运行 codex 时读取。');
      });
    });
  }
});
