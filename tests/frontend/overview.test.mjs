// The overview: readiness from the status, the failed read, disconnect and restore.
import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { serve, openPage, closeBrowser, calls, text, visible } from './harness.mjs';
import { status, NO_CONFIG } from './fixtures.mjs';

let server;
before(async () => { server = await serve(); });
after(async () => { await closeBrowser(); await server.close(); });

// `options` go to openPage: `{ wait: false }` where the first status is held back, which holds the
// views after the overview.
async function withPage(source, body, options) {
  const page = await openPage(server.origin, source, options);
  try {
    await body(page);
    assert.deepEqual(page.errors, []);
  } finally {
    await page.done();
  }
}

const readiness = async (page) => ({
  look: (await page.locator('#readinessPanel').getAttribute('class')).replace(/\b(readiness|hidden)\b/g, '').trim(),
  title: await text(page, 'readinessTitle'),
  text: await text(page, 'readinessText'),
  action: await text(page, 'overviewAction'),
});

// Before the first status answers, the overview says it is checking and nothing of the settings:
// their panel (with its placeholders) waits for the status, as the first-start guide does.
describe('before the first status', () => {
  it('shows the checks in progress and no settings', async () => {
    await withPage(`{ get_system_status: (args, fake) => fake.defer('status') }`, async (page) => {
      await page.waitForFunction(() => window.__fake.calls.some((call) => call.name === 'get_system_status'));
      assert.equal(await visible(page, 'readinessPanel'), true);
      assert.equal(await text(page, 'readinessTitle'), '正在检查本机状态');
      assert.equal(await visible(page, 'overviewCurrentConfig'), false);
      assert.equal(await visible(page, 'overviewGuide'), false);
      await page.evaluate((value) => window.__fake.settle('status', value), status());
      await page.locator('#overviewCurrentConfig:not(.hidden)').waitFor({ state: 'attached' });
      assert.notEqual(await text(page, 'currentGateway'), '未设置');
    }, { wait: false });
  });
});

// Before any setup the window's address says there are no settings: the first frame shows the
// guide, and the first status read confirms it, replaces it with what it found, or with its failure.
describe('before any setup', () => {
  const held = `{ get_system_status: (args, fake) => fake.defer('status') }`;
  for (const c of [
    { why: 'confirmed by the status', settle: NO_CONFIG, failed: false, guide: true, title: null },
    { why: 'settings found after all', settle: status(), failed: false, guide: false, title: '一切就绪' },
    { why: 'the status read fails', settle: { schemaVersion: 1, code: 'INTERNAL_TASK_FAILED', title: '读取失败', message: '稍后再试' },
      failed: true, guide: false, title: '状态检查失败' },
  ]) {
    it(`the first frame shows the guide: ${c.why}`, async () => {
      await withPage(held, async (page) => {
        await page.goto(`${server.origin}/index.html?settings=none`);
        await page.waitForFunction(() => performance.getEntriesByName('overview-painted').length > 0);
        assert.equal(await visible(page, 'overviewGuide'), true);
        assert.equal(await visible(page, 'readinessPanel'), false);
        await page.waitForFunction(() => window.__fake.calls.some((call) => call.name === 'get_system_status'));
        await page.evaluate(([value, failed]) => window.__fake.settle('status', value, failed), [c.settle, c.failed]);
        await page.locator('#overallStatusBadge:not(:text("检查中"))').waitFor();
        assert.equal(await visible(page, 'overviewGuide'), c.guide);
        assert.equal(await visible(page, 'readinessPanel'), !c.guide);
        if (c.title) assert.equal(await text(page, 'readinessTitle'), c.title);
      }, { wait: false });
    });
  }

  it('without the address saying so, the first frame waits for the status', async () => {
    await withPage(held, async (page) => {
      await page.waitForFunction(() => performance.getEntriesByName('overview-painted').length > 0);
      assert.equal(await visible(page, 'overviewGuide'), false);
      assert.equal(await visible(page, 'readinessPanel'), true);
    }, { wait: false });
  });
});

describe('readiness', () => {
  const cases = [
    { name: 'ready', status: status(),
      expect: { look: 'ready', title: '一切就绪', text: 'gpt-saved 已连接，可以打开 Codex 开始使用。', action: '打开 Codex' },
      overall: ['全部正常', 'badge success'] },
    { name: 'settings verified but the test request never proved',
      status: status({ overall: 'action_required', recommendedAction: { id: 'retry_router', label: '重新验证' } }),
      expect: { look: 'attention', title: '还需要完成设置', text: '待处理：重新检查状态', action: '重新验证' },
      overall: ['需要处理', 'badge warning'] },
    { name: 'failed rollback', status: status({ overall: 'blocked', router: { reachable: false },
      recommendedAction: { id: 'open_diagnostics', label: '查看诊断' } }),
      expect: { look: 'attention', title: '模型服务当前不可用', text: '待处理：模型服务连接', action: '查看诊断' },
      badges: { routerStatusTitle: '模型服务不可用' } },
    { name: 'app needing repair', status: status({ overall: 'blocked', app: { state: 'needs_repair', installed: false } }),
      expect: { look: 'attention', title: 'Codex 安装需要修复', text: '待处理：Codex 安装需要修复', action: '打开 Codex' },
      badges: { appStatusTitle: 'Codex 安装异常', appStatusBadge: '待处理' }, appBadgeLook: 'badge error' },
    { name: 'all missing, no recommended action', status: status({ overall: 'action_required', recommendedAction: null,
      app: { state: 'not_installed', installed: false }, router: { reachable: false, gateway: null },
      config: { present: false, path: '/home/u/.codex/config.toml' } }),
      guide: true, appBadgeLook: 'badge warning',
      expect: { look: 'attention', title: '还需要完成设置', text: '待处理：Codex 应用、Codex 设置、模型服务连接', action: '开始设置' },
      badges: { routerStatusTitle: '尚未设置', configStatusTitle: '设置未完成', configStatusDetail: '还没有设置模型服务' } },
    // config.toml names the managed provider while the program's state is gone: broken, not missing.
    { name: 'broken settings', status: status({ overall: 'action_required',
      app: { source: 'codex-cli', name: 'Codex CLI', detail: 'codex-cli 0.177.3' },
      router: { reachable: false, gateway: null, model: null, keyConfigured: false },
      config: { state: 'stale', present: false, path: '/home/u/.codex/config.toml', backupAvailable: false },
      recommendedAction: { id: 'open_diagnostics', label: '修复 Codex 设置' } }),
      expect: { look: 'attention', title: 'Codex 设置已失效', text: '待处理：修复失效的 Codex 设置', action: '修复 Codex 设置' },
      badges: { configStatusTitle: '设置已失效', configStatusDetail: '/home/u/.codex/config.toml', configStatusBadge: '待处理',
        routerStatusTitle: '模型服务设置已失效' },
      configBadgeLook: 'badge error', currentConfig: false },
    // A file Codex will not load is neither a first start nor working settings: the sentence says
    // where and what to edit.
    { name: 'a config.toml that is not TOML', status: status({ overall: 'action_required',
      router: { reachable: false, gateway: null, model: null, keyConfigured: false },
      config: { state: 'unparsable', present: false, backupAvailable: false,
        detail: 'config.toml 第 63 行第 15 列不是有效的 TOML（…），Codex 无法加载这个文件。请改正这一行，然后重新检查' },
      recommendedAction: { id: 'open_diagnostics', label: '查看修改方法' } }),
      expect: { look: 'attention', title: 'Codex 无法加载 config.toml',
        text: 'config.toml 第 63 行第 15 列不是有效的 TOML（…），Codex 无法加载这个文件。请改正这一行，然后重新检查',
        action: '查看修改方法' },
      badges: { configStatusTitle: 'Codex 无法加载设置', configStatusBadge: '待处理' },
      configBadgeLook: 'badge error', currentConfig: false },
    { name: 'a config.toml Codex refuses over working settings', status: status({ overall: 'action_required',
      config: { state: 'refused', present: false, detail: 'Codex 无法加载 config.toml：[model_providers.ollama] …' },
      recommendedAction: { id: 'open_diagnostics', label: '查看修改方法' } }),
      expect: { look: 'attention', title: 'Codex 无法加载 config.toml',
        text: 'Codex 无法加载 config.toml：[model_providers.ollama] …', action: '查看修改方法' },
      badges: { configStatusDetail: 'Codex 无法加载 config.toml：[model_providers.ollama] …' } },
    // The user's own provider works for Codex: named by its id, with what a setup would change, and
    // nothing "待处理" that is not missing.
    { name: "the user's own provider in use", status: status({ overall: 'action_required',
      router: { reachable: false, gateway: null, model: null, keyConfigured: false, detail: '尚未设置模型服务' },
      config: { state: 'user_provider', present: false, provider: 'local_ollama', backupAvailable: false },
      recommendedAction: { id: 'configure_router', label: '开始设置' } }),
      expect: { look: 'attention', title: 'Codex 正在使用你自己的模型服务',
        text: 'Codex 现在使用 config.toml 中你自己的模型服务 local_ollama。开始设置后，Codex 会改用助手设置的模型服务，你的 local_ollama 设置保留在文件中，断开后恢复使用。',
        action: '开始设置' },
      overall: ['使用自己的服务', 'badge neutral'],
      badges: { configStatusTitle: '使用你自己的设置（local_ollama）', configStatusBadge: '正常',
        routerStatusTitle: '使用你自己的模型服务', routerStatusBadge: '你的服务' },
      currentConfig: false },
    // A model changed by hand over the saved service is the model Codex uses: working settings,
    // named with that model, not a first start.
    { name: 'a model the user chose in config.toml', status: status({ config: { state: 'user_model', model: 'gpt-mine' } }),
      expect: { look: 'ready', title: '一切就绪', text: 'gpt-mine 已连接，可以打开 Codex 开始使用。', action: '打开 Codex' },
      overall: ['全部正常', 'badge success'],
      badges: { configStatusTitle: '设置有效（你选的模型 gpt-mine）', configStatusBadge: '正常', currentModel: 'gpt-mine' } },
    { name: 'nothing installed on Linux', status: status({ overall: 'action_required', platform: 'Linux',
      app: { state: 'not_installed', installed: false, source: 'not-detected' },
      recommendedAction: { id: 'open_install_guide', label: '查看安装说明' } }),
      expect: { look: 'attention', title: '还需要完成设置', text: '待处理：Codex CLI', action: '查看安装说明' } },
  ];

  for (const c of cases) {
    it(c.name, async () => {
      await withPage(`{ get_system_status: () => (${JSON.stringify(c.status)}) }`, async (page) => {
        await page.locator('#overviewAction:not([disabled])').waitFor({ state: 'attached' });
        assert.deepEqual(await readiness(page), c.expect);
        assert.equal(await visible(page, 'overviewGuide'), Boolean(c.guide));
        assert.equal(await visible(page, 'readinessPanel'), !c.guide);
        // Without settings the panel stays for the restore of a backup.
        assert.equal(await visible(page, 'overviewCurrentConfig'), c.currentConfig ?? (!c.guide || c.status.config.backupAvailable));
        if (c.overall) {
          assert.equal(await text(page, 'overallStatusBadge'), c.overall[0]);
          assert.equal(await page.locator('#overallStatusBadge').getAttribute('class'), c.overall[1]);
        }
        for (const [id, want] of Object.entries(c.badges || {})) assert.equal(await text(page, id), want, id);
        if (c.appBadgeLook) assert.equal(await page.locator('#appStatusBadge').getAttribute('class'), c.appBadgeLook);
        if (c.configBadgeLook) assert.equal(await page.locator('#configStatusBadge').getAttribute('class'), c.configBadgeLook);
      });
    });
  }

  it('shows the current settings and their buttons', async () => {
    const cases = [
      [status(), ['https://api.example.com/v1', 'gpt-saved', '已保存（仅本用户可读）'], true, true],
      [status({ router: { keyConfigured: false }, config: { backupAvailable: false } }), ['https://api.example.com/v1', 'gpt-saved', '无需密钥'], false, true],
      [status({ config: { state: 'user_model', model: 'gpt-mine' } }), ['https://api.example.com/v1', 'gpt-mine', '已保存（仅本用户可读）'], true, true],
    ];
    for (const [value, rows, restore, disconnect] of cases) {
      await withPage(`{ get_system_status: () => (${JSON.stringify(value)}) }`, async (page) => {
        await page.locator('#overviewAction:not([disabled])').waitFor({ state: 'attached' });
        assert.deepEqual([await text(page, 'currentGateway'), await text(page, 'currentModel'), await text(page, 'currentKeyState')], rows);
        assert.equal(await visible(page, 'restoreConfigButton'), restore);
        assert.equal(await visible(page, 'disconnectRouterButton'), disconnect);
      });
    }
  });

  // After a disconnect the saved service, model and key stay listed, but Codex does not read them.
  it('titles saved settings that are not in effect as such', async () => {
    // The service row says what holds now: a saved service Codex no longer reads is not in use.
    const inUse = ['模型服务正常', '模型列表可用', '正常'];
    const cases = [
      [status({ app: { source: 'codex-cli' } }), '当前设置', '这些设置对 Codex CLI 生效：下次在终端运行 codex 时读取。', inUse],
      [status(), '当前设置', '这些设置只对 Codex 应用生效。', inUse],
      [status({ app: { source: 'codex-cli' }, overall: 'action_required', config: { state: 'missing', present: false } }),
        '已保存的设置（未生效）', null,
        ['已保存的模型服务未生效', '服务可以连接，但 Codex 设置中已没有它；重新设置或恢复上次设置后生效', '待处理']],
      [status({ overall: 'action_required', config: { state: 'missing', present: false },
        router: { reachable: false, detail: '连接被拒绝' } }), '已保存的设置（未生效）', null, ['模型服务不可用', '连接被拒绝', '待处理']],
    ];
    for (const [value, title, scope, row] of cases) {
      await withPage(`{ get_system_status: () => (${JSON.stringify(value)}) }`, async (page) => {
        await page.locator('#overviewAction:not([disabled])').waitFor({ state: 'attached' });
        assert.equal(await text(page, 'currentConfigTitle'), title);
        assert.equal(await visible(page, 'currentConfigScope'), scope !== null);
        if (scope) assert.equal(await text(page, 'currentConfigScope'), scope);
        assert.deepEqual([await text(page, 'routerStatusTitle'), await text(page, 'routerStatusDetail'),
          await text(page, 'routerStatusBadge')], row);
      });
    }
  });

  it('sends the action to the view it names', async () => {
    const targets = [['open_diagnostics', '帮助与诊断'], ['open_install_guide', '帮助与诊断'], ['configure_router', '模型接入'],
      ['retry_router', '模型接入']];
    for (const [id, title] of targets) {
      const value = status({ overall: 'action_required', recommendedAction: { id, label: 'go' } });
      await withPage(`{ get_system_status: () => (${JSON.stringify(value)}) }`, async (page) => {
        await page.click('#overviewAction');
        assert.equal(await text(page, 'pageTitle'), title, id);
      });
    }
    await withPage(`{ get_system_status: () => (${JSON.stringify(status())}), launch_chatgpt: () => null }`, async (page) => {
      await page.click('#overviewAction');
      await page.locator('#actionToast', { hasText: '正在打开 Codex' }).waitFor();
      assert.equal((await calls(page, 'launch_chatgpt')).length, 1);
    });
  });
});

describe('without Codex on Linux', () => {
  const searched = '未找到可用的 codex 命令（已查找 PATH、~/.local/bin、~/.npm-global/bin、~/.nvm/versions/node/*/bin、/usr/local/bin 和 /usr/bin）';
  const missing = (patch = {}) => status({ platform: 'Linux', overall: 'action_required',
    app: { state: 'not_installed', installed: false, trusted: false, source: 'not-detected', version: null, detail: searched },
    recommendedAction: { id: 'open_install_guide', label: '查看安装说明' }, ...patch });

  it('shows where codex was looked for and the install command, whole, and the button leads there', async () => {
    for (const [name, value] of [['first start', { ...missing(), config: { present: false, path: '', backupAvailable: false } }],
      ['with settings', missing()]]) {
      await withPage(`{ get_system_status: () => (${JSON.stringify(value)}) }`, async (page) => {
        await page.locator('#appInstallGuide').waitFor();
        assert.equal(await text(page, 'appStatusTitle'), '未检测到 Codex', name);
        assert.equal(await text(page, 'appStatusDetail'), searched, name);
        assert.equal(await text(page, 'appInstallCommand'), 'npm install -g @openai/codex', name);
        for (const id of ['appStatusDetail', 'appInstallCommand']) {
          assert.ok(await page.locator(`#${id}`).evaluate((e) => e.scrollWidth <= e.clientWidth && e.getClientRects().length > 0),
            `${name}: #${id} is on screen whole`);
        }
      });
    }
    await withPage(`{ get_system_status: () => (${JSON.stringify(missing())}) }`, async (page) => {
      await page.locator('#overviewAction:not([disabled])').waitFor({ state: 'attached' });
      assert.equal(await text(page, 'overviewAction'), '查看安装说明');
      await page.click('#overviewAction');
      assert.equal(await text(page, 'pageTitle'), '开始使用', 'the guide is on the overview, not in the help view');
      assert.equal(await page.evaluate(() => document.activeElement.id), 'appInstallGuide');
    });
  });

  it('hides the guide once Codex is found', async () => {
    const source = `{ get_system_status: (a, fake) => fake.found ? (${JSON.stringify(status({ platform: 'Linux' }))})
      : (${JSON.stringify(missing())}) }`;
    await withPage(source, async (page) => {
      await page.locator('#appInstallGuide').waitFor();
      await page.evaluate(() => { window.__fake.found = true; });
      await page.click('[data-view=diagnostics]');
      await page.click('#runDiagnosticsButton');
      await page.click('[data-view=overview]');
      await page.locator('#appStatusTitle', { hasText: 'Codex 已安装' }).waitFor();
      assert.equal(await visible(page, 'appInstallGuide'), false);
    });
  });
});

describe('failed status read', () => {
  it('offers to check again instead of opening another view', async () => {
    const source = `{ get_system_status: (a, fake) => {
      fake.reads = (fake.reads || 0) + 1;
      if (fake.reads === 1) throw { schemaVersion: 1, code: 'STATUS_FAILED', title: '读取失败', message: '无法读取状态' };
      return (${JSON.stringify(NO_CONFIG)});
    } }`;
    await withPage(source, async (page) => {
      await page.locator('#readinessTitle', { hasText: '状态检查失败' }).waitFor();
      assert.equal(await text(page, 'readinessText'), '读取失败：无法读取状态');
      assert.equal(await text(page, 'overviewAction'), '重新检查');
      assert.equal(await text(page, 'overallStatusBadge'), '检查失败');
      for (const row of ['app', 'router', 'config']) {
        assert.equal(await text(page, `${row}StatusTitle`), '检查失败');
        assert.equal(await text(page, `${row}StatusBadge`), '待处理');
      }
      await page.click('#overviewAction');
      await page.locator('#overviewGuide').waitFor();
      assert.equal(await text(page, 'pageTitle'), '开始使用');
      assert.equal((await calls(page, 'get_system_status')).length, 2);
    });
  });
});

describe('disconnect and restore', () => {
  it('offers the restore while a backup exists, with the settings removed too', async () => {
    for (const backupAvailable of [true, false]) {
      const value = { ...NO_CONFIG, config: { ...NO_CONFIG.config, backupAvailable } };
      await withPage(`{ get_system_status: () => (${JSON.stringify(value)}) }`, async (page) => {
        await page.locator('#overviewGuide').waitFor();
        assert.equal(await visible(page, 'restoreConfigButton'), backupAvailable);
        assert.equal(await visible(page, 'disconnectRouterButton'), false);
      });
    }
  });

  // A read started before the disconnect's own (a focus refresh) may answer after it: what it found
  // no longer holds, whether a status or a failure, and the overview keeps the newer answer.
  const DISCONNECTED = { ...NO_CONFIG, config: { ...NO_CONFIG.config, backupAvailable: true } };
  for (const late of ['status', 'failure']) {
    it(`keeps the disconnect's status over an earlier read's late ${late}`, async () => {
      const source = `{
        get_system_status: (a, fake) => {
          fake.reads = (fake.reads || 0) + 1;
          if (fake.reads === 1) return (${JSON.stringify(status())});
          return new Promise((resolve, reject) => (fake.held ||= []).push({ resolve, reject }));
        },
        disconnect_router: () => ({ changed: true, message: '已断开' }),
        restart_chatgpt: () => null,
      }`;
      await withPage(source, async (page) => {
        await page.locator('#overallStatusBadge', { hasText: '全部正常' }).waitFor();
        await page.evaluate(() => window.dispatchEvent(new Event('focus')));
        await page.click('#disconnectRouterButton');
        await page.click('#confirmAcceptButton');
        await page.waitForFunction(() => (window.__fake.held || []).length === 2);
        await page.evaluate((value) => window.__fake.held[1].resolve(value), DISCONNECTED);
        await page.locator('#overviewGuide').waitFor();
        await page.locator('#disconnectRouterButton:not([disabled])').waitFor({ state: 'attached' });
        await page.evaluate(([value, fail]) => {
          const held = window.__fake.held[0];
          if (fail) held.reject({ schemaVersion: 1, code: 'STATUS_FAILED', title: '读取失败', message: '无法读取状态' });
          else held.resolve(value);
        }, [status(), late === 'failure']);
        // The late answer has been handed to the page once a later turn of its event loop has run.
        await page.evaluate(() => new Promise((resolve) => setTimeout(resolve, 0)));
        assert.equal(await text(page, 'overallStatusBadge'), '需要处理');
        assert.equal(await visible(page, 'overviewGuide'), true);
        assert.equal(await text(page, 'currentConfigTitle'), '已保存的设置（未生效）');
        assert.equal(await text(page, 'routerStatusTitle'), '尚未设置');
      });
    });
  }

  const CLI_ONLY = status({ platform: 'Linux', app: { source: 'codex-cli', name: 'Codex CLI' } });
  const OLDER = '最近的设置备份已损坏，已恢复 2025-03-01T08:00:00Z 保存的完整设置；重新打开 Codex 后生效';
  const OLDER_CLI = '最近的设置备份已损坏，已恢复 旧版备份 20250301T080000 中的完整设置；Codex CLI 在下次运行时生效';
  const cases = [
    { name: 'disconnect with nothing to remove', button: 'disconnectRouterButton',
      answers: `disconnect_router: () => ({ changed: false, message: '当前已是官方设置，无需断开' })`,
      toast: '当前已是官方设置，无需断开', error: false, restarts: 0 },
    { name: 'disconnect and restart', button: 'disconnectRouterButton',
      answers: `disconnect_router: () => ({ changed: true, message: '已断开' }), restart_chatgpt: () => null`,
      toast: '已断开模型服务，Codex 已恢复官方设置并重新打开', error: false, restarts: 1 },
    // Codex goes back to the user's own provider, which the toast names.
    { name: 'disconnect back to the user\'s own provider', button: 'disconnectRouterButton',
      answers: `disconnect_router: () => ({ changed: true, message: '已断开', provider: 'local_ollama' }), restart_chatgpt: () => null`,
      toast: '已断开模型服务，Codex 已恢复使用你自己的模型服务 local_ollama 并重新打开', error: false, restarts: 1 },
    { name: 'disconnect back to the user\'s own provider, Codex CLI only', button: 'disconnectRouterButton',
      status: status({ platform: 'Linux', app: { source: 'codex-cli', name: 'Codex CLI' } }),
      answers: `disconnect_router: () => ({ changed: true, message: '已断开', provider: 'local_ollama' })`,
      toast: '已从 Codex 设置中移除模型服务，Codex 恢复使用你自己的模型服务 local_ollama；Codex CLI 在下次运行时生效',
      error: false, restarts: 0 },
    { name: 'restore whose restart fails', button: 'restoreConfigButton',
      answers: `restore_codex_config: () => ({ message: '已恢复上次的设置' }),
        restart_chatgpt: () => { throw { schemaVersion: 1, code: 'APP_LAUNCH_FAILED', title: '无法打开', message: '应用没有启动' }; }`,
      toast: '已恢复上次的设置；无法打开：应用没有启动', error: true, restarts: 1 },
    // The newest backup was damaged and an older intact one restored: the toast says so, as the answer does.
    { name: 'restore from an older backup', button: 'restoreConfigButton',
      answers: `restore_codex_config: () => ({ restoredFrom: '/s/manifest-2.json', message: ${JSON.stringify(OLDER)} }),
        restart_chatgpt: () => null`,
      toast: OLDER, error: false, restarts: 1 },
    { name: 'restore from an older backup, Codex CLI only', button: 'restoreConfigButton', status: CLI_ONLY,
      answers: `restore_codex_config: () => ({ restoredFrom: '/s/manifest-2.json', message: ${JSON.stringify(OLDER_CLI)} })`,
      toast: OLDER_CLI, error: false, restarts: 0 },
    // An answer without a text of its own gets the page's.
    { name: 'restore answering no text', button: 'restoreConfigButton',
      answers: `restore_codex_config: () => ({ restoredFrom: '/s/manifest-2.json', message: '' }), restart_chatgpt: () => null`,
      toast: '已恢复上次的设置，Codex 已重新打开', error: false, restarts: 1 },
    { name: 'restore answering no text, Codex CLI only', button: 'restoreConfigButton', status: CLI_ONLY,
      answers: `restore_codex_config: () => null`,
      toast: '已恢复最近一次的完整设置；Codex CLI 在下次运行时生效', error: false, restarts: 0 },
    { name: 'failed restore', button: 'restoreConfigButton',
      answers: `restore_codex_config: () => { throw 'Error: no backup'; }`,
      toast: 'no backup', error: true, restarts: 0, reads: 1 },
  ];
  for (const c of cases) {
    it(c.name, async () => {
      await withPage(`{ get_system_status: () => (${JSON.stringify(c.status ?? status())}), ${c.answers} }`, async (page) => {
        await page.locator('#overviewAction:not([disabled])').waitFor({ state: 'attached' });
        await page.click(`#${c.button}`);
        await page.click('#confirmAcceptButton');
        await page.locator('#actionToast', { hasText: c.toast }).waitFor();
        assert.equal(await text(page, 'actionToast'), c.toast);
        assert.equal(await page.locator('#actionToast').evaluate((e) => e.classList.contains('error')), c.error);
        assert.equal((await calls(page, 'restart_chatgpt')).length, c.restarts);
        await page.locator(`#${c.button}:not([disabled])`).waitFor({ state: 'attached' });
        assert.equal((await calls(page, 'get_system_status')).length, c.reads ?? 2);
      });
    });
  }
});
