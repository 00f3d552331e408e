// The credit top-up panel on the scripted bridge with Playwright's clock: tiers, the amount, the
// order and its QR code, the 3-second poll, payment, cancel and close, failures, and late answers.
import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { serve, openPage, closeBrowser, calls, settle, text, visible } from './harness.mjs';
import { NO_CONFIG } from './fixtures.mjs';
import { PLANS, loggedIn } from './platform_fixtures.mjs';

let server;
before(async () => { server = await serve(); });
after(async () => { await closeBrowser(); await server.close(); });

const QR = '<svg xmlns="http://www.w3.org/2000/svg" id="fakeQr" width="232" height="232" viewBox="0 0 232 232"><rect width="232" height="232" fill="#fff"/></svg>';

// Orders are numbered T1, T2, ...; queries answer fake.query(args) or wait for the test when
// fake.deferQueries is set.
const responders = (plans = []) => `{
  get_system_status: () => (${JSON.stringify(NO_CONFIG)}),
  get_platform_account_status: () => (${JSON.stringify(loggedIn())}),
  platform_list_plans: () => (${JSON.stringify(plans)}),
  platform_list_recharge_tiers: (args, fake) => (fake.tiers === undefined ? null : fake.tiers),
  platform_create_payment: (args, fake) => {
    if (fake.createFails) throw fake.createFails;
    if (fake.deferCreate) return fake.defer('platform_create_payment');
    fake.orders = (fake.orders || 0) + 1;
    return { outTradeNo: 'T' + fake.orders, codeUrl: 'weixin://pay/T' + fake.orders, amountCents: args.amountCents,
      credits: args.amountCents, status: 'pending', paidAt: null };
  },
  platform_payment_qr: (args, fake) => {
    if (fake.qrFails) throw fake.qrFails;
    return ${JSON.stringify(QR)}.replace('fakeQr', 'qr-' + args.content.split('/').pop());
  },
  platform_query_payment: (args, fake) => (fake.deferQueries ? fake.defer('platform_query_payment')
    : { outTradeNo: args.outTradeNo, codeUrl: '', amountCents: 2550, credits: 2550, status: fake.status || 'pending', paidAt: null }),
}`;

async function withPanel(body, setup = {}, { plans, viewport } = {}) {
  const page = await openPage(server.origin, responders(plans), { clock: true, viewport });
  try {
    await page.evaluate((s) => Object.assign(window.__fake, s), setup);
    await page.click('#sidebarAccount');
    await page.locator('#platformRechargeButton').waitFor();
    await page.click('#platformRechargeButton');
    await page.locator('#platformRechargePanel').waitFor();
    // From here the page's time moves only when the test moves it.
    await page.clock.pauseAt(new Date('2026-03-01T09:00:00Z'));
    await body(page);
    assert.deepEqual(page.errors, []);
  } finally {
    await page.done();
  }
}

const set = (page, patch) => page.evaluate((p) => Object.assign(window.__fake, p), patch);
const tiers = (page) => page.locator('#rechargeTiers .recharge-tier').evaluateAll((buttons) =>
  buttons.map((b) => [b.querySelector('strong').textContent, b.querySelector('span').textContent, b.dataset.cents]));
const queries = async (page) => (await calls(page, 'platform_query_payment')).map((c) => c.args.outTradeNo);
const message = async (page) => ({ text: await text(page, 'rechargeMessage'),
  error: await page.locator('#rechargeMessage').evaluate((e) => e.classList.contains('error')) });
// One round trip: a new task in the page, so every reaction to answers already given has run (the
// scripted bridge answers with promises alone).
const settleDown = (page) => page.evaluate(() => 0);

async function order(page, amount = '25.5') {
  await page.fill('#rechargeCustomAmount', amount);
  await page.click('#rechargeCreateButton');
  await page.locator('#rechargeQrPanel').waitFor();
}

describe('tiers', () => {
  it('initial tiers, replaced only by a non-empty listing', async () => {
    await withPanel(async (page) => {
      const initial = [['¥10', '1000 积分', '1000'], ['¥50', '5000 积分', '5000'], ['¥100', '10000 积分', '10000'],
        ['¥500', '50000 积分', '50000']];
      assert.deepEqual(await tiers(page), initial);
      assert.equal(await page.getAttribute('#rechargeCustomAmount', 'placeholder'), '自定义金额（元，最低 10）');
      assert.equal((await calls(page, 'platform_list_recharge_tiers')).length, 1);

      // Closing and opening lists again; null and an empty list keep what is drawn.
      for (const listing of [null, { tiersCents: [], minCents: 1, maxCents: 0, creditsPerYuan: 1 }]) {
        await set(page, { tiers: listing });
        await page.click('#platformRechargeButton');
        await page.click('#platformRechargeButton');
        await settleDown(page);
        assert.deepEqual(await tiers(page), initial);
      }
      await set(page, { tiers: { tiersCents: [50, 2000], minCents: 0, maxCents: 0, creditsPerYuan: 0 } });
      await page.click('#platformRechargeButton');
      await page.click('#platformRechargeButton');
      await page.locator('#rechargeTiers .recharge-tier', { hasText: '¥0.5' }).waitFor();
      assert.deepEqual(await tiers(page), [['¥0.5', '50 积分', '50'], ['¥20', '2000 积分', '2000']]);
      assert.equal(await page.getAttribute('#rechargeCustomAmount', 'placeholder'), '自定义金额（元，最低 10）');
      await set(page, { tiers: { tiersCents: [3000], minCents: 3000, maxCents: 0, creditsPerYuan: 7 } });
      await page.click('#platformRechargeButton');
      await page.click('#platformRechargeButton');
      await page.locator('#rechargeTiers .recharge-tier', { hasText: '¥30' }).waitFor();
      assert.deepEqual(await tiers(page), [['¥30', '210 积分', '3000']]);
      assert.equal(await page.getAttribute('#rechargeCustomAmount', 'placeholder'), '自定义金额（元，最低 30）');
      assert.equal(await page.getAttribute('#rechargeCustomAmount', 'min'), '30');
    });
  });

  it('tier and custom amount: the custom amount wins, a tier empties it, the minimum comes first', async () => {
    await withPanel(async (page) => {
      await page.click('#rechargeCreateButton');
      assert.deepEqual(await message(page), { text: '请选择充值档位或输入自定义金额（最低 10 元）', error: true });
      await page.fill('#rechargeCustomAmount', '9.99');
      await page.click('#rechargeCreateButton');
      assert.deepEqual(await message(page), { text: '请选择充值档位或输入自定义金额（最低 10 元）', error: true });
      assert.deepEqual(await calls(page, 'platform_create_payment'), []);

      await page.click('#rechargeTiers .recharge-tier[data-cents="5000"]');
      assert.equal(await page.inputValue('#rechargeCustomAmount'), '');
      assert.equal(await page.locator('#rechargeTiers .recharge-tier.active').count(), 1);
      await page.fill('#rechargeCustomAmount', '25.5');
      assert.equal(await page.locator('#rechargeTiers .recharge-tier.active').count(), 0, 'typing clears the tier');
      await page.click('#rechargeCreateButton');
      await page.locator('#rechargeQrPanel').waitFor();
      await page.click('#rechargeTiers .recharge-tier[data-cents="10000"]');
      await page.click('#rechargeCreateButton');
      await page.locator('#qr-T2').waitFor({ state: 'attached' });
      assert.deepEqual((await calls(page, 'platform_create_payment')).map((c) => c.args), [{ amountCents: 2550 }, { amountCents: 10000 }]);
    });
  });
});

describe('order and poll', () => {
  it('create then QR, poll every 3 s, paid: the texts, 1.5 s later closed and the account read again', async () => {
    await withPanel(async (page) => {
      await set(page, { deferCreate: true });
      await page.fill('#rechargeCustomAmount', '25.5');
      await page.click('#rechargeCreateButton');
      assert.equal(await page.isDisabled('#rechargeCreateButton'), true);
      await settle(page, 'platform_create_payment', { outTradeNo: 'T/1', codeUrl: 'weixin://pay/T1', amountCents: 2550,
        credits: 2600, status: 'pending', paidAt: null });
      await page.locator('#rechargeQrPanel').waitFor();
      assert.equal(await page.isDisabled('#rechargeCreateButton'), false);
      assert.deepEqual((await calls(page, 'platform_payment_qr')).map((c) => c.args), [{ content: 'weixin://pay/T1' }]);
      assert.equal(await page.locator('#rechargeQrBox svg#qr-T1').count(), 1);
      assert.equal(await text(page, 'rechargeQrDesc'), '¥25.50 → 2600 积分');
      assert.equal(await text(page, 'rechargeQrStatus'), '请用微信扫码支付');

      await page.clock.runFor(2999);
      assert.deepEqual(await queries(page), []);
      await page.clock.runFor(1);
      await settleDown(page);
      assert.deepEqual(await queries(page), ['T/1']);
      await page.clock.runFor(6000);
      await settleDown(page);
      assert.deepEqual(await queries(page), ['T/1', 'T/1', 'T/1']);
      assert.equal(await text(page, 'rechargeQrStatus'), '请用微信扫码支付');

      const reads = (await calls(page, 'get_platform_account_status')).length;
      await set(page, { status: 'paid' });
      await page.clock.runFor(3000);
      await page.locator('#rechargeQrStatus', { hasText: '支付成功，积分已到账' }).waitFor();
      assert.deepEqual(await message(page), { text: '充值成功：+2550 积分', error: false });
      await page.clock.runFor(1499);
      assert.equal(await visible(page, 'rechargeQrPanel'), true);
      await page.clock.runFor(1);
      await page.locator('#rechargeQrPanel').waitFor({ state: 'hidden' });
      await settleDown(page);
      assert.equal((await calls(page, 'get_platform_account_status')).length, reads + 1);
      await page.clock.runFor(9000);
      assert.equal((await queries(page)).length, 4, 'the poll ended');
    });
  });

  it('brings the new QR code into view at 1440x900', async () => {
    // With the plans listed above it, the panel ends near the bottom of the window.
    await withPanel(async (page) => {
      await page.locator('#planCards .plan-card').first().waitFor();
      await page.click('#rechargeTiers .recharge-tier');
      await page.click('#rechargeCreateButton');
      await page.locator('#rechargeQrPanel').waitFor();
      const box = await page.locator('#rechargeQrBox').evaluate((element) => {
        const r = element.getBoundingClientRect();
        return { top: r.top, bottom: r.bottom, height: window.innerHeight };
      });
      assert.ok(box.top >= 0 && box.bottom <= box.height, `the code at ${box.top}..${box.bottom} of ${box.height}`);
    }, {}, { plans: PLANS, viewport: { width: 1440, height: 900 } });
  });

  it('an unpaid order keeps the poll; cancel and closing stop it and send nothing', async () => {
    await withPanel(async (page) => {
      await order(page);
      await page.clock.runFor(30000);
      await settleDown(page);
      assert.equal((await queries(page)).length, 10);
      await page.click('#rechargeCancelButton');
      assert.equal(await visible(page, 'rechargeQrPanel'), false);
      await page.clock.runFor(9000);
      assert.equal((await queries(page)).length, 10);

      await order(page, '10');
      await page.clock.runFor(3000);
      await settleDown(page);
      assert.equal((await queries(page)).length, 11);
      await page.click('#platformRechargeButton');
      assert.equal(await visible(page, 'platformRechargePanel'), false);
      await page.click('#platformRechargeButton');
      assert.equal(await visible(page, 'rechargeQrPanel'), false);
      await page.clock.runFor(9000);
      assert.equal((await queries(page)).length, 11);
      const sent = (await calls(page)).map((c) => c.name);
      assert.equal(sent.filter((n) => n.startsWith('platform_') && !['platform_list_recharge_tiers', 'platform_list_plans',
        'platform_create_payment', 'platform_payment_qr', 'platform_query_payment'].includes(n)).length, 0);
    });
  });

  it('an order answered after the panel was closed, or the order cancelled, is dropped', async () => {
    await withPanel(async (page) => {
      for (const [step, close] of [['close', async () => page.click('#platformRechargeButton')],
        ['cancel', async () => page.click('#rechargeCancelButton')]]) {
        if (step === 'cancel') await order(page, '10');  // the cancel button stands beside a shown order
        await set(page, { deferCreate: true });
        await page.fill('#rechargeCustomAmount', '20');
        await page.click('#rechargeCreateButton');
        await close();
        await settle(page, 'platform_create_payment', { outTradeNo: `late-${step}`, codeUrl: 'weixin://pay/late',
          amountCents: 2000, credits: 2000, status: 'pending', paidAt: null });
        await settleDown(page);
        await set(page, { deferCreate: false });
        if (step === 'close') await page.click('#platformRechargeButton');
        assert.equal(await visible(page, 'rechargeQrPanel'), false, step);
        assert.equal(await page.isDisabled('#rechargeCreateButton'), false, step);
        await page.clock.runFor(9000);
        await settleDown(page);
        assert.ok(!(await queries(page)).includes(`late-${step}`), step);
        assert.equal((await calls(page, 'platform_payment_qr')).filter((c) => c.args.content === 'weixin://pay/late').length, 0);
      }
      // The panel works on.
      await order(page, '30');
      await page.clock.runFor(3000);
      await settleDown(page);
      assert.equal((await queries(page)).at(-1), 'T2');
    });
  });

  it('a new order stops the previous poll before its own starts', async () => {
    await withPanel(async (page) => {
      await order(page);
      await page.clock.runFor(1500);
      await order(page, '30');
      await page.locator('#qr-T2').waitFor({ state: 'attached' });
      await page.clock.runFor(3000);
      await settleDown(page);
      assert.deepEqual(await queries(page), ['T2']);
    });
  });

  it('failures show the envelope message alone, else the text; a failed attempt leaves no order', async () => {
    const envelope = { schemaVersion: 1, code: 'INTERNAL_TASK_FAILED', stage: 'platform_payment', title: '操作未完成',
      message: '请先登录助手账号', technical: { detail: '请先登录助手账号' } };
    const cases = [[{ createFails: envelope }, envelope.message], [{ qrFails: envelope }, envelope.message],
      [{ createFails: '平台服务未返回有效 JSON' }, '平台服务未返回有效 JSON']];
    for (const [setup, shown] of cases) {
      await withPanel(async (page) => {
        await page.fill('#rechargeCustomAmount', '10');
        await page.click('#rechargeCreateButton');
        await page.locator('#rechargeMessage', { hasText: shown }).waitFor({ state: 'attached' });
        assert.deepEqual(await message(page), { text: shown, error: true });
        assert.equal(await visible(page, 'platformAuthMessage'), false, 'not on the setup card');
        assert.equal(await visible(page, 'rechargeQrPanel'), false);
        assert.equal(await page.isDisabled('#rechargeCreateButton'), false);
        await page.clock.runFor(6000);
        assert.deepEqual(await queries(page), []);
      }, setup);
    }
  });

  it('failed queries are silent and the next tick asks again', async () => {
    await withPanel(async (page) => {
      await order(page);
      await set(page, { deferQueries: true });
      await page.clock.runFor(3000);
      await settleDown(page);
      assert.equal(await settle(page, 'platform_query_payment', 'down', true), true);
      await page.clock.runFor(3000);
      await settleDown(page);
      assert.deepEqual(await queries(page), ['T1', 'T1']);
      assert.equal(await visible(page, 'rechargeMessage'), false);
      assert.equal(await text(page, 'rechargeQrStatus'), '请用微信扫码支付');
    });
  });
});

describe('late answers', () => {
  const paid = (no) => ({ outTradeNo: no, codeUrl: '', amountCents: 1000, credits: 1000, status: 'paid', paidAt: 'now' });

  it('a late "paid" of an earlier order leaves the newer order and its poll alone', async () => {
    await withPanel(async (page) => {
      await set(page, { deferQueries: true });
      await order(page, '10');
      await page.clock.runFor(3000);
      await settleDown(page);
      assert.deepEqual(await queries(page), ['T1']);
      await order(page, '20');
      await page.locator('#qr-T2').waitFor({ state: 'attached' });
      assert.equal(await settle(page, 'platform_query_payment', paid('T1')), true);
      await settleDown(page);
      await page.clock.runFor(1500);
      assert.equal(await visible(page, 'rechargeQrPanel'), true);
      assert.equal(await text(page, 'rechargeQrStatus'), '请用微信扫码支付');
      assert.equal(await visible(page, 'rechargeMessage'), false);
      await page.clock.runFor(1500);
      await settleDown(page);
      assert.deepEqual(await queries(page), ['T1', 'T2'], 'the newer order is still polled');
    });
  });

  it('a late second "paid" of the same order does not repeat the success', async () => {
    await withPanel(async (page) => {
      await set(page, { deferQueries: true });
      await order(page, '10');
      await page.clock.runFor(6000);
      await settleDown(page);
      assert.deepEqual(await queries(page), ['T1', 'T1']);
      const reads = (await calls(page, 'get_platform_account_status')).length;
      assert.equal(await settle(page, 'platform_query_payment', paid('T1')), true);
      await page.locator('#rechargeQrStatus', { hasText: '支付成功，积分已到账' }).waitFor();
      // The user clears the line; the late answer must not write it again.
      await page.evaluate(() => { document.getElementById('rechargeMessage').textContent = ''; });
      assert.equal(await settle(page, 'platform_query_payment', paid('T1')), true);
      await settleDown(page);
      assert.equal(await text(page, 'rechargeMessage'), '');
      await page.clock.runFor(1500);
      await settleDown(page);
      assert.equal((await calls(page, 'get_platform_account_status')).length, reads + 1, 'one refresh only');
      assert.equal(await visible(page, 'rechargeQrPanel'), false);
    });
  });

  it('a new order opened within the 1.5 s after a payment keeps its QR code', async () => {
    await withPanel(async (page) => {
      await order(page, '10');
      await set(page, { status: 'paid' });
      await page.clock.runFor(3000);
      await page.locator('#rechargeQrStatus', { hasText: '支付成功，积分已到账' }).waitFor();
      await set(page, { status: 'pending' });
      const reads = (await calls(page, 'get_platform_account_status')).length;
      await page.clock.runFor(500);
      await order(page, '20');
      await page.locator('#qr-T2').waitFor({ state: 'attached' });
      await page.clock.runFor(1000);
      await settleDown(page);
      assert.equal(await visible(page, 'rechargeQrPanel'), true);
      assert.equal(await text(page, 'rechargeQrStatus'), '请用微信扫码支付');
      assert.equal((await calls(page, 'get_platform_account_status')).length, reads + 1, 'the account is still read again');
      await page.clock.runFor(2000);
      await settleDown(page);
      assert.deepEqual((await queries(page)).slice(1), ['T2']);
    });
  });

  it('an answer after cancel changes nothing', async () => {
    await withPanel(async (page) => {
      await set(page, { deferQueries: true });
      await order(page, '10');
      await page.clock.runFor(3000);
      await settleDown(page);
      await page.click('#rechargeCancelButton');
      assert.equal(await settle(page, 'platform_query_payment', paid('T1')), true);
      await settleDown(page);
      assert.equal(await visible(page, 'rechargeMessage'), false);
      assert.equal(await text(page, 'rechargeQrStatus'), '请用微信扫码支付');
    });
  });
});
