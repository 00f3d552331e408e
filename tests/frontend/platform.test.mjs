// The platform account views on the scripted bridge: the setup card, the account view, the
// invitation view, the commission records and the sidebar card, with their number forms.
import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { serve, openPage, closeBrowser, calls, settle, text, visible } from './harness.mjs';
import { NO_CONFIG } from './fixtures.mjs';
import { LOGGED_OUT, PLANS, USAGE, loggedIn } from './platform_fixtures.mjs';

let server;
before(async () => { server = await serve(); });
after(async () => { await closeBrowser(); await server.close(); });

// Responders: the account from fake.account (or `account`), the plans from `plans`; login,
// registration and upgrade wait for the test.
function responders(account, plans = PLANS) {
  return `{
    get_system_status: () => (${JSON.stringify(NO_CONFIG)}),
    get_platform_account_status: (args, fake) => (fake.deferStatus ? fake.defer('get_platform_account_status')
      : fake.account || (${JSON.stringify(account)})),
    platform_list_plans: () => (${JSON.stringify(plans)}),
    platform_login: (args, fake) => fake.defer('platform_login'),
    platform_register: (args, fake) => fake.defer('platform_register'),
    platform_upgrade_plan: (args, fake) => fake.defer('platform_upgrade_plan'),
    platform_logout: () => (${JSON.stringify({ ...LOGGED_OUT, message: '已退出助手账号' })}),
    discover_models: (args) => ({ gateway: args.request.gateway, models: ['glm-5.3'], modelInputModalities: {}, modelPrices: {}, message: 'ok' }),
  }`;
}

async function withPage(account, body, plans = PLANS) {
  const page = await openPage(server.origin, responders(account, plans));
  try {
    await body(page);
    assert.deepEqual(page.errors, []);
  } finally {
    await page.done();
  }
}

const view = (page, name) => page.click(name === 'platform' ? '#sidebarAccount' : `[data-view=${name}]`);
const shown = (page, id) => page.locator(`#${id}`).waitFor();

describe('number forms', () => {
  it('counts and amounts', async () => {
    await withPage(LOGGED_OUT, async (page) => {
      const forms = await page.evaluate(async () => {
        const f = await import('./shell/format.js');
        const counts = [0, 999, 1000, 1500, 999999, 1000000, 2000000, 12345678, -5, 'x', null, NaN].map(f.formatTokenCount);
        const amounts = [0, 1, 1234, -250, 'x', undefined].map(f.formatPlatformAmount);
        const plans = ['free', 'plus', 'pro', 'team', '', 'constructor'].map(f.platformPlanLabel);
        return { counts, amounts, plans };
      });
      assert.deepEqual(forms.counts, ['0', '999', '1.0K', '1.5K', '1000.0K', '1.00M', '2.00M', '12.35M', '-5', '0', '0', '0']);
      assert.deepEqual(forms.amounts, ['¥0.00', '¥0.01', '¥12.34', '¥-2.50', '¥0.00', '¥0.00']);
      assert.deepEqual(forms.plans, ['免费版', 'Plus', 'Pro', 'team', '', 'constructor']);
    });
  });

  const balances = [[1500, '1.5K 积分', '积分 1.5K'], [2000000, '2.00M 积分', '积分 2.00M'], [999, '999 积分', '积分 999']];
  for (const [balance, row, sidebar] of balances) {
    it(`balance ${balance}`, async () => {
      await withPage(loggedIn({ usage: { ...USAGE, balance } }), async (page) => {
        await page.locator('#sidebarAccountBalance', { hasText: sidebar }).waitFor();
        assert.equal(await text(page, 'platformBalance'), row);
      });
    });
  }
});

describe('account view', () => {
  it('logged out', async () => {
    await withPage(LOGGED_OUT, async (page) => {
      await view(page, 'platform');
      await shown(page, 'platformLoggedOutPanel');
      assert.equal(await text(page, 'platformAccountBadge'), '未登录');
      assert.equal(await visible(page, 'platformProfilePanel'), false);
      assert.deepEqual([await text(page, 'sidebarAccountPlan'), await text(page, 'sidebarAccountUsage'),
        await text(page, 'sidebarAccountBalance')], ['平台账号', '未登录', '点击查看']);
      await page.click('#platformGotoLoginButton');
      await shown(page, 'platformLoginForm');
      assert.equal(await text(page, 'platformAuthMessage'), '未登录助手账号');
    });
  });

  it('profile, plan summary, plans, usage and sidebar', async () => {
    await withPage(loggedIn(), async (page) => {
      await view(page, 'platform');
      await page.locator('#platformAccountBadge', { hasText: '已登录' }).waitFor();
      assert.equal(await text(page, 'platformEmail'), 'ann@example.com');
      assert.equal(await text(page, 'platformName'), 'Ann');
      const expiry = await page.evaluate(() => new Date('2027-03-01T00:00:00Z').toLocaleDateString());
      assert.equal(await text(page, 'platformPlan'), `Plus · 每日 30 次 / 不限 token 免费 · ${expiry} 到期`);
      assert.deepEqual([await text(page, 'sidebarAccountPlan'), await text(page, 'sidebarAccountUsage'),
        await text(page, 'sidebarAccountBalance')], ['Plus', '今日 1.5K/不限', '积分 2.00M']);

      await page.locator('#planCards .plan-card').nth(3).waitFor();
      const cards = await page.locator('#planCards .plan-card').evaluateAll((nodes) => nodes.map((n) => ({
        current: n.classList.contains('current'), text: [...n.children].map((c) => c.textContent),
        button: n.querySelector('button').className, disabled: n.querySelector('button').disabled })));
      assert.deepEqual(cards, [
        { current: false, text: ['免费版', '每日 50 次 · 100.0K tokens', '免费', '—'], button: 'secondary', disabled: true },
        { current: true, text: ['Plus', '每日 200 次 · 2.00M tokens', '3.0K 积分/月（¥30）', '当前套餐'], button: 'secondary', disabled: true },
        { current: false, text: ['pro', '每日 不限次 · 不限 token', '9.9K 积分/月（¥100）', '升级'], button: 'primary', disabled: false },
        { current: false, text: ['Max', '每日 不限次 · 不限 token', '3.00M 积分/月（¥30000）', '积分不足'], button: 'primary', disabled: false },
      ]);

      assert.equal(await text(page, 'platformUsageTokens'), '1.5K / 不限');
      assert.equal(await page.locator('#platformUsageTokensBar').evaluate((n) => n.style.width), '0%');
      assert.equal(await text(page, 'platformUsageRequests'), '30 次 / 30 次');
      assert.equal(await page.locator('#platformUsageRequestsBar').evaluate((n) => n.style.width), '100%');
      assert.equal(await page.locator('#platformUsageRequestsRow').evaluate((n) => n.classList.contains('limit-reached')), true);
      assert.equal(await page.locator('#platformUsageRequestsBar').evaluate((n) => getComputedStyle(n).backgroundColor), 'rgb(180, 35, 43)');
      assert.deepEqual(await page.locator('#platformUsageModelList li').allTextContents(), ['glm-5.33.5K tokens · 4 次']);
      assert.deepEqual(await page.locator('#platformUsageDailyList li').allTextContents(),
        ['2026-12-14999 tokens · 9 次', '2026-12-151.5K tokens · 30 次']);
    });
  });

  it('limit 0 is a full bar without the limit style; no usage reads as zeros', async () => {
    await withPage(loggedIn({ usage: { ...USAGE, limit: 0, used: 0, models: [], daily: [] } }), async (page) => {
      await view(page, 'platform');
      await page.locator('#platformUsageRequests', { hasText: '0 次 / 0 次' }).waitFor();
      assert.equal(await page.locator('#platformUsageRequestsBar').evaluate((n) => n.style.width), '100%');
      assert.equal(await page.locator('#platformUsageRequestsRow').evaluate((n) => n.classList.contains('limit-reached')), false);
      assert.equal(await visible(page, 'platformUsageModelsBlock'), false);
      assert.equal(await visible(page, 'platformUsageDailyBlock'), false);
    });
    await withPage(loggedIn({ usage: null, profile: { ...loggedIn().profile, plan: '', planExpiresAt: 'soon' } }), async (page) => {
      await view(page, 'platform');
      await page.locator('#sidebarAccountUsage', { hasText: '今日 0/0' }).waitFor();
      assert.equal(await text(page, 'sidebarAccountPlan'), '免费版');
      assert.equal(await text(page, 'sidebarAccountBalance'), '积分 0');
      assert.equal(await text(page, 'platformBalance'), '--');
      assert.equal(await text(page, 'platformPlan'), '--');
      assert.equal(await visible(page, 'platformUsagePanel'), false);
    });
  });

  it('upgrade asks first, then reports on the account view and reads the status again', async () => {
    await withPage(loggedIn(), async (page) => {
      await view(page, 'platform');
      const upgrade = page.locator('#planCards .plan-card').nth(2).locator('button');
      await upgrade.waitFor();
      const asked = [];
      page.once('dialog', (dialog) => { asked.push(dialog.message()); dialog.dismiss(); });
      await upgrade.click();
      await page.waitForFunction(() => true);
      // The plan's name from the platform is isolated from the question's words.
      assert.deepEqual(asked, ['订阅 \u2068pro\u2069 套餐 30 天，扣 9.9K 积分（¥100）？\n每日免费额度：不限次 / 不限 token']);
      assert.deepEqual(await calls(page, 'platform_upgrade_plan'), []);

      page.once('dialog', (dialog) => dialog.accept());
      await upgrade.click();
      await page.waitForFunction(() => window.__fake.calls.some((c) => c.name === 'platform_upgrade_plan'));
      assert.deepEqual((await calls(page, 'platform_upgrade_plan')).map((c) => c.args), [{ plan: 'pro' }]);
      const reads = (await calls(page, 'get_platform_account_status')).length;
      await page.evaluate(() => { window.__fake.account = null; });
      await settle(page, 'platform_upgrade_plan', { profile: {}, balance: 1500, charged: 9950 });
      await page.waitForFunction((n) => window.__fake.calls.filter((c) => c.name === 'get_platform_account_status').length > n, reads);
      await page.locator('#platformAuthMessage', { hasText: '已登录助手账号' }).waitFor({ state: 'attached' });
      // The upgrade's report stays on the account view's own line, under the status drawn after it.
      assert.equal(await text(page, 'platformAccountMessage'), '已升级 pro，扣 9.9K 积分，剩余 1.5K 积分');
      assert.equal(await visible(page, 'platformAccountMessage'), true);

      // A refused upgrade shows the friendly text as an error.
      page.once('dialog', (dialog) => dialog.accept());
      await page.locator('#planCards .plan-card').nth(3).locator('button').click();
      await page.waitForFunction(() => (window.__fake.pending.platform_upgrade_plan || []).length === 1);
      await settle(page, 'platform_upgrade_plan', { schemaVersion: 1, code: 'X', title: '升级失败', message: '积分不足' }, true);
      await page.locator('#platformAccountMessage.error', { hasText: '升级失败：积分不足' }).waitFor();
      // Opening the setup view draws the status on its card and leaves the account view's line.
      await view(page, 'setup');
      await page.locator('#platformAuthMessage', { hasText: '已登录助手账号' }).waitFor();
      await view(page, 'platform');
      assert.equal(await text(page, 'platformAccountMessage'), '升级失败：积分不足');
    });
  });
});

describe('login and registration', () => {
  it('checks the fields, sends the request and draws the answer', async () => {
    await withPage(LOGGED_OUT, async (page) => {
      await view(page, 'setup');
      await shown(page, 'platformLoginForm');
      await page.click('#platformLoginButton');
      assert.equal(await text(page, 'platformAuthMessage'), '请填写邮箱与密码。');
      await page.click('#platformRegisterTab');
      assert.equal(await visible(page, 'platformAuthMessage'), false);
      assert.equal(await visible(page, 'platformLoginForm'), false);
      await page.fill('#platformRegisterEmail', ' new@example.com ');
      await page.fill('#platformRegisterPassword', ' pw ');
      await page.click('#platformRegisterButton');
      assert.equal(await text(page, 'platformAuthMessage'), '请填写邮箱、昵称与密码。');
      assert.deepEqual(await calls(page, 'platform_register'), []);

      await page.fill('#platformRegisterName', '  Neo ');
      await page.click('#platformRegisterButton');
      await page.locator('#platformAuthMessage', { hasText: '正在注册…' }).waitFor();
      assert.equal(await page.locator('#platformRegisterButton').isDisabled(), true);
      await page.locator('#platformRegisterForm').evaluate((form) => form.requestSubmit());  // busy: no second call
      assert.deepEqual((await calls(page, 'platform_register')).map((c) => c.args),
        [{ request: { email: 'new@example.com', password: ' pw ', name: 'Neo', referralCode: null } }]);
      await settle(page, 'platform_register', { schemaVersion: 1, code: 'PLATFORM', title: '注册失败', message: '该邮箱已注册' }, true);
      await page.locator('#platformAuthMessage.error', { hasText: '注册失败：该邮箱已注册' }).waitFor();
      assert.equal(await page.locator('#platformRegisterButton').isDisabled(), false);
      assert.equal(await page.inputValue('#platformRegisterName'), '  Neo ');

      await page.fill('#platformRegisterReferral', ' FRIEND ');
      await page.click('#platformRegisterButton');
      await page.waitForFunction(() => window.__fake.calls.filter((c) => c.name === 'platform_register').length === 2);
      assert.equal((await calls(page, 'platform_register'))[1].args.request.referralCode, 'FRIEND');
      await settle(page, 'platform_register', loggedIn());
      await page.locator('#actionToast', { hasText: '注册成功' }).waitFor();
      await shown(page, 'platformConnectPanel');
      assert.equal(await visible(page, 'platformAuthPanel'), false);
      assert.equal(await text(page, 'platformConnectEmail'), 'ann@example.com');
      assert.equal(await text(page, 'platformConnectPlan'), 'Plus');
      assert.equal(await text(page, 'sidebarAccountPlan'), 'Plus');
    });
  });

  it('a status read answered after a login or logout does not draw over it', async () => {
    await withPage(LOGGED_OUT, async (page) => {
      await view(page, 'setup');
      await shown(page, 'platformLoginForm');
      // A read under way (the account view's refresh), then a login that ends first.
      await page.evaluate(() => { window.__fake.deferStatus = true; });
      await view(page, 'platform');
      await page.waitForFunction(() => (window.__fake.pending.get_platform_account_status || []).length === 1);
      await view(page, 'setup');
      await page.fill('#platformLoginEmail', 'ann@example.com');
      await page.fill('#platformLoginPassword', 'pw');
      await page.click('#platformLoginButton');
      await settle(page, 'platform_login', loggedIn());
      await shown(page, 'platformConnectPanel');
      // Every read asked before the login now answers: logged out, as it was then.
      while (await settle(page, 'get_platform_account_status', LOGGED_OUT));
      await page.evaluate(() => 0);
      assert.equal(await visible(page, 'platformConnectPanel'), true);
      assert.equal(await text(page, 'sidebarAccountPlan'), 'Plus');

      // The same for a logout: the read from before it does not bring the account back.
      await view(page, 'platform');
      await page.waitForFunction(() => (window.__fake.pending.get_platform_account_status || []).length > 0);
      await page.click('#platformLogoutButton');
      await page.locator('#platformAccountBadge', { hasText: '未登录' }).waitFor();
      while (await settle(page, 'get_platform_account_status', loggedIn()));
      await page.evaluate(() => 0);
      assert.equal(await text(page, 'platformAccountBadge'), '未登录');
    });
  });

  it('one-click connection fills the form and tests it', async () => {
    await withPage(loggedIn(), async (page) => {
      await view(page, 'setup');
      await shown(page, 'platformApplyButton');
      await page.click('#platformApplyButton');
      await page.locator('#connectionResult.success').waitFor();
      assert.equal(await page.inputValue('#gatewayInput'), 'https://api.palvera.example/v1');
      assert.equal(await page.inputValue('#keyInput'), 'pv-token-1');
      assert.deepEqual((await calls(page, 'discover_models')).map((c) => c.args.request),
        [{ gateway: 'https://api.palvera.example/v1', key: 'pv-token-1', useSavedKey: false }]);
    });
  });
});

describe('invitations and commissions', () => {
  it('code, invitees and commissions', async () => {
    await withPage(loggedIn({ profile: { ...loggedIn().profile, referralCode: '' } }), async (page) => {
      await view(page, 'invite');
      await page.locator('#inviteCodeText', { hasText: 'REF-CODE' }).waitFor();
      assert.equal(await page.locator('#copyInviteCodeButton').isDisabled(), false);
      assert.equal(await text(page, 'inviteCount'), '2 人');
      assert.equal(await text(page, 'inviteCodeHint'), '好友注册时填写你的邀请码，TA 每笔充值你都获得 16% 佣金。');
      assert.equal(await text(page, 'inviteStatsHint'), '好友每笔充值，你都获得充值金额 16% 的佣金，多充多返，结算后发放。');
      const created = await page.evaluate(async () => (await import('./shell/format.js')).formatTimestamp('2026-12-01T08:00:00Z'));
      assert.deepEqual(await page.locator('#inviteRecordList li').evaluateAll((n) => n.map((li) => [...li.children].map((c) => c.textContent))),
        [['Bo（bo@example.com）', 'Pro', created], ['cy@example.com', '免费版']]);
      assert.equal(await visible(page, 'inviteRecordEmpty'), false);

      await view(page, 'diagnostics');
      await shown(page, 'commissionContent');
      assert.equal(await visible(page, 'commissionLoginHint'), false);
      assert.equal(await text(page, 'commissionRate'), '16%');
      assert.equal(await text(page, 'commissionPendingAmount'), '¥12.34');
      assert.equal(await text(page, 'commissionSettledAmount'), '¥0.50');
      assert.deepEqual(await page.locator('#commissionRecordList li').evaluateAll((n) => n.map((li) => [...li.children].map((c) => c.textContent))), [
        ['Bo（bo@example.com）', '充值 ¥10.00 · 佣金 ¥2.00 · 已结算', await page.evaluate(async () => (await import('./shell/format.js')).formatTimestamp('2026-12-02T08:00:00Z'))],
        ['gone', '充值 ¥0.25 · 佣金 ¥0.05 · 待结算'],
        ['好友', '充值 ¥0.02 · 佣金 ¥0.01 · 待结算'],
      ]);
    });
  });

  it('without referrals or a code', async () => {
    await withPage(loggedIn({ referrals: null, profile: { ...loggedIn().profile, referralCode: ' ' } }), async (page) => {
      await view(page, 'invite');
      await page.locator('#inviteCount', { hasText: '--' }).waitFor();
      assert.equal(await text(page, 'inviteCodeText'), '--');
      assert.equal(await page.locator('#copyInviteCodeButton').isDisabled(), true);
      assert.equal(await text(page, 'inviteCodeHint'), '好友注册时填写你的邀请码，TA 每笔充值你都获得佣金。');
      assert.equal(await visible(page, 'inviteRecordEmpty'), true);
      await view(page, 'diagnostics');
      assert.equal(await text(page, 'commissionRate'), '--');
      assert.equal(await text(page, 'commissionPendingAmount'), '--');
      assert.equal(await visible(page, 'commissionRecordEmpty'), true);
    });
    await withPage(LOGGED_OUT, async (page) => {
      await view(page, 'invite');
      await shown(page, 'inviteLoggedOutPanel');
      assert.equal(await visible(page, 'inviteContent'), false);
      await view(page, 'diagnostics');
      await shown(page, 'commissionLoginHint');
      assert.equal(await visible(page, 'commissionContent'), false);
    });
  });
});

it('every platform text stays text', async () => {
  const BAD = '<img src=x onerror="window.__pwned=(window.__pwned||0)+1">';
  const profile = { id: BAD, email: BAD, name: BAD, plan: BAD, planExpiresAt: BAD, referralCode: BAD };
  const referrals = { code: BAD, inviteeCount: 1, pendingAmountCents: 1, settledAmountCents: 1, rebateRate: 0.1,
    invitees: [{ id: BAD, email: BAD, name: BAD, plan: BAD, createdAt: BAD }],
    commissions: [{ id: BAD, inviteeId: BAD, plan: BAD, amountCents: 1, rechargeAmountCents: 1, status: BAD, createdAt: BAD, settledAt: BAD }] };
  const usage = { ...USAGE, models: [{ model: BAD, requests: 1, inputTokens: 1, outputTokens: 1 }], daily: [{ day: BAD, requests: 1, tokens: 1 }] };
  const account = loggedIn({ profile, referrals, usage, message: BAD, gatewayBase: BAD, token: BAD });
  const plans = [{ id: BAD, name: BAD, description: BAD, dailyQuota: 1, dailyTokens: 1, monthlyCredits: 100 }];
  await withPage(account, async (page) => {
    for (const name of ['platform', 'invite', 'diagnostics', 'setup']) await view(page, name);
    await page.locator('#planCards .plan-card').first().waitFor({ state: 'attached' });
    for (const id of ['platformEmail', 'platformName', 'platformAuthMessage', 'platformConnectEmail', 'sidebarAccountPlan',
      'inviteCodeText', 'planCards', 'platformUsageModelList', 'platformUsageDailyList', 'inviteRecordList', 'commissionRecordList']) {
      assert.ok((await text(page, id)).includes(BAD), id);
    }
    assert.equal(await page.locator('img[src=x]').count(), 0);
    assert.equal(await page.evaluate(() => window.__pwned || 0), 0);
  }, plans);
});
