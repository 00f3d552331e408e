// The update and lifecycle panels of the help view against the scripted bridge: the phase table,
// progress, buttons, the silent check on the clock, the one health confirmation, hostile notes,
// and the lifecycle rows and actions.
import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { serve, openPage, closeBrowser, calls, emit, settle } from './harness.mjs';
import { status } from './fixtures.mjs';

let server;
before(async () => { server = await serve(); });
after(async () => { await closeBrowser(); await server.close(); });

const update = (patch = {}) => ({
  schemaVersion: 1, phase: 'idle', currentVersion: '0.9.16', channel: 'internal-test', platform: 'linux',
  architecture: 'x86_64', configured: true, availableVersion: null, releaseNotes: null, publishedAt: null,
  checkedAt: null, downloadedBytes: 0, totalBytes: null, progressPercent: null, verification: 'not_started',
  canCheck: true, canDownload: false, canInstall: false, requiresRestart: false, blockerCode: null,
  blockerMessage: null, lastUpdate: null, ...patch,
});

const lifecycle = (patch = {}) => ({
  schemaVersion: 1, assistantUninstallMode: 'unavailable', assistantUninstallAvailable: false,
  managedConfigPresent: true, assistantDataPresent: true, dataRemovalBlocked: true, officialAppInstalled: true,
  officialAppTrusted: true, ...patch,
});

function responders(updateStatus, lifecycleStatus = lifecycle(), extra = '') {
  return `{
    get_system_status: () => (${JSON.stringify(status())}),
    get_assistant_update_status: () => (${JSON.stringify(updateStatus)}),
    confirm_assistant_update_health: (args, fake) => (${JSON.stringify(updateStatus)}),
    check_for_assistant_update: (args, fake) => fake.defer('check'),
    download_assistant_update: (args, fake) => fake.defer('download'),
    install_assistant_update: (args, fake) => fake.defer('install'),
    get_lifecycle_status: () => (${JSON.stringify(lifecycleStatus)}),
    run_lifecycle_action: (args, fake) => fake.defer('lifecycle'),
    ${extra}
  }`;
}

async function withPage(source, options, body) {
  const page = await openPage(server.origin, source, options);
  try {
    await page.locator('.nav-item[data-view="diagnostics"]').click();
    await body(page);
    assert.deepEqual(page.errors, []);
  } finally {
    await page.done();
  }
}

const textOf = (page, id) => page.locator(`#${id}`).textContent();
const hidden = (page, id) => page.locator(`#${id}`).evaluate((e) => e.classList.contains('hidden'));
const disabled = (page, id) => page.locator(`#${id}`).isDisabled();

describe('update panel', () => {
  const cases = [
    { status: update({ phase: 'not_configured', configured: false, canCheck: false }), badge: '未启用', tone: 'neutral',
      detail: '当前版本 0.9.16；此构建没有受信任的更新服务。', check: 'hidden' },
    { status: update(), badge: '未检查', tone: 'neutral', detail: '当前版本 0.9.16，可检查是否有新版本。', check: 'enabled' },
    { status: update({ phase: 'checking', canCheck: false }), badge: '检查中', tone: 'pending', detail: '正在连接受信任的更新服务。', check: 'disabled' },
    { status: update({ phase: 'up_to_date' }), badge: '已是最新', tone: 'success', detail: '当前版本 0.9.16 已是此通道的最新版本。', check: 'enabled' },
    { status: update({ phase: 'available', availableVersion: '0.9.17', canDownload: true }), badge: '有新版本', tone: 'warning',
      detail: '可更新到 0.9.17，下载后会验证更新签名。', check: 'enabled', download: true },
    { status: update({ phase: 'available', canDownload: true }), badge: '有新版本', tone: 'warning', detail: '可更新到 新版本，下载后会验证更新签名。', check: 'enabled', download: true },
    { status: update({ phase: 'downloading', availableVersion: '0.9.17', canCheck: false, downloadedBytes: 2048, totalBytes: 4096, progressPercent: 50 }),
      badge: '下载中', tone: 'pending', detail: '正在下载 0.9.17。', check: 'disabled', progress: '2.0 KB / 4.0 KB', percent: '50%' },
    { status: update({ phase: 'downloading', canCheck: false, downloadedBytes: 512 }), badge: '下载中', tone: 'pending', detail: '正在下载 助手更新。',
      check: 'disabled', progress: '已下载 512 B', percent: '0%' },
    { status: update({ phase: 'ready_to_install', availableVersion: '0.9.17', canDownload: true, canInstall: true, downloadedBytes: 4096, totalBytes: 4096, progressPercent: 100 }),
      badge: '已验证', tone: 'success', detail: '0.9.17 已下载并通过签名验证。', check: 'enabled', install: true, progress: '已验证 4.0 KB', percent: '100%' },
    { status: update({ phase: 'installing', canCheck: false }), badge: '安装中', tone: 'pending', detail: '正在启动系统安装程序，助手即将关闭。', check: 'disabled' },
    { status: update({ phase: 'restart_required', canCheck: false, requiresRestart: true }), badge: '等待重启', tone: 'warning', detail: '更新已安装，正在重新启动助手。', check: 'disabled' },
    { status: update({ phase: 'failed', blockerMessage: '签名无效' }), badge: '未完成', tone: 'error', detail: '签名无效', check: 'enabled' },
    { status: update({ phase: 'failed' }), badge: '未完成', tone: 'error', detail: '更新操作未能完成，当前版本保持不变。', check: 'enabled' },
    { status: update({ phase: 'martian' }), badge: '未知', tone: 'neutral', detail: '更新状态无法识别。', check: 'enabled' },
  ];
  it('draws every phase of the table', async () => {
    await withPage(responders(update({ phase: 'up_to_date' })), {}, async (page) => {
      await page.locator('#assistantUpdateState', { hasText: '已是最新' }).waitFor();
      for (const c of cases) {
        await emit(page, 'assistant-update-status', c.status);
        assert.equal(await textOf(page, 'assistantUpdateState'), c.badge, c.status.phase);
        assert.equal(await page.locator('#assistantUpdateState').getAttribute('class'), `badge ${c.tone}`);
        assert.equal(await textOf(page, 'assistantUpdateDetail'), c.detail);
        assert.equal(await hidden(page, 'checkAssistantUpdateButton'), c.check === 'hidden', `${c.status.phase} check shown`);
        if (c.check !== 'hidden') assert.equal(await disabled(page, 'checkAssistantUpdateButton'), c.check === 'disabled', `${c.status.phase} check enabled`);
        assert.equal(await hidden(page, 'downloadAssistantUpdateButton'), !c.download, `${c.status.phase} download`);
        assert.equal(await hidden(page, 'installAssistantUpdateButton'), !c.install, `${c.status.phase} install`);
        assert.equal(await hidden(page, 'assistantUpdateProgress'), !c.progress);
        if (c.progress) {
          assert.equal(await textOf(page, 'assistantUpdateProgressText'), c.progress);
          assert.equal(await textOf(page, 'assistantUpdatePercent'), c.percent);
        }
        assert.equal(await textOf(page, 'versionLabel'), 'Tessaly 0.9.16');
      }
    });
  });

  it('shows release notes as text', async () => {
    const notes = '<img src=x onerror="window.__pwned=1">修复';
    await withPage(responders(update({ phase: 'available', availableVersion: '0.9.17', canDownload: true, releaseNotes: notes })), {}, async (page) => {
      await page.locator('#assistantUpdateState', { hasText: '有新版本' }).waitFor();
      assert.equal(await textOf(page, 'assistantUpdateNotes'), notes);
      assert.equal(await page.locator('#assistantUpdateNotes img').count(), 0);
      assert.equal(await page.evaluate(() => window.__pwned), undefined);
    });
  });

  const silent = [
    { name: 'idle', status: update(), checks: 1 },
    { name: 'failed', status: update({ phase: 'failed', blockerMessage: 'x' }), checks: 1 },
    { name: 'up to date', status: update({ phase: 'up_to_date' }), checks: 0 },
    { name: 'not configured', status: update({ phase: 'not_configured', configured: false, canCheck: false }), checks: 0 },
  ];
  for (const c of silent) {
    it(`runs the silent check 2,500 ms after the first read when ${c.name}`, async () => {
      const source = responders(c.status, lifecycle(), "get_assistant_update_status: (args, fake) => fake.defer('status'),");
      await withPage(source, { clock: true }, async (page) => {
        // The clock stands still from here; the timer starts when the first read answers.
        await page.clock.pauseAt((await page.evaluate(() => Date.now())) + 1000);
        await settle(page, 'status', c.status);
        await page.waitForFunction(() => !document.querySelector('#assistantUpdateDetail').textContent.startsWith('正在读取'));
        await page.clock.runFor(2400);
        assert.equal((await calls(page, 'check_for_assistant_update')).length, 0);
        await page.clock.runFor(200);
        assert.equal((await calls(page, 'check_for_assistant_update')).length, c.checks);
        if (c.checks) {
          // Silent: a failure shows in the panel but as no toast.
          await settle(page, 'check', { schemaVersion: 1, code: 'UPDATE_CHECK_FAILED', title: '无法检查助手更新', message: '更新服务暂时不可用' }, true);
          await page.locator('#assistantUpdateState', { hasText: '未完成' }).waitFor();
          assert.equal(await page.locator('#actionToast.visible').count(), 0);
        }
        await page.clock.runFor(10000);
        assert.equal((await calls(page, 'check_for_assistant_update')).length, c.checks);
      });
    });
  }

  it('confirms the health once per page life, after the first system status', async () => {
    await withPage(responders(update()), {}, async (page) => {
      await page.locator('#assistantUpdateState', { hasText: '未检查' }).waitFor();
      await page.waitForFunction(() => window.__fake.calls.some((c) => c.name === 'confirm_assistant_update_health'));
      // A second status read (on focus) hands the status to the views again.
      await page.evaluate(() => window.dispatchEvent(new Event('focus')));
      await page.waitForFunction(() => window.__fake.calls.filter((c) => c.name === 'get_system_status').length === 2);
      // Its answer is handled in the microtasks that follow; one task later they have all run.
      await page.evaluate(() => new Promise((resolve) => setTimeout(resolve, 0)));
      assert.equal((await calls(page, 'confirm_assistant_update_health')).length, 1);
    });
  });

  // The page's own clicks, without waiting for frames that a paused clock never draws.
  const press = (page, id) => page.evaluate((i) => document.getElementById(i).click(), id);
  const countChecks = async (page) => (await calls(page, 'check_for_assistant_update')).length;
  const race = [
    { name: 'a check and a download by the user keep the verified package', checks: 1, steps: async (page) => {
      await press(page, 'checkAssistantUpdateButton');
      assert.equal(await settle(page, 'check', update({ phase: 'available', availableVersion: '0.9.17', canDownload: true })), true);
      await page.locator('#downloadAssistantUpdateButton:not([disabled])').waitFor();
      await press(page, 'downloadAssistantUpdateButton');
      assert.equal(await settle(page, 'download', update({ phase: 'ready_to_install', availableVersion: '0.9.17',
        canDownload: true, canInstall: true, downloadedBytes: 200, totalBytes: 200, progressPercent: 100, verification: 'verified' })), true);
      await page.locator('#installAssistantUpdateButton:not([disabled])').waitFor();
    }, after: async (page) => {
      assert.equal(await textOf(page, 'assistantUpdateState'), '已验证');
      assert.equal(await disabled(page, 'installAssistantUpdateButton'), false);
    } },
    { name: 'a check by the user that fails is not repeated', checks: 1, steps: async (page) => {
      await press(page, 'checkAssistantUpdateButton');
      await settle(page, 'check', { schemaVersion: 1, code: 'UPDATE_CHECK_FAILED', title: '无法检查助手更新', message: '更新服务暂时不可用' }, true);
      await page.locator('#assistantUpdateState', { hasText: '未完成' }).waitFor();
    } },
    { name: 'a status event that moves the phase on stops it', checks: 0, steps: async (page) => {
      await emit(page, 'assistant-update-status', update({ phase: 'available', availableVersion: '0.9.17', canDownload: true }));
      await page.locator('#assistantUpdateState', { hasText: '有新版本' }).waitFor();
    } },
  ];
  for (const c of race) {
    it(`drops the silent check when, within its 2,500 ms, ${c.name}`, async () => {
      const source = responders(update(), lifecycle(), "get_assistant_update_status: (args, fake) => fake.defer('status'),");
      await withPage(source, { clock: true }, async (page) => {
        await page.clock.pauseAt((await page.evaluate(() => Date.now())) + 1000);
        await settle(page, 'status', update());
        await page.locator('#checkAssistantUpdateButton:not([disabled])').waitFor();
        await page.clock.runFor(1000);
        await c.steps(page);
        const before = await countChecks(page);
        await page.clock.runFor(10000);
        assert.equal(await countChecks(page), before);
        assert.equal(before, c.checks);
        if (c.after) await c.after(page);
      });
    });
  }

  // 重新检查 while the silent check runs: the read is put off, not dropped, and runs once the check ends.
  it('reads the status asked for during a check once the check has ended', async () => {
    await withPage(responders(update()), { clock: true }, async (page) => {
      await page.clock.pauseAt((await page.evaluate(() => Date.now())) + 1000);
      await page.locator('#checkAssistantUpdateButton:not([disabled])').waitFor();
      await page.clock.runFor(4000);
      await page.locator('#checkAssistantUpdateButton[disabled]').waitFor();
      const reads = (await calls(page, 'get_system_status')).length;
      await page.locator('#runDiagnosticsButton').click();
      assert.equal((await calls(page, 'get_system_status')).length, reads, 'no read while the check runs');
      assert.equal(await settle(page, 'check', update({ phase: 'up_to_date' })), true);
      await page.waitForFunction((n) => window.__fake.calls.filter((c) => c.name === 'get_system_status').length > n, reads);
      assert.equal((await calls(page, 'get_system_status')).length, reads + 1);
    });
  });

  it('checks and downloads with toasts, and asks before installing', async () => {
    await withPage(responders(update()), {}, async (page) => {
      await page.locator('#assistantUpdateState', { hasText: '未检查' }).waitFor();
      await page.locator('#checkAssistantUpdateButton').click();
      assert.equal(await disabled(page, 'checkAssistantUpdateButton'), true);
      await settle(page, 'check', update({ phase: 'available', availableVersion: '0.9.17', canDownload: true }));
      await page.locator('#actionToast', { hasText: '发现 Tessaly 0.9.17' }).waitFor();
      await page.locator('#downloadAssistantUpdateButton').click();
      await emit(page, 'assistant-update-status', update({ phase: 'downloading', canCheck: false, downloadedBytes: 100, totalBytes: 200, progressPercent: 50 }));
      assert.equal(await textOf(page, 'assistantUpdatePercent'), '50%');
      await settle(page, 'download', update({ phase: 'ready_to_install', availableVersion: '0.9.17', canDownload: true, canInstall: true, downloadedBytes: 200, totalBytes: 200, progressPercent: 100 }));
      await page.locator('#actionToast', { hasText: '更新已下载并通过签名验证' }).waitFor();
      assert.equal(await hidden(page, 'downloadAssistantUpdateButton'), true);

      await page.locator('#installAssistantUpdateButton').click();
      await page.locator('#confirmTitle', { hasText: '安装 Tessaly 0.9.17？' }).waitFor();
      await page.locator('#confirmCancelButton').click();
      assert.equal((await calls(page, 'install_assistant_update')).length, 0);
      await page.locator('#installAssistantUpdateButton').click();
      await page.locator('#confirmAcceptButton').click();
      await page.waitForFunction(() => window.__fake.calls.some((c) => c.name === 'install_assistant_update'));
      await settle(page, 'install', { schemaVersion: 1, code: 'UPDATE_INSTALL_FAILED', title: '助手更新安装失败', message: '当前可运行版本未确认被替换' }, true);
      await page.locator('#assistantUpdateState', { hasText: '未完成' }).waitFor();
      assert.equal(await textOf(page, 'assistantUpdateDetail'), '助手更新安装失败：当前可运行版本未确认被替换');
      assert.equal(await disabled(page, 'installAssistantUpdateButton'), false);
    });
  });
});

describe('lifecycle panel', () => {
  const rows = [
    { name: 'blocked delete, trusted app',
      status: lifecycle(),
      disabled: { uninstallAssistantButton: true, restoreManagedConfigButton: false, deleteAssistantDataButton: true, openOfficialAppManagementButton: false },
      details: { assistantUninstallDetail: '此平台的助手是一个程序文件夹，没有系统卸载入口：先恢复原设置，退出助手后删除该文件夹即可卸载。',
        managedConfigDetail: '检测到助手设置的模型服务；恢复时会保留你的其他设置。',
        assistantDataDetail: '当前仍被 Codex 设置使用，请先恢复原设置。',
        officialAppManagementDetail: '已检测到可信官方应用；卸载由操作系统再次确认。' } },
    { name: 'finder mode, nothing managed, no data, untrusted app',
      status: lifecycle({ assistantUninstallMode: 'finder', assistantUninstallAvailable: true, managedConfigPresent: false,
        assistantDataPresent: false, dataRemovalBlocked: false, officialAppTrusted: false }),
      disabled: { uninstallAssistantButton: false, restoreManagedConfigButton: true, deleteAssistantDataButton: true, openOfficialAppManagementButton: false },
      details: { assistantUninstallDetail: '助手会在 Finder 中定位应用；移到废纸篓不会删除 Codex 应用或设置。',
        managedConfigDetail: '没有助手管理的 Codex 设置，无需恢复。',
        assistantDataDetail: '没有助手运行数据。',
        officialAppManagementDetail: '已检测到应用但可信状态异常；卸载由操作系统再次确认。' } },
    { name: 'data removable, no app',
      status: lifecycle({ managedConfigPresent: false, dataRemovalBlocked: false, officialAppInstalled: false }),
      disabled: { deleteAssistantDataButton: false, openOfficialAppManagementButton: true },
      details: { assistantDataDetail: '可单独删除本机状态、备份、主题和保存的密钥。',
        officialAppManagementDetail: '当前未检测到 Codex 应用；助手卸载不会改变此状态。' } },
  ];
  for (const row of rows) {
    it(`draws the rows: ${row.name}`, async () => {
      await withPage(responders(update(), row.status), {}, async (page) => {
        await page.locator('#lifecycleState', { hasText: '相互独立' }).waitFor();
        for (const [id, value] of Object.entries(row.disabled)) assert.equal(await disabled(page, id), value, id);
        for (const [id, value] of Object.entries(row.details)) assert.equal(await textOf(page, id), value, id);
      });
    });
  }

  // The uninstall hand-off says what it does on the platform the system status names, also when
  // the lifecycle status answers first.
  it('names the file manager on Linux and Finder on macOS', async () => {
    const cases = [
      ['Linux', '助手会在文件管理器中打开助手应用包所在的文件夹；退出 Tessaly 后删除助手应用包文件夹即可卸载，不会删除 Codex 应用或设置。'],
      ['macOS', '助手会在 Finder 中定位应用；移到废纸篓不会删除 Codex 应用或设置。'],
    ];
    for (const [platform, detail] of cases) {
      const source = responders(update(), lifecycle({ assistantUninstallMode: 'finder', assistantUninstallAvailable: true }))
        .replace('get_system_status: () =>', 'get_system_status: (a, fake) => fake.defer("status") ||');
      // The held first status holds the views but the one opened: the page is not waited for.
      await withPage(source, { wait: false }, async (page) => {
        await page.locator('#lifecycleState', { hasText: '相互独立' }).waitFor();
        await settle(page, 'status', status({ platform }));
        await page.locator('#diagPlatform', { hasText: platform }).waitFor();
        assert.equal(await textOf(page, 'assistantUninstallDetail'), detail);
      });
    }
  });

  it('shows the failure look when the status cannot be read', async () => {
    const source = responders(update(), lifecycle(), `get_lifecycle_status: () => { throw { schemaVersion: 1, code: 'INTERNAL_TASK_FAILED', title: '读取失败', message: '稍后再试' }; },`);
    await withPage(source, {}, async (page) => {
      await page.locator('#lifecycleState', { hasText: '检查失败' }).waitFor();
      assert.equal(await textOf(page, 'assistantUninstallDetail'), '读取失败：稍后再试');
      assert.equal(await textOf(page, 'managedConfigDetail'), '未执行任何设置修改。');
      for (const id of ['uninstallAssistantButton', 'restoreManagedConfigButton', 'deleteAssistantDataButton', 'openOfficialAppManagementButton'])
        assert.equal(await disabled(page, id), true, id);
    });
  });

  it('asks before a restore, sends its token, and opens the app management without asking', async () => {
    await withPage(responders(update(), lifecycle()), {}, async (page) => {
      await page.locator('#lifecycleState', { hasText: '相互独立' }).waitFor();
      await page.locator('#restoreManagedConfigButton').click();
      await page.locator('#confirmTitle', { hasText: '恢复助手修改前的 Codex 设置？' }).waitFor();
      await page.locator('#confirmAcceptButton').click();
      await page.waitForFunction(() => window.__fake.calls.some((c) => c.name === 'run_lifecycle_action'));
      assert.deepEqual((await calls(page, 'run_lifecycle_action'))[0].args,
        { request: { actionId: 'restore_pre_assistant_config', confirmation: 'RESTORE_MANAGED_CONFIGURATION' } });
      for (const id of ['uninstallAssistantButton', 'restoreManagedConfigButton', 'deleteAssistantDataButton', 'openOfficialAppManagementButton'])
        assert.equal(await disabled(page, id), true, id);
      await settle(page, 'lifecycle', { summary: '已恢复助手修改前的 Codex 设置' });
      await page.locator('#lifecycleResult', { hasText: '已恢复助手修改前的 Codex 设置' }).waitFor();
      const reads = (await calls(page, 'get_system_status')).length;
      assert.ok(reads >= 2);

      await page.locator('#openOfficialAppManagementButton').click();
      await page.waitForFunction(() => window.__fake.calls.filter((c) => c.name === 'run_lifecycle_action').length === 2);
      assert.equal(await page.locator('#confirmOverlay:not(.hidden)').count(), 0);
      await settle(page, 'lifecycle', { schemaVersion: 1, code: 'LIFECYCLE_ACTION_FAILED', title: '操作失败', message: '未能打开' }, true);
      await page.locator('#lifecycleResult.error', { hasText: '操作失败：未能打开' }).waitFor();
    });
  });

  // A result belongs to the state it was shown in: it stays through reads of that state and goes
  // with the first read that found another (the settings restored elsewhere, say).
  it('drops a result once a status read finds another state', async () => {
    const source = responders(update(), lifecycle()).replace('get_system_status: () =>',
      'get_system_status: (a, fake) => fake.status ??');
    await withPage(source, {}, async (page) => {
      await page.locator('#lifecycleState', { hasText: '相互独立' }).waitFor();
      await page.locator('#restoreManagedConfigButton').click();
      await page.locator('#confirmAcceptButton').click();
      await settle(page, 'lifecycle', { summary: '已移除助手管理的 Codex 设置，其他设置保持不变' });
      await page.locator('#lifecycleResult', { hasText: '已移除助手管理的 Codex 设置' }).waitFor();
      const reads = (await calls(page, 'get_system_status')).length;
      await page.click('#runDiagnosticsButton');
      await page.waitForFunction((n) => window.__fake.calls.filter((c) => c.name === 'get_system_status').length > n, reads);
      await page.locator('#lifecycleState', { hasText: '相互独立' }).waitFor();
      assert.equal(await hidden(page, 'lifecycleResult'), false, 'the same state: the result stays');
      await page.evaluate((value) => { window.__fake.status = value; }, status({ config: { present: false, state: 'missing' }, overall: 'action_required' }));
      await page.click('#runDiagnosticsButton');
      await page.waitForFunction(() => document.getElementById('lifecycleResult').classList.contains('hidden'));
    });
  });
});
