// Texts from the model service, the theme gallery and the platform among the page's own words, at
// the smallest window and a common one: one that ends in an open right-to-left override reorders
// none of the page's Chinese, and a 240-character word stays inside the card that shows it.
import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { serve, openPage, closeBrowser, settle } from './harness.mjs';
import { status } from './fixtures.mjs';
import { PLANS, REFERRALS, USAGE, loggedIn } from './platform_fixtures.mjs';

let server;
before(async () => { server = await serve(); });
after(async () => { await closeBrowser(); await server.close(); });

const SIZES = [{ width: 820, height: 640 }, { width: 1280, height: 800 }];

// Each outside text of the bridge below, named by its field: `form(name)` writes it.
const FORMS = {
  override: (name) => `${name}\u202E`,
  long: (name) => name + 'w'.repeat(240 - name.length),
};

function responders(form) {
  const t = (name) => form(name);
  const theme = (n, downloaded) => ({ versionId: `ver_${n}`, themeId: `t${n}`, name: t(`galleryname${n}`),
    author: t(`galleryauthor${n}`), license: t(`gallerylicense${n}`), downloads: 7, packageBytes: 42000,
    appearance: 'dark', colors: null, downloaded });
  const records = {
    status: status({ router: { model: t('model') } }),
    appearance: { supported: true, selectedTheme: 'custom', active: false, requiresRestart: false, customThemeReady: true,
      customThemeName: t('customname'), message: '当前使用自定义背景' },
    presets: [{ id: 'preset:a', name: t('presetname'), author: t('presetauthor'), license: t('presetlicense'),
      appearance: 'dark', colors: {}, previewDataUrl: '' }],
    gallery: [theme(1, false), theme(2, true)],
    account: loggedIn({ profile: { id: 'u1', email: 'ann@example.com', name: 'Ann', plan: t('planid'), planExpiresAt: null,
      referralCode: 'A1' }, usage: { ...USAGE, balance: 5000000 },
      referrals: { ...REFERRALS, invitees: REFERRALS.invitees.map((person) => ({ ...person, name: t(`invitee${person.id}`), email: t(`email${person.id}`) })) } }),
    plans: [...PLANS.slice(0, 2), { id: 'gold', name: t('planname'), description: '', dailyQuota: 10, dailyTokens: 5000, monthlyCredits: 1000 }],
  };
  return `{
    get_system_status: () => (${JSON.stringify(records.status)}),
    get_appearance_status: () => (${JSON.stringify(records.appearance)}),
    list_preset_themes: () => (${JSON.stringify(records.presets)}),
    list_gallery_themes: () => (${JSON.stringify(records.gallery)}),
    apply_appearance: (args, fake) => fake.defer('apply_appearance'),
    get_platform_account_status: () => (${JSON.stringify(records.account)}),
    platform_list_plans: () => (${JSON.stringify(records.plans)}),
    platform_upgrade_plan: (args, fake) => fake.defer('platform_upgrade_plan'),
  }`;
}

// Pairs of adjacent Chinese characters of one text on one line that the window shows right to left.
const reversedChinese = (page) => page.evaluate(() => {
  const out = [];
  const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
  const range = document.createRange();
  const box = (node, at) => {
    range.setStart(node, at);
    range.setEnd(node, at + 1);
    return range.getClientRects()[0];
  };
  for (let node = walker.nextNode(); node; node = walker.nextNode()) {
    const data = node.data;
    for (let i = 0; i + 1 < data.length; i += 1) {
      if (!/[\u4e00-\u9fff]/.test(data[i]) || !/[\u4e00-\u9fff]/.test(data[i + 1])) continue;
      const a = box(node, i), b = box(node, i + 1);
      if (!a || !b || a.width === 0 || b.width === 0) continue;
      if (Math.abs(a.top - b.top) < a.height / 2 && a.left > b.left) out.push(data.slice(Math.max(0, i - 6), i + 8));
    }
  }
  return [...new Set(out)];
});

// The shown elements whose text holds a long outside word and that reach past the card they sit
// in (or whose card reaches past its own container), or that set it in heading size over many
// lines of a small card; an element that cuts the word with an ellipsis ends where its box ends.
const CARDS = '.theme-card, .plan-card, .sidebar-account, .confirm-dialog, .readiness, .check-row, .panel, .banner';
const outsideCards = (page) => page.evaluate((cards) => {
  const out = [];
  const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
  const range = document.createRange();
  for (let node = walker.nextNode(); node; node = walker.nextNode()) {
    if (!/w{100}/.test(node.data)) continue;
    const holder = node.parentElement;
    const card = holder.closest(cards);
    range.selectNodeContents(node);
    const rects = [...range.getClientRects()].filter((r) => r.width > 0);
    if (!card || rects.length === 0) continue;
    const name = `${holder.id || holder.className || holder.tagName} in ${card.id || card.className}`;
    const edge = card.getBoundingClientRect().right + 0.5;
    let clipper = holder;
    while (clipper !== card && !(getComputedStyle(clipper).overflowX !== 'visible' && getComputedStyle(clipper).textOverflow === 'ellipsis'))
      clipper = clipper.parentElement;
    const right = clipper !== card ? clipper.getBoundingClientRect().right : Math.max(...rects.map((r) => r.right));
    if (right > edge) out.push(`${name}: ${Math.round(right)} > ${Math.round(edge)}`);
    // A heading-size name in a small card keeps to its line, cut short, instead of filling the card.
    const size = parseFloat(getComputedStyle(holder).fontSize);
    if (card.matches('.plan-card, .theme-card, .sidebar-account') && size >= 14 && holder.getBoundingClientRect().height > 2.5 * size) out.push(`${name}: a heading over many lines`);
    if (card.getBoundingClientRect().right > card.parentElement.getBoundingClientRect().right + 0.5) out.push(`${name}: the card leaves its container`);
  }
  return [...new Set(out)];
}, CARDS);

// Theme cards of one grid that overlap.
const overlappingCards = (page) => page.evaluate(() => {
  const out = [];
  for (const grid of document.querySelectorAll('.theme-grid')) {
    const boxes = [...grid.querySelectorAll(':scope > .theme-card')].map((c) => [c.dataset.theme, c.getBoundingClientRect()]);
    for (let i = 0; i < boxes.length; i += 1)
      for (let j = i + 1; j < boxes.length; j += 1) {
        const [, a] = boxes[i], [, b] = boxes[j];
        if (a.left < b.right - 0.5 && b.left < a.right - 0.5 && a.top < b.bottom - 0.5 && b.top < a.bottom - 0.5)
          out.push(`${boxes[i][0]} / ${boxes[j][0]}`);
      }
  }
  return out;
});

// The page's states that show the outside texts; `look(where)` checks each.
async function walkThrough(page, look) {
  await page.locator('#readinessTitle', { hasText: '一切就绪' }).waitFor();
  await look('overview');

  await page.click('[data-view=appearance]');
  await page.locator('#galleryThemeGrid .theme-card').nth(1).waitFor();
  await page.locator('#presetThemeGrid .theme-card').first().waitFor();
  await page.locator('#customThemeLabel', { hasText: 'customname' }).waitFor();
  await look('appearance');
  await page.click('.theme-card[data-theme="gallery:ver_1"]');
  await page.click('#applyAppearanceButton');
  await page.locator('#confirmOverlay').waitFor();
  await look('download confirmation');
  await page.click('#confirmCancelButton');
  await page.locator('#confirmOverlay').waitFor({ state: 'hidden' });
  await page.click('.theme-card[data-theme="gallery:ver_2"]');
  await page.click('#applyAppearanceButton');
  await page.locator('#confirmOverlay').waitFor();
  await look('apply confirmation');
  await page.click('#confirmCancelButton');
  await page.locator('#confirmOverlay').waitFor({ state: 'hidden' });

  await page.click('#sidebarAccount');
  await page.locator('#planCards .plan-card').nth(2).waitFor();
  await look('platform');
  page.once('dialog', (dialog) => dialog.accept());
  await page.locator('#planCards .plan-card').nth(2).locator('button').click();
  await page.waitForFunction(() => (window.__fake.pending.platform_upgrade_plan || []).length === 1);
  await settle(page, 'platform_upgrade_plan', { profile: {}, balance: 4999000, charged: 1000 });
  await page.locator('#platformAccountMessage', { hasText: '已升级' }).waitFor();
  await look('upgraded');

  await page.click('[data-view=invite]');
  await page.locator('#inviteRecordList li').first().waitFor();
  await look('invitation');
  await page.click('[data-view=diagnostics]');
  await page.locator('#diagConfig', { hasText: 'model' }).waitFor();
  await page.locator('#commissionRecordList li').first().waitFor();
  await look('help');
}

describe('outside text among the page words', () => {
  for (const size of SIZES) {
    it(`an open override reorders none of the page's Chinese at ${size.width}×${size.height}`, async () => {
      const page = await openPage(server.origin, responders(FORMS.override), { viewport: size });
      const found = {};
      try {
        await walkThrough(page, async (where) => {
          const reversed = await reversedChinese(page);
          if (reversed.length) found[where] = reversed;
        });
        assert.deepEqual(found, {});
        assert.deepEqual(page.errors, []);
      } finally {
        await page.done();
      }
    });

    it(`a 240-character word stays inside its card at ${size.width}×${size.height}`, async () => {
      const page = await openPage(server.origin, responders(FORMS.long), { viewport: size });
      const found = {};
      try {
        await walkThrough(page, async (where) => {
          const out = [...await outsideCards(page), ...await overlappingCards(page)];
          if (out.length) found[where] = out;
        });
        assert.deepEqual(found, {});
        assert.deepEqual(page.errors, []);
      } finally {
        await page.done();
      }
    });
  }
});
