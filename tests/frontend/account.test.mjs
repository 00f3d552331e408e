// The Codex account view against the scripted bridge: login looks, the account rows, usage windows
// and credits, local data, connectivity, import and its refusals, and hostile outside text.
import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { serve, openPage, closeBrowser, calls, settle } from './harness.mjs';
import { status } from './fixtures.mjs';

let server;
before(async () => { server = await serve(); });
after(async () => { await closeBrowser(); await server.close(); });

const localData = (patch = {}) => ({
  sessionCount: 3, archivedSessionCount: 0, latestSessionAt: '2026-02-01T10:00:00Z',
  recentThreads: [{ id: 't-1', name: '修复登录', updatedAt: '2026-02-01T10:00:00Z' }, { id: 't-2', name: '', updatedAt: null }],
  totalBytes: 2048, sessionsBytes: 1024, logsBytes: 512, codexHome: '/home/ana/.codex', ...patch,
});
const usage = (patch = {}) => ({
  fetchedAt: '2026-02-01T10:00:00Z', allowed: true, limitReached: false,
  primaryWindow: { usedPercent: 42, limitWindowSeconds: 18000, resetAfterSeconds: 60, resetAt: '2026-02-01T12:00:00Z' },
  secondaryWindow: null, credits: null, ...patch,
});
const account = (patch = {}) => ({
  schemaVersion: 1, loginState: 'chatgpt', authMode: 'chatgpt', authPath: '/home/ana/.codex/auth.json',
  lastRefresh: '2026-02-01T09:00:00Z',
  profile: { email: 'ana@example.com', name: 'Ana', planType: 'plus', accountId: 'acct-1', tokenExpiresAt: null },
  snapshot: null, snapshotPath: '/home/ana/Library/Application Support/Tessaly/runtime/account-snapshot.json',
  localData: localData(), message: '已登录 ana@example.com，可导入到本地', ...patch,
});
const connectivity = (overall, usageState = 'ok', authState = 'ok') => ({
  schemaVersion: 1, checkedAt: '2026-02-01T10:00:00Z', overall, message: `结论 ${overall}`,
  usageEndpoint: { label: '用量接口', host: 'chatgpt.com', state: usageState, httpCode: 401, latencyMs: 120, detail: '服务可达（HTTP 401）' },
  authEndpoint: { label: '登录刷新', host: 'auth.openai.com', state: authState, httpCode: null, latencyMs: 7, detail: '域名解析失败' },
});
const envelope = (code, title, message) => ({ schemaVersion: 1, code, stage: 'account_import', title, message,
  recoverable: true, suggestedAction: 'run_codex_login', supportId: 'TY-1', technical: { detail: '' } });

function responders(statusValue, extra = '') {
  return `{
    get_system_status: () => (${JSON.stringify(status())}),
    get_codex_account_status: () => (${JSON.stringify(statusValue)}),
    check_codex_connectivity: () => (${JSON.stringify(connectivity('ok'))}),
    ${extra}
  }`;
}

async function withView(source, body, options = {}) {
  const page = await openPage(server.origin, source, options);
  try {
    await page.evaluate(() => document.getElementById('accountNavToggle').click());
    await page.locator('.nav-item[data-view="account"]').click();
    await body(page);
    assert.deepEqual(page.errors, []);
  } finally {
    await page.done();
  }
}

const textOf = (page, id) => page.locator(`#${id}`).textContent();
const hidden = (page, id) => page.locator(`#${id}`).evaluate((e) => e.classList.contains('hidden'));
const waitText = (page, id, expected) => page.waitForFunction(([i, t]) => document.getElementById(i).textContent === t, [id, expected]);

describe('account status', () => {
  it('draws a ChatGPT login, its rows and the local data', async () => {
    await withView(responders(account()), async (page) => {
      await waitText(page, 'accountStatusTitle', '当前 Codex 账号：ana@example.com');
      assert.equal(await textOf(page, 'accountStatusDetail'), '已登录 ana@example.com，可导入到本地');
      assert.equal(await textOf(page, 'accountLoginBadge'), '已登录');
      assert.equal(await textOf(page, 'accountAuthMode'), 'Codex 账号');
      assert.equal(await textOf(page, 'accountPlan'), 'Codex Plus');
      assert.equal(await textOf(page, 'accountId'), 'acct-1');
      assert.match(await textOf(page, 'accountLastRefresh'), /^2026\/02\/01 \d\d:00:00$/);
      assert.equal(await page.locator('#importAccountButton').isDisabled(), false);
      assert.equal(await textOf(page, 'importAccountLabel'), '导入到本地');
      assert.equal(await textOf(page, 'accountUsageBadge'), '未导入');
      assert.equal(await textOf(page, 'localDataBadge'), '3 个会话');
      assert.equal(await textOf(page, 'localArchivedCount'), '无');
      assert.equal(await textOf(page, 'localStorageBytes'), '2.0 KB');
      assert.equal(await page.locator('#localStorageBytes').getAttribute('title'), '会话 1.0 KB · 日志 512 B');
      const items = await page.locator('#recentThreadList li .thread-name').allTextContents();
      assert.deepEqual(items, ['修复登录', '未命名会话']);
      assert.equal(await page.locator('#recentThreadList li .thread-time').nth(1).textContent(), '未知');
      assert.equal(await textOf(page, 'accountSnapshotTime'), '尚未导入');
      assert.equal(await page.locator('#accountSnapshotPath').getAttribute('title'),
        '/home/ana/Library/Application Support/Tessaly/runtime/account-snapshot.json');
    });
  });

  // Session files that the thread index does not list (`codex exec` writes no index): the empty
  // list says why, instead of "none" under a count of several.
  const unlisted = (n) => `本机有 ${n} 个会话文件，但 Codex 的会话索引 session_index.jsonl 中没有会话，因此这里不列出：codex exec 的运行不写入该索引，助手也不读取会话内容。`;
  for (const c of [
    { why: 'no session files', sessions: 0, archived: 0, empty: '暂无会话记录' },
    { why: 'session files, none indexed', sessions: 4, archived: 0, empty: unlisted(4) },
    { why: 'archived ones too', sessions: 2, archived: 1, empty: unlisted(3) },
  ]) {
    it(`an empty thread list with ${c.why}`, async () => {
      const local = localData({ sessionCount: c.sessions, archivedSessionCount: c.archived, recentThreads: [] });
      await withView(responders(account({ localData: local })), async (page) => {
        await waitText(page, 'localSessionCount', `${c.sessions} 个`);
        assert.equal(await hidden(page, 'recentThreadEmpty'), false);
        assert.equal(await textOf(page, 'recentThreadEmpty'), c.empty);
      });
    });
  }

  const looks = [
    { why: 'API key', value: account({ loginState: 'api_key', profile: null, message: 'API 消息' }), title: 'API Key 登录', badge: 'API Key 登录', mode: 'API Key' },
    { why: 'not logged in', value: account({ loginState: 'not_logged_in', profile: null, message: '未登录消息' }), title: '未登录', badge: '未登录', mode: '未登录' },
    { why: 'unknown state', value: account({ loginState: 'odd', profile: null }), title: '未知', badge: '未知', mode: '未登录' },
    { why: 'no email', value: account({ profile: { email: null, name: null, planType: 'enterprise_x', accountId: null } }), title: '已登录 Codex 账号', badge: '已登录', mode: 'Codex 账号', plan: 'enterprise_x', enabled: true },
  ];
  for (const c of looks) {
    it(`the ${c.why} look`, async () => {
      await withView(responders(c.value), async (page) => {
        await waitText(page, 'accountStatusTitle', c.title);
        assert.equal(await textOf(page, 'accountLoginBadge'), c.badge);
        assert.equal(await textOf(page, 'accountAuthMode'), c.mode);
        if (c.plan) assert.equal(await textOf(page, 'accountPlan'), c.plan);
        assert.equal(await page.locator('#importAccountButton').isDisabled(), !c.enabled);
      });
    });
  }

  it('falls back to the snapshot fields and shows its usage', async () => {
    const snap = { schemaVersion: 1, importedAt: '2026-02-01T10:00:00Z', email: 'snap@example.com', name: 'Snap', planType: 'pro',
      accountId: 'acct-s', usage: usage({ secondaryWindow: { usedPercent: 100, limitWindowSeconds: 604800, resetAfterSeconds: 0, resetAt: null },
        credits: { hasCredits: true, unlimited: false, balance: '12.5' } }) };
    await withView(responders(account({ loginState: 'api_key', profile: null, snapshot: snap })), async (page) => {
      await waitText(page, 'accountEmail', 'snap@example.com');
      assert.equal(await textOf(page, 'accountPlan'), 'Codex Pro');
      assert.equal(await textOf(page, 'accountUsageBadge'), '正常');
      assert.equal(await textOf(page, 'primaryWindowPercent'), '已用 42%');
      assert.match(await textOf(page, 'primaryWindowReset'), /^预计 .* 重置（窗口 5 小时）$/);
      assert.equal(await hidden(page, 'secondaryWindowRow'), false);
      assert.equal(await textOf(page, 'secondaryWindowReset'), '重置时间未知（窗口 7 天）');
      assert.equal(await page.locator('#secondaryWindowRow').evaluate((e) => e.classList.contains('limit-reached')), true);
      assert.equal(await page.locator('#secondaryWindowBar').evaluate((e) => e.style.width), '100%');
      assert.equal(await textOf(page, 'accountCreditsText'), '剩余额度：12.5');
      assert.equal(await textOf(page, 'importAccountLabel'), '重新导入');
    });
  });

  const usageCases = [
    { usage: usage({ limitReached: true }), badge: '已达上限', tone: 'error' },
    { usage: usage({ allowed: false }), badge: '不可用', tone: 'error' },
    { usage: usage({ credits: { hasCredits: false, unlimited: true, balance: null } }), credits: '当前账号额度不受限' },
    { usage: usage({ credits: { hasCredits: false, unlimited: false, balance: '9' } }), credits: null },
    { usage: usage({ primaryWindow: { usedPercent: 1, limitWindowSeconds: 90, resetAfterSeconds: 0, resetAt: 'soon-ish' } }), reset: '预计 soon-ish 重置（窗口 2 分钟）' },
    { usage: usage({ primaryWindow: { usedPercent: 1, limitWindowSeconds: 20, resetAfterSeconds: 0, resetAt: null } }), reset: '重置时间未知（窗口 1 分钟）' },
    { usage: usage({ primaryWindow: { usedPercent: 1, limitWindowSeconds: 43200, resetAfterSeconds: 0, resetAt: null } }), reset: '重置时间未知（窗口 1 天）' },
    { usage: usage({ primaryWindow: { usedPercent: 1, limitWindowSeconds: 3600, resetAfterSeconds: 0, resetAt: null } }), reset: '重置时间未知（窗口 1 小时）' },
    { usage: usage({ primaryWindow: null }), reset: '导入后显示重置时间', percent: '--' },
  ];
  for (const [i, c] of usageCases.entries()) {
    it(`usage case ${i + 1}`, async () => {
      const snap = { schemaVersion: 1, importedAt: '2026-02-01T10:00:00Z', email: null, name: null, planType: null, accountId: null, usage: c.usage };
      await withView(responders(account({ snapshot: snap })), async (page) => {
        await waitText(page, 'accountSnapshotTime', await page.evaluate(() => new Date('2026-02-01T10:00:00Z').toLocaleString('zh-CN',
          { year: 'numeric', month: '2-digit', day: '2-digit', hour: '2-digit', minute: '2-digit', second: '2-digit', hour12: false })));
        if (c.badge) {
          assert.equal(await textOf(page, 'accountUsageBadge'), c.badge);
          assert.equal(await page.locator('#accountUsageBadge').getAttribute('class'), `badge ${c.tone}`);
        }
        if (c.credits !== undefined) {
          assert.equal(await hidden(page, 'accountCreditsRow'), c.credits === null);
          if (c.credits) assert.equal(await textOf(page, 'accountCreditsText'), c.credits);
        }
        if (c.reset) assert.equal(await textOf(page, 'primaryWindowReset'), c.reset);
        if (c.percent) assert.equal(await textOf(page, 'primaryWindowPercent'), c.percent);
        assert.equal(await hidden(page, 'secondaryWindowRow'), true);
      });
    });
  }

  it('a failed read', async () => {
    const source = `{ get_system_status: () => (${JSON.stringify(status())}),
      get_codex_account_status: () => { throw ${JSON.stringify(envelope('LOGIN', '读不了', '登录文件坏了'))}; },
      check_codex_connectivity: () => (${JSON.stringify(connectivity('ok'))}) }`;
    await withView(source, async (page) => {
      await waitText(page, 'accountStatusTitle', '读取登录状态失败');
      assert.equal(await textOf(page, 'accountStatusDetail'), '读不了：登录文件坏了');
      assert.equal(await textOf(page, 'accountLoginBadge'), '读取失败');
      assert.equal(await page.locator('#importAccountButton').isDisabled(), true);
    });
  });
});

describe('import', () => {
  it('imports, then offers to import again', async () => {
    const after = account({ snapshot: { schemaVersion: 1, importedAt: '2026-02-01T10:00:00Z', email: 'ana@example.com', name: null,
      planType: null, accountId: null, usage: usage() }, message: '已把当前账号信息导入到本地' });
    await withView(responders(account(), `import_codex_account: (args, fake) => fake.defer('import')`), async (page) => {
      await waitText(page, 'importAccountLabel', '导入到本地');
      await page.locator('#importAccountButton').click();
      assert.equal(await textOf(page, 'importAccountLabel'), '正在导入');
      assert.equal(await page.locator('#importAccountButton').isDisabled(), true);
      await settle(page, 'import', after);
      await waitText(page, 'importAccountLabel', '重新导入');
      assert.equal(await textOf(page, 'accountStatusDetail'), '已把当前账号信息导入到本地');
      assert.equal(await page.locator('#importAccountButton').isDisabled(), false);
      assert.equal(await textOf(page, 'accountUsageBadge'), '正常');
      assert.equal((await calls(page, 'import_codex_account')).length, 1);
    });
  });

  // "重新读取" is still out when "导入到本地" is clicked; the import answers first, the older read last.
  const lateReads = [
    { why: 'a read without a snapshot', failed: false, answer: account() },
    { why: 'a failed read', failed: true, answer: envelope('LOGIN', '读不了', '登录文件坏了') },
  ];
  for (const late of lateReads) {
    it(`an import is not drawn over by ${late.why} that began before it ended`, async () => {
      const after = account({ snapshot: { schemaVersion: 1, importedAt: '2026-02-01T10:00:00Z', email: 'ana@example.com', name: null,
        planType: null, accountId: null, usage: usage() }, message: '已把当前账号信息导入到本地' });
      const extra = `import_codex_account: (args, fake) => fake.defer('import'),
        get_codex_account_status: (args, fake) => (fake.reads = (fake.reads || 0) + 1) === 1 ? ${JSON.stringify(account())} : fake.defer('read')`;
      await withView(responders(account(), extra), async (page) => {
        await waitText(page, 'importAccountLabel', '导入到本地');
        await page.locator('#refreshAccountButton').click();
        await page.locator('#importAccountButton').click();
        assert.equal((await calls(page, 'get_codex_account_status')).length, 2);
        await settle(page, 'import', after);
        await waitText(page, 'importAccountLabel', '重新导入');
        assert.equal(await settle(page, 'read', late.answer, late.failed), true);
        // A task after the answer: every continuation of it has run by then.
        await page.evaluate(() => new Promise((resolve) => setTimeout(resolve, 0)));
        assert.equal(await textOf(page, 'importAccountLabel'), '重新导入');
        assert.equal(await textOf(page, 'accountStatusDetail'), '已把当前账号信息导入到本地');
        assert.equal(await textOf(page, 'accountUsageBadge'), '正常');
        assert.notEqual(await textOf(page, 'accountSnapshotTime'), '尚未导入');

        // A read that begins after the import is drawn as ever.
        await page.locator('#refreshAccountButton').click();
        await settle(page, 'read', account({ message: '第三次读取' }));
        await waitText(page, 'accountStatusDetail', '第三次读取');
        assert.equal(await textOf(page, 'accountSnapshotTime'), '尚未导入');
      });
    });
  }

  const refusals = [
    envelope('ACCOUNT_NOT_LOGGED_IN', '未检测到 Codex 登录', '请先在终端运行 codex login，再回到此页导入。'),
    envelope('ACCOUNT_API_KEY_MODE', '当前是 API Key 登录方式', 'API Key 登录没有可导入的账号配额信息。'),
    envelope('ACCOUNT_AUTH_EXPIRED', 'Codex 登录状态已过期', '请在终端运行 codex login 重新登录后，再回到此页导入。'),
    envelope('OPERATION_BUSY', '正在处理', '另一个操作正在进行'),
  ];
  for (const refusal of refusals) {
    it(`a refused import: ${refusal.code}`, async () => {
      await withView(responders(account(), `import_codex_account: () => { throw ${JSON.stringify(refusal)}; }`), async (page) => {
        await waitText(page, 'importAccountLabel', '导入到本地');
        await page.locator('#importAccountButton').click();
        await waitText(page, 'accountStatusTitle', '导入未完成');
        assert.equal(await textOf(page, 'accountStatusDetail'), `${refusal.title}：${refusal.message}`);
        assert.equal(await textOf(page, 'accountEmail'), 'ana@example.com', 'the held status stays drawn');
        assert.equal(await page.locator('#importAccountButton').isDisabled(), false);
      });
    });
  }
});

describe('connectivity', () => {
  const cases = [
    { value: connectivity('ok'), badge: '正常', tone: 'success' },
    { value: connectivity('partial', 'ok', 'unreachable'), badge: '部分异常', tone: 'pending', auth: '无法连接（auth.openai.com）' },
    { value: connectivity('blocked', 'geo_blocked', 'unreachable'), badge: '异常', tone: 'error', usage: '地区限制（chatgpt.com） · 120ms' },
    { value: { overall: 'weird', message: null, usageEndpoint: null, authEndpoint: null }, badge: '未知', tone: 'neutral', usage: '--', hint: '' },
  ];
  for (const c of cases) {
    it(`draws ${c.value.overall}`, async () => {
      const source = `{ get_system_status: () => (${JSON.stringify(status())}),
        get_codex_account_status: () => (${JSON.stringify(account())}),
        check_codex_connectivity: () => (${JSON.stringify(c.value)}) }`;
      await withView(source, async (page) => {
        await waitText(page, 'accountConnectivityBadge', c.badge);
        assert.equal(await page.locator('#accountConnectivityBadge').getAttribute('class'), `badge ${c.tone}`);
        assert.equal(await textOf(page, 'accountConnectivityHint'), c.hint ?? c.value.message);
        if (c.usage) assert.equal(await textOf(page, 'accountUsageEndpointState'), c.usage);
        if (c.auth) assert.equal(await textOf(page, 'accountAuthEndpointState'), c.auth);
        if (c.value.usageEndpoint) {
          assert.equal(await page.locator('#accountUsageEndpointState').getAttribute('title'), c.value.usageEndpoint.detail);
        } else {
          assert.equal(await page.locator('#accountUsageEndpointState').getAttribute('title'), null);
        }
      });
    });
  }

  it('runs one check at a time and shows a failure', async () => {
    const source = `{ get_system_status: () => (${JSON.stringify(status())}),
      get_codex_account_status: () => (${JSON.stringify(account())}),
      check_codex_connectivity: (args, fake) => fake.defer('check') }`;
    await withView(source, async (page) => {
      await waitText(page, 'accountConnectivityBadge', '检测中');
      assert.equal(await page.locator('#checkConnectivityButton').isDisabled(), true);
      await page.evaluate(() => { document.getElementById('checkConnectivityButton').disabled = false; });
      await page.locator('#checkConnectivityButton').click();
      await page.locator('#checkConnectivityButton').click();
      assert.equal((await calls(page, 'check_codex_connectivity')).length, 1);
      await settle(page, 'check', envelope('OPERATION_BUSY', '正在处理', '另一个操作正在进行'), true);
      await waitText(page, 'accountConnectivityBadge', '检测失败');
      assert.equal(await textOf(page, 'accountConnectivityHint'), '正在处理：另一个操作正在进行');
      assert.equal(await page.locator('#checkConnectivityButton').isDisabled(), false);
    });
  });
});

describe('outside text', () => {
  it('goes in as text, never markup', async () => {
    const evil = '<img src=x onerror="window.__pwned=1">';
    const value = account({
      profile: { email: evil, name: evil, planType: evil, accountId: evil },
      message: evil, snapshotPath: evil,
      localData: localData({ codexHome: evil, recentThreads: [{ id: evil, name: evil, updatedAt: evil }] }),
    });
    const check = connectivity('ok');
    check.usageEndpoint.host = evil;
    check.usageEndpoint.detail = evil;
    check.message = evil;
    const source = `{ get_system_status: () => (${JSON.stringify(status())}),
      get_codex_account_status: () => (${JSON.stringify(value)}),
      check_codex_connectivity: () => (${JSON.stringify(check)}) }`;
    await withView(source, async (page) => {
      await waitText(page, 'accountEmail', evil);
      await waitText(page, 'accountConnectivityHint', evil);
      assert.equal(await page.locator('#accountView img').count(), 0);
      assert.equal(await page.evaluate(() => window.__pwned), undefined);
      assert.equal(await textOf(page, 'accountStatusTitle'), `当前 Codex 账号：${evil}`);
      // The e-mail in the title is isolated from the page's words, as the overview's model is.
      assert.equal(await page.locator('#accountStatusTitle bdi').textContent(), evil);
      assert.equal(await page.locator('#recentThreadList .thread-time').textContent(), evil);
    });
  });
});

describe('without the bridge', () => {
  it('shows the preview look', async () => {
    await withView('{}', async (page) => {
      await waitText(page, 'accountStatusTitle', '界面预览模式');
      assert.equal(await textOf(page, 'accountStatusDetail'), '请从 Tessaly桌面程序打开以读取登录状态。');
    }, { bridge: false });
  });
});
