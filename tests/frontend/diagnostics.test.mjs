// The help and diagnostics view against the scripted bridge: the repair card's badge table, a late
// plan answer dropped, the confirmation dialog, the report's exact lines, the export's arguments,
// the deep-diagnosis rows, and hostile markup in every backend text.
import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { serve, openPage, closeBrowser, calls, settle, text, visible } from './harness.mjs';
import { status, finished } from './fixtures.mjs';

let server;
before(async () => { server = await serve(); });
after(async () => { await closeBrowser(); await server.close(); });

const HOSTILE = '<img src=x onerror="window.__pwned=1">';

function responders(statusValue = status(), extra = '') {
  return `{
    get_system_status: () => (${JSON.stringify(statusValue)}),
    get_repair_plan: (args, fake) => fake.plan ? fake.plan(args) : fake.defer('plan'),
    run_repair: (args, fake) => fake.defer('repair'),
    run_deep_diagnosis: (args, fake) => fake.defer('deep'),
    export_diagnostics: (args, fake) => fake.defer('export'),
    discover_models: (args) => ({ gateway: args.request.gateway, models: ['gpt-a'], message: '已读取 1 个模型' }),
    start_setup: (args, fake) => fake.defer('start_setup'),
    ${extra}
  }`;
}

// With `ready` false the page is not waited for: a first status held back holds the views but the
// one opened.
async function withPage(source, body, { enter = true, ready = true } = {}) {
  const page = await openPage(server.origin, source, { wait: ready });
  try {
    await page.evaluate(() => {
      window.__copied = [];
      Object.defineProperty(navigator, 'clipboard', {
        value: { writeText: async (t) => { if (window.__clipboardFails) throw new Error('denied'); window.__copied.push(t); } },
      });
    });
    if (enter) await page.locator('.nav-item[data-view="diagnostics"]').click();
    await body(page);
    assert.deepEqual(page.errors, []);
    assert.equal(await page.evaluate(() => window.__pwned), undefined);
  } finally {
    await page.done();
  }
}

const toast = (page, hasText) => page.locator('#actionToast', { hasText }).waitFor();
const planCalls = async (page) => (await calls(page, 'get_repair_plan')).map((c) => c.args.request);
const classes = (page, id) => page.locator(`#${id}`).getAttribute('class');

// Runs a setup from the setup view that ends with `record`, then comes back to the help view.
async function runSetup(page, record) {
  await page.click('[data-view=setup]');
  await page.fill('#gatewayInput', 'https://svc.example.com/v1');
  await page.fill('#keyInput', 'sk-typed');
  await page.click('#testRouterButton');
  await page.locator('#connectionResult.success').waitFor();
  await page.click('#applyButton');
  await page.locator('#progressPanel').waitFor();
  await settle(page, 'start_setup', record);
  await page.locator('#resultPanel:not(.hidden)').waitFor();
}

describe('repair card', () => {
  it('reads nothing before the first status, then plans with an empty error code', async () => {
    const source = responders(status(), '').replace('get_system_status: () =>', 'get_system_status: (a, fake) => fake.defer("status") ||');
    await withPage(source, async (page) => {
      assert.equal(await text(page, 'repairState'), '检查中');
      assert.equal(await text(page, 'repairTitle'), '正在生成修复方案');
      assert.equal(await text(page, 'diagPlatform'), '检查中');
      assert.deepEqual(await planCalls(page), []);
      await settle(page, 'status', status());
      await page.waitForFunction(() => window.__fake.calls.some((c) => c.name === 'get_repair_plan'));
      assert.deepEqual(await planCalls(page), [{ errorCode: '' }]);
      assert.equal(await text(page, 'diagPlatform'), 'macOS · ARM64');
      assert.equal(await text(page, 'diagApp'), '正常 · ChatGPT.app 1.0.0');
      assert.equal(await text(page, 'diagConfig'), '有效 · gpt-saved');
      assert.equal(await text(page, 'diagRouter'), '正常 · 模型列表可用');
      assert.equal(await text(page, 'diagConfigPath'), '/tmp/home/.codex/config.toml');
    }, { ready: false });
  });

  // Help names a file Codex will not load, with the sentence that says what to edit, and the
  // user's own provider that Codex uses.
  it('names what Codex does with config.toml', async () => {
    const cases = [
      [{ state: 'unparsable', present: false, detail: 'config.toml 第 63 行第 15 列不是有效的 TOML' },
        'Codex 无法加载 · config.toml 第 63 行第 15 列不是有效的 TOML'],
      [{ state: 'refused', present: false, detail: 'Codex 无法加载 config.toml：[model_providers.ollama] …' },
        'Codex 无法加载 · [model_providers.ollama] …'],
      [{ state: 'user_provider', present: false, provider: 'local_ollama' }, '使用你自己的模型服务 · local_ollama'],
    ];
    for (const [config, shown] of cases) {
      const value = status({ overall: 'action_required', config });
      await withPage(responders(value, ''), async (page) => {
        await page.locator('#diagConfig', { hasText: shown }).waitFor();
        assert.equal(await text(page, 'diagConfig'), shown);
      });
    }
  });

  // The service row says what holds now, as the overview does: after a disconnect the saved
  // service answers, but Codex no longer reads it, whatever the service's own detail says; after a
  // hand edit of its entry the entry is there but points elsewhere. "异常" is only for a saved
  // service that does not answer: before any setup nothing is wrong, and the user's own provider
  // is named.
  it('says whether the saved service is in use', async () => {
    const notInUse = { overall: 'action_required', config: { state: 'missing', present: false },
      recommendedAction: { id: 'configure_router', label: '开始设置' } };
    const noService = { state: 'not_configured', reachable: false, gateway: null, model: null, keyConfigured: false,
      detail: '尚未设置模型服务' };
    const cases = [
      [status({ router: { detail: '模型请求已验证，当前发现 3 个模型' } }), '正常 · 模型请求已验证，当前发现 3 个模型'],
      [status({ ...notInUse, router: { detail: '模型请求已验证，当前发现 3 个模型' } }),
        '未生效 · 服务可以连接，但 Codex 设置中已没有它；重新设置或恢复上次设置后生效'],
      [status({ ...notInUse, config: { state: 'stale', present: false }, router: { detail: '模型请求已验证，当前发现 3 个模型' },
        recommendedAction: { id: 'open_diagnostics', label: '修复 Codex 设置' } }),
      '未生效 · 服务可以连接，但 Codex 设置中助手的条目已被改动，不再指向它；修复 Codex 设置后生效'],
      [status({ ...notInUse, router: { reachable: false, detail: '连接被拒绝' } }), '异常 · 连接被拒绝'],
      [status({ ...notInUse, router: noService }), '未设置 · 尚未设置模型服务'],
      [status({ ...notInUse, config: { state: 'user_provider', present: false, provider: 'local_ollama' }, router: noService }),
        '使用你自己的模型服务 · local_ollama'],
    ];
    for (const [value, shown] of cases) {
      await withPage(responders(value, ''), async (page) => {
        await page.waitForFunction(() => document.getElementById('diagRouter').textContent !== '检查中');
        assert.equal(await text(page, 'diagRouter'), shown);
        // The deep diagnosis's lead speaks of the service the user has, not of platform credits.
        assert.doesNotMatch(await text(page, 'deepDiagnosisLead'), /积分/);
      });
    }
  });

  const plans = [
    { state: 'action_available', badge: '可自动修复', tone: 'warning', look: 'action-available', action: true },
    { state: 'manual_required', badge: '需人工处理', tone: 'warning', look: 'manual-required', action: false },
    { state: 'not_needed', badge: '无需修复', tone: 'success', look: 'not-needed', action: false },
    { state: 'something_else', badge: '已检查', tone: 'neutral', look: 'something-else', action: false },
  ];
  for (const c of plans) {
    it(`shows the plan ${c.state}`, async () => {
      const plan = { schemaVersion: 1, state: c.state, title: c.action ? '重新验证模型服务' : '', detail: '', errorCode: c.action ? 'ROUTER_RESPONSE_FAILED' : '',
        action: c.action ? { id: 'revalidate_router', label: '重新验证', description: 'd', requiresConfirmation: false } : null };
      await withPage(responders(status(), `get_repair_plan: () => (${JSON.stringify(plan)}),`), async (page) => {
        await page.locator('#repairState', { hasText: c.badge }).waitFor();
        assert.equal(await classes(page, 'repairState'), `badge ${c.tone}`);
        assert.match(await classes(page, 'repairPanel'), new RegExp(`\\b${c.look}\\b`));
        assert.equal(await text(page, 'repairTitle'), c.action ? '重新验证模型服务' : '修复方案');
        assert.equal(await text(page, 'repairDetail'), '暂无可执行动作。');
        assert.equal(await visible(page, 'repairErrorCode'), c.action);
        assert.equal(await visible(page, 'repairActionButton'), c.action);
        if (c.action) assert.equal(await text(page, 'repairActionLabel'), '重新验证');
      });
    });
  }

  // A long action label wraps the row as the others do: the button and its label stay inside the panel.
  const labels = [['a long sentence', '恢复上次的完整设置并重新验证模型服务'.repeat(6)], ['an unbroken word', 'r'.repeat(240)]];
  for (const [name, label] of labels) {
    it(`keeps the action button inside the panel with ${name} as its label`, async () => {
      const plan = { schemaVersion: 1, state: 'action_available', title: '修复', detail: 'd', errorCode: 'X',
        action: { id: 'revalidate_router', label, description: 'd', requiresConfirmation: false } };
      for (const viewport of [{ width: 820, height: 640 }, { width: 1280, height: 800 }]) {
        const page = await openPage(server.origin, responders(status(), `get_repair_plan: () => (${JSON.stringify(plan)}),`), { viewport });
        try {
          await page.click('.nav-item[data-view="diagnostics"]');
          await page.locator('#repairActionButton:not(.hidden)').waitFor();
          const reach = await page.evaluate(() => {
            const panel = document.getElementById('repairPanel').getBoundingClientRect();
            const button = document.getElementById('repairActionButton').getBoundingClientRect();
            const range = document.createRange();
            range.selectNodeContents(document.getElementById('repairActionLabel'));
            const text = Math.max(...[...range.getClientRects()].map((r) => r.right));
            return { button: button.left >= panel.left && button.right <= panel.right + 0.5, label: text <= button.right + 0.5 };
          });
          assert.deepEqual(reach, { button: true, label: true }, `${viewport.width}×${viewport.height}`);
          assert.deepEqual(page.errors, []);
        } finally {
          await page.done();
        }
      }
    });
  }

  it('drops a late plan answer and shows the failure look', async () => {
    await withPage(responders(), async (page) => {
      // Entering the view asked once more than the start did; "重新检查" asks again.
      await page.waitForFunction(() => (window.__fake.pending.plan || []).length >= 2);
      await page.click('#runDiagnosticsButton');
      await page.waitForFunction(() => (window.__fake.pending.plan || []).length >= 3);
      // The older answers come last and are ignored; the newest one fails.
      const newer = { schemaVersion: 1, code: 'REPAIR_PLAN_FAILED', title: '无法生成修复方案', message: '请稍后重试。' };
      await page.evaluate((e) => { window.__late = window.__fake.pending.plan.slice(0, -1); window.__fake.pending.plan.at(-1).reject(e); }, newer);
      await page.locator('#repairState', { hasText: '检查失败' }).waitFor();
      await page.evaluate(() => { for (const w of window.__late) w.resolve({ state: 'not_needed', title: '旧方案', detail: '' }); });
      await page.waitForTimeout(50);
      assert.equal(await text(page, 'repairTitle'), '暂时无法生成修复方案');
      assert.equal(await text(page, 'repairDetail'), '无法生成修复方案：请稍后重试。');
      assert.match(await classes(page, 'repairPanel'), /manual-required/);
      assert.equal(await visible(page, 'repairActionButton'), false);
    });
  });

  it('keeps the page busy until the status read after the repair has ended', async () => {
    const plan = { state: 'action_available', title: 't', detail: 'd', errorCode: null,
      action: { id: 'revalidate_router', label: '重新检查模型服务', description: 'd', requiresConfirmation: false } };
    const update = { schemaVersion: 1, phase: 'idle', currentVersion: '0.9.16', configured: true, canCheck: true,
      canDownload: false, canInstall: false };
    const source = responders(status(), `
      get_repair_plan: () => (${JSON.stringify(plan)}),
      get_system_status: (args, fake) => fake.holdStatus ? fake.defer('status') : (${JSON.stringify(status())}),
      get_assistant_update_status: () => (${JSON.stringify(update)}),
      check_for_assistant_update: () => (${JSON.stringify(update)}),
      get_lifecycle_status: () => { throw 'none'; },
    `);
    await withPage(source, async (page) => {
      await page.locator('#checkAssistantUpdateButton:not([disabled])').waitFor();
      await page.click('#repairActionButton');
      await page.evaluate(() => { window.__fake.holdStatus = true; });
      await settle(page, 'repair', { changed: true, summary: '服务已恢复' });
      await page.waitForFunction(() => (window.__fake.pending.status || []).length === 1);
      // The status read is under way: an update check is still refused by the busy rule.
      await page.click('#checkAssistantUpdateButton', { force: true });
      await page.evaluate(() => new Promise((r) => setTimeout(r, 0)));
      assert.equal((await calls(page, 'check_for_assistant_update')).length, 0);
      assert.equal(await page.locator('#repairActionButton').isDisabled(), true);
      await page.evaluate(() => { window.__fake.holdStatus = false; });
      await settle(page, 'status', status());
      await toast(page, '修复已完成');
      assert.equal(await page.locator('#repairActionButton').isDisabled(), false);
      await page.click('#checkAssistantUpdateButton', { force: true });
      await page.waitForFunction(() => window.__fake.calls.some((c) => c.name === 'check_for_assistant_update'));
    });
  });

  for (const confirm of [true, false]) {
    it(`runs the repair ${confirm ? 'after the dialog' : 'without a dialog'}`, async () => {
      const plan = { state: 'action_available', title: 't', detail: 'd', errorCode: 'APPEARANCE_APPLY_FAILED',
        action: { id: 'restore_official_appearance', label: '恢复官方外观', description: '会重新打开 Codex', requiresConfirmation: confirm } };
      await withPage(responders(status(), `get_repair_plan: () => (${JSON.stringify(plan)}),`), async (page) => {
        await page.locator('#repairActionButton:not(.hidden)').waitFor();
        await page.click('#repairActionButton');
        if (confirm) {
          await page.locator('#confirmOverlay:not(.hidden)').waitFor();
          assert.equal(await text(page, 'confirmTitle'), '恢复官方外观？');
          assert.equal(await text(page, 'confirmMessage'), '会重新打开 Codex');
          await page.click('#confirmAcceptButton');
        }
        await page.waitForFunction(() => (window.__fake.pending.repair || []).length === 1);
        assert.deepEqual((await calls(page, 'run_repair')).map((c) => c.args),
          [{ request: { actionId: 'restore_official_appearance', errorCode: 'APPEARANCE_APPLY_FAILED' } }]);
        assert.equal(await page.locator('#repairActionButton').isDisabled(), true);
        await settle(page, 'repair', { changed: false, summary: '外观已是官方' });
        await toast(page, '检查已完成');
        assert.equal(await text(page, 'repairResult'), '检查完成，系统状态未变化：外观已是官方');
        assert.equal(await page.locator('#repairActionButton').isDisabled(), false);
      });
    });
  }
});

describe('one state on the help view', () => {
  it('lists the status read the plan was made from', async () => {
    // The window's read saw the service answer; by the plan's read it no longer did.
    const down = status({ overall: 'blocked', router: { reachable: false, detail: '无法连接模型服务：refused' } });
    const plan = { schemaVersion: 1, state: 'action_available', title: '重新检查模型服务', detail: 'd', errorCode: null,
      action: { id: 'revalidate_router', label: '重新检查', description: 'd', requiresConfirmation: false }, status: down };
    await withPage(responders(status(), `get_repair_plan: () => (${JSON.stringify(plan)}),`), async (page) => {
      await page.locator('#repairTitle', { hasText: '重新检查模型服务' }).waitFor();
      assert.equal(await text(page, 'diagRouter'), '异常 · 无法连接模型服务：refused');
    });
  });

  it('takes a refusal for a changed state as no failure, and plans again from the next read', async () => {
    const plan = { schemaVersion: 1, state: 'action_available', title: 't', detail: 'd', errorCode: null,
      action: { id: 'revalidate_router', label: '重新检查', description: 'd', requiresConfirmation: false } };
    const stale = { schemaVersion: 1, code: 'REPAIR_PLAN_STALE', title: '修复方案已更新',
      message: '执行前复核发现系统状态已经变化，请重新检查后再继续。' };
    const next = { schemaVersion: 1, state: 'not_needed', title: '当前无需修复', detail: '都已通过检查。', errorCode: null, action: null };
    const source = responders(status(), `get_repair_plan: (a, fake) => fake.replanned ? (${JSON.stringify(next)}) : (${JSON.stringify(plan)}),`);
    await withPage(source, async (page) => {
      await page.locator('#repairActionButton:not(.hidden)').waitFor();
      const reads = (await calls(page, 'get_system_status')).length;
      await page.click('#repairActionButton');
      await page.evaluate(() => { window.__fake.replanned = true; });
      await settle(page, 'repair', stale, true);
      await page.locator('#repairTitle', { hasText: '当前无需修复' }).waitFor();
      await toast(page, '修复方案已更新');
      assert.equal(await page.locator('#actionToast').evaluate((e) => e.classList.contains('error')), false);
      assert.equal(await visible(page, 'repairResult'), false, 'no red line left behind');
      assert.equal((await calls(page, 'get_system_status')).length, reads + 1);
    });
  });
});

describe('a result of an earlier state', () => {
  it('goes with 重新检查: a refused repair leaves no red line behind', async () => {
    const plan = { schemaVersion: 1, state: 'action_available', title: 't', detail: 'd', errorCode: null,
      action: { id: 'revalidate_router', label: '重新检查', description: 'd', requiresConfirmation: false } };
    const refused = { schemaVersion: 1, code: 'REPAIR_NOT_AVAILABLE', title: '无需修复', message: '当前不需要执行这项修复' };
    await withPage(responders(status(), `get_repair_plan: () => (${JSON.stringify(plan)}),`), async (page) => {
      await page.locator('#repairActionButton:not(.hidden)').waitFor();
      await page.click('#repairActionButton');
      await settle(page, 'repair', refused, true);
      await page.locator('#repairResult.error:not(.hidden)').waitFor();
      await page.click('#runDiagnosticsButton');
      await page.locator('#repairResult').waitFor({ state: 'hidden' });
    });
  });

  it('names no failure code beside 无需修复', async () => {
    const plan = { schemaVersion: 1, state: 'not_needed', title: '当前无需修复', detail: 'd', errorCode: 'ROUTER_RESPONSE_CUT', action: null };
    await withPage(responders(status(), `get_repair_plan: () => (${JSON.stringify(plan)}),`), async (page) => {
      await page.locator('#repairState', { hasText: '无需修复' }).waitFor();
      assert.equal(await visible(page, 'repairErrorCode'), false);
    });
  });
});

describe('the failure that selects the plan', () => {
  const APPLY_FAILED = { schemaVersion: 1, code: 'APPEARANCE_APPLY_FAILED', title: '主题应用失败', message: '已恢复官方外观。' };
  const LIFECYCLE_FAILED = { schemaVersion: 1, code: 'LIFECYCLE_ACTION_FAILED', title: '操作未完成', message: '请稍后重试。' };
  const SETUP_FAILED = { schemaVersion: 1, code: 'CONFIG_VERIFY_FAILED', stage: 'verify', title: '设置未通过检查', message: 'm',
    supportId: 'TY-1-ABCDEF12', suggestedAction: 'open_diagnostics' };
  const looks = { supported: true, selectedTheme: 'official', active: false, customThemeReady: false, message: '' };
  const source = responders(status(), `
    get_repair_plan: (args) => ({ schemaVersion: 1, state: 'not_needed', title: '当前无需修复', detail: '',
      errorCode: args.request.errorCode || null, action: null }),
    get_appearance_status: () => (${JSON.stringify(looks)}),
    list_preset_themes: () => [],
    list_gallery_themes: () => [],
    apply_appearance: (args, fake) => fake.applyFails ? Promise.reject(${JSON.stringify(APPLY_FAILED)})
      : ({ ...(${JSON.stringify(looks)}), selectedTheme: args.theme, active: args.theme !== 'official', message: '已应用' }),
    get_lifecycle_status: () => ({ schemaVersion: 1, assistantUninstallMode: 'unavailable', assistantUninstallAvailable: false,
      managedConfigPresent: true, assistantDataPresent: true, dataRemovalBlocked: true, officialAppInstalled: true, officialAppTrusted: true }),
    run_lifecycle_action: () => Promise.reject(${JSON.stringify(LIFECYCLE_FAILED)}),
    get_assistant_update_status: () => null,
  `);

  // The code the help view asks the plan with when it is entered now.
  async function planCode(page) {
    const before = (await planCalls(page)).length;
    await page.click('[data-view=diagnostics]');
    await page.waitForFunction((n) => window.__fake.calls.filter((c) => c.name === 'get_repair_plan').length > n, before);
    return (await planCalls(page)).at(-1).errorCode;
  }

  async function applyTheme(page, theme, fails) {
    await page.evaluate((f) => { window.__fake.applyFails = f; }, fails);
    await page.click('[data-view=appearance]');
    await page.click(`.theme-card[data-theme="${theme}"]`);
    await page.click('#applyAppearanceButton');
    await page.click('#confirmAcceptButton');
    await page.locator('#appearanceStatus', { hasText: fails ? '应用失败' : /已生效|官方外观/ }).waitFor();
  }

  it('is the newest failure, until a success of the same operation', async () => {
    await withPage(source, async (page) => {
      await page.locator('#repairState', { hasText: '无需修复' }).waitFor({ state: 'attached' });
      await applyTheme(page, 'focus', true);
      assert.equal(await planCode(page), 'APPEARANCE_APPLY_FAILED');
      await applyTheme(page, 'focus', false);
      assert.equal(await planCode(page), '');

      await page.locator('#restoreManagedConfigButton:not([disabled])').click();
      await page.click('#confirmAcceptButton');
      await page.locator('#lifecycleResult', { hasText: '操作未完成' }).waitFor();
      assert.equal(await planCode(page), 'LIFECYCLE_ACTION_FAILED');

      // A later failed setup outranks the older lifecycle failure.
      await runSetup(page, finished('op-1', 'verify', 'restored', SETUP_FAILED));
      assert.equal(await planCode(page), 'CONFIG_VERIFY_FAILED');
      // Another operation's success leaves it.
      await applyTheme(page, 'official', false);
      assert.equal(await planCode(page), 'CONFIG_VERIFY_FAILED');
      // The run's end arrives twice (event and answer); a success of the next run clears it.
      await page.click('[data-view=setup]');
      await page.click('#resultBackButton');
      await runSetup(page, finished('op-2'));
      await page.evaluate((record) => window.__fake.emit('installer-finished', record), finished('op-1', 'verify', 'restored', SETUP_FAILED));
      assert.equal(await planCode(page), '');
    }, { enter: false });
  });
});

describe('report and export', () => {
  it('copies the exact report with the failed rollback stage', async () => {
    const s = status({ architecture: 'x86_64', platform: 'Linux',
      app: { detail: '在 /home/alice/Applications 找到' },
      router: { state: 'responses_verified', gateway: 'https://user:pw@api.example.com/v1?key=abc', model: 'm token=zzz',
        lastVerifiedAt: '2024-05-01T10:00:00Z', detail: 'Bearer abc ok' },
      config: { state: 'verified', effectiveSource: 'user', path: '/Users/bob/.codex/config.toml', lastTransactionId: 'tx-1' } });
    const record = finished('op', 'verify', 'failed',
      { schemaVersion: 1, code: 'ROLLBACK_FAILED', stage: 'rollback', supportId: 'TY-1700000000-ABCDEF12', suggestedAction: 'open_diagnostics', title: 't', message: 'm' });
    record.stages.find((st) => st.stage === 'rollback').message = '恢复 /home/alice/x 失败';
    await withPage(responders(s), async (page) => {
      await runSetup(page, record);
      // The setup result's button runs the same copy.
      await page.locator('#resultDiagnosticButton:not(.hidden)').click();
      await toast(page, '诊断信息已复制');
      await page.click('[data-view=diagnostics]');
      await page.click('#diagnosticCopyButton');
      await page.waitForFunction(() => window.__copied.length === 2);
      const [fromSetup, fromHelp] = await page.evaluate(() => window.__copied);
      assert.equal(fromSetup, fromHelp);
      assert.equal(fromHelp, [
        'Tessaly: 0.9.16',
        'Status schema: 1',
        'Platform: Linux x64',
        'Overall: ready',
        'Codex app: state=installed trusted=true source=bundle (在 ~/Applications 找到)',
        'Codex config: verified',
        'Config source: user',
        'Router: responses_verified (Bearer <redacted> ok)',
        'Gateway: https://api.example.com/v1?key=REDACTED',
        'Model: m token=<redacted>',
        'Last verified: 2024-05-01T10:00:00Z',
        'Config path: ~/.codex/config.toml',
        'Config backup: available',
        'Last transaction: tx-1',
        'Recommended action: open_chatgpt',
        'Appearance: light',
        'Last failed stage: rollback',
        'Last failure: 恢复 ~/x 失败',
      ].join('\n'));

      // The export carries the last setup error.
      await page.click('#diagnosticExportButton');
      await page.waitForFunction(() => (window.__fake.pending.export || []).length === 1);
      assert.equal(await page.locator('#diagnosticExportButton').isDisabled(), true);
      assert.deepEqual((await calls(page, 'export_diagnostics')).map((c) => c.args), [{ request: {
        supportId: 'TY-1700000000-ABCDEF12', errorCode: 'ROLLBACK_FAILED', errorStage: 'rollback', suggestedAction: 'open_diagnostics' } }]);
      // The folder the bundle went to, as the system names it: here a Chinese desktop's.
      await settle(page, 'export', { savedPath: '/home/ana/下载/diagnostics-TY-1700000000-ABCDEF12.zip', supportId: 'TY-1700000000-ABCDEF12' });
      await toast(page, '诊断包已保存到 \u2068/home/ana/下载\u2069 · TY-1700000000-ABCDEF12');
      assert.equal(await page.locator('#diagnosticExportButton').isDisabled(), false);
    }, { enter: false });
  });

  it('reports an export without savedPath, and a clipboard failure', async () => {
    await withPage(responders(), async (page) => {
      await page.locator('#diagPlatform', { hasText: 'macOS' }).waitFor();
      await page.click('#diagnosticExportButton');
      await page.waitForFunction(() => (window.__fake.pending.export || []).length === 1);
      assert.deepEqual((await calls(page, 'export_diagnostics'))[0].args,
        { request: { supportId: '', errorCode: '', errorStage: '', suggestedAction: '' } });
      await settle(page, 'export', { savedPath: '', supportId: 'TY-X' });
      await toast(page, '诊断包未写入下载目录');
      await page.evaluate(() => { window.__clipboardFails = true; });
      await page.click('#diagnosticCopyButton');
      await toast(page, '复制失败');
    });
  });
});

describe('deep diagnosis', () => {
  it('lists the items and keeps them after a failed run', async () => {
    await withPage(responders(), async (page) => {
      await page.click('#deepDiagnosisButton');
      assert.equal(await text(page, 'deepDiagnosisSummary'), '正在按 Codex 真实调用路径逐段检测，请稍候（最长约 90 秒）…');
      assert.equal(await page.locator('#deepDiagnosisButton').isDisabled(), true);
      await settle(page, 'deep', { schemaVersion: 1, ok: false, summary: '发现问题：计费预检', items: [
        { id: 'config', name: 'Codex 配置一致性', status: 'pass', detail: '一致' },
        { id: 'gateway', name: '网关连通', status: 'warn', detail: 'w' },
        { id: 'billing', name: '计费预检', status: 'fail', detail: 'f' },
        { id: 'probe', name: '真实请求测试', status: 'skipped', detail: 's' },
        { id: 'x', name: '其他', status: 'odd', detail: 'o' },
      ] });
      await toast(page, '深度诊断发现问题');
      assert.equal(await text(page, 'deepDiagnosisSummary'), '发现问题：计费预检');
      assert.deepEqual(await page.locator('#deepDiagnosisList dt').allTextContents(),
        ['Codex 配置一致性（通过）', '网关连通（警告）', '计费预检（失败）', '真实请求测试（跳过）', '其他（odd）']);
      assert.deepEqual(await page.locator('#deepDiagnosisList dd').allTextContents(), ['一致', 'w', 'f', 's', 'o']);

      await page.click('#deepDiagnosisButton');
      await settle(page, 'deep', { schemaVersion: 1, code: 'INTERNAL_TASK_FAILED', title: '内部错误', message: '请重试。' }, true);
      await toast(page, '内部错误：请重试。');
      assert.equal(await text(page, 'deepDiagnosisSummary'), '内部错误：请重试。');
      assert.equal(await page.locator('#deepDiagnosisList dt').count(), 5);
      assert.equal(await page.locator('#deepDiagnosisButton').isDisabled(), false);
    });
  });
});

describe('a deep diagnosis of an earlier state', () => {
  const PASSED = { schemaVersion: 1, ok: true, summary: '全部检查通过：Codex 的真实调用路径工作正常', items: [
    { id: 'config', name: 'Codex 配置一致性', status: 'pass', detail: '一致' },
    { id: 'gateway', name: '网关连通', status: 'pass', detail: '模型列表可用（1 个模型）' },
  ] };
  const colour = (page) => page.locator('#deepDiagnosisList dt').first().evaluate((e) => getComputedStyle(e).color);

  it('is marked with its time as possibly out of date after a new status read, until the next run', async () => {
    const down = status({ overall: 'attention', router: { reachable: false, detail: '无法连接模型服务' } });
    const source = `{ ...${responders()}, get_system_status: (args, fake) => (fake.down ? ${JSON.stringify(down)} : ${JSON.stringify(status())}) }`;
    await withPage(source, async (page) => {
      await page.click('#deepDiagnosisButton');
      await settle(page, 'deep', PASSED);
      await toast(page, '深度诊断通过');
      assert.equal(await visible(page, 'deepDiagnosisStale'), false);
      const fresh = await colour(page);

      await page.evaluate(() => { window.__fake.down = true; });
      await page.click('#runDiagnosticsButton');
      await page.locator('#diagRouter', { hasText: '无法连接模型服务' }).waitFor();
      assert.equal(await visible(page, 'deepDiagnosisStale'), true);
      assert.match(await text(page, 'deepDiagnosisStale'),
        /^以上是 \d{4}\/\d{2}\/\d{2} \d{2}:\d{2}:\d{2} 的诊断结果；之后状态已重新读取或设置已更改，结果可能已过期，请重新诊断。$/);
      assert.notEqual(await colour(page), fresh, 'the ticks lose their colour');
      assert.equal(await text(page, 'deepDiagnosisSummary'), PASSED.summary, 'the report itself stays readable');

      // A new run is a fresh report again.
      await page.click('#deepDiagnosisButton');
      await settle(page, 'deep', PASSED);
      await page.locator('#deepDiagnosisStale.hidden').waitFor({ state: 'attached' });
      assert.equal(await colour(page), fresh);
    });
  });

  it('is marked after a settings change too, also when the status read that follows fails', async () => {
    const plan = { state: 'action_available', title: '重新验证', detail: 'd', errorCode: '',
      action: { id: 'revalidate', label: '重新验证', description: '', requiresConfirmation: false } };
    const source = `{ ...${responders()},
      get_system_status: (args, fake) => { if (fake.statusFails) throw { schemaVersion: 1, code: 'X', title: '读取失败', message: 'm' };
        return ${JSON.stringify(status())}; },
      get_repair_plan: () => (${JSON.stringify(plan)}),
      run_repair: (args, fake) => { fake.statusFails = true; return { changed: true, summary: 's' }; } }`;
    await withPage(source, async (page) => {
      await page.click('#deepDiagnosisButton');
      await settle(page, 'deep', PASSED);
      await toast(page, '深度诊断通过');
      await page.locator('#repairActionButton:not(.hidden)').click();
      await toast(page, '修复已完成');
      assert.equal(await text(page, 'repairTitle'), '暂时无法生成修复方案', 'the status read failed');
      assert.equal(await visible(page, 'deepDiagnosisStale'), true);
    });
  });
});

describe('hostile backend text', () => {
  it('goes in as text everywhere', async () => {
    const s = status({ platform: HOSTILE, app: { detail: HOSTILE }, router: { detail: HOSTILE, reachable: false }, config: { path: HOSTILE } });
    const plan = { state: 'action_available', title: HOSTILE, detail: HOSTILE, errorCode: HOSTILE,
      action: { id: 'x', label: HOSTILE, description: HOSTILE, requiresConfirmation: true } };
    await withPage(responders(s, `get_repair_plan: () => (${JSON.stringify(plan)}),`), async (page) => {
      await page.locator('#repairActionButton:not(.hidden)').waitFor();
      for (const id of ['repairTitle', 'repairDetail', 'repairErrorCode', 'repairActionLabel'])
        assert.equal(await text(page, id), HOSTILE, id);
      assert.equal(await text(page, 'diagConfigPath'), HOSTILE);
      await page.click('#repairActionButton');
      await page.locator('#confirmOverlay:not(.hidden)').waitFor();
      assert.equal(await text(page, 'confirmMessage'), HOSTILE);
      await page.click('#confirmAcceptButton');
      await settle(page, 'repair', { schemaVersion: 1, code: 'REPAIR_EXECUTION_FAILED', title: HOSTILE, message: HOSTILE }, true);
      await page.locator('#repairResult:not(.hidden)').waitFor();
      assert.equal(await text(page, 'repairResult'), HOSTILE);  // title and message alike: shown once
      await page.click('#deepDiagnosisButton');
      await settle(page, 'deep', { ok: true, summary: HOSTILE, items: [{ name: HOSTILE, status: HOSTILE, detail: HOSTILE }] });
      await toast(page, '深度诊断通过');
      assert.equal(await text(page, 'deepDiagnosisSummary'), HOSTILE);
      assert.equal(await page.locator('#diagnosticsView img').count(), 1);  // the group QR only
    });
  });
});
