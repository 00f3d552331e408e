// The appearance view on the scripted bridge: status, cards, import, gallery and apply.
import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { serve, openPage, closeBrowser, calls, settle, text } from './harness.mjs';
import { status } from './fixtures.mjs';

let server;
before(async () => { server = await serve(); });
after(async () => { await closeBrowser(); await server.close(); });

const appearance = (patch = {}) => ({
  supported: true, selectedTheme: 'official', active: false, requiresRestart: false, customThemeReady: false,
  customThemeName: null, message: '当前使用 Codex 官方外观', ...patch,
});

const PRESETS = [
  { id: 'preset:wukong', name: '悟空 WUKONG', author: 'Ming', license: 'MIT', appearance: 'dark', colors: {},
    previewDataUrl: 'data:image/png;base64,iVBORw0KGgo=' },
];

const GALLERY = [
  { versionId: 'ver_aaaaaaaa', themeId: 't1', name: '<img src=x onerror="window.__pwned=1">夜', author: '<b>阿明</b>',
    license: 'CC0', downloads: 12, packageBytes: 1572864, appearance: null, colors: null, downloaded: false },
  { versionId: 'ver_bbbbbbbb', themeId: 't2', name: '晨光', author: 'Li', license: 'MIT', downloads: 3,
    packageBytes: 0, appearance: 'light', colors: { accent: 'red', background: 'rgb(1, 2, 3)' }, downloaded: true },
  { versionId: 'ver_cccccccc', themeId: 't3', name: '湖', author: 'Wu', license: 'MIT', downloads: 0,
    packageBytes: 100, appearance: 'dark', colors: { accent: '#123', background: 'url(x)' }, downloaded: false },
];

// The backend's envelope: its message ends in a full stop of its own.
const GALLERY_DOWN = { schemaVersion: 1, code: 'APPEARANCE_GALLERY_UNAVAILABLE', title: '在线主题库暂时不可用',
  message: '请检查网络或代理设置，稍后重新加载主题库。' };

// Responders: status from fake.appearance (or a deferred answer when fake.holdStatus), the rest scripted.
const responders = (look = appearance()) => `{
  get_system_status: () => (${JSON.stringify(status())}),
  get_appearance_status: (args, fake) => fake.holdStatus ? fake.defer('get_appearance_status') : (fake.appearance || ${JSON.stringify(look)}),
  list_preset_themes: () => (${JSON.stringify(PRESETS)}),
  list_gallery_themes: (args, fake) => fake.galleryFails ? Promise.reject(${JSON.stringify(GALLERY_DOWN)}) : (${JSON.stringify(GALLERY)}),
  import_theme_image: (args, fake) => ({ ...(${JSON.stringify(look)}), customThemeReady: true, customThemeName: args.request.fileName }),
  apply_appearance: (args, fake) => fake.defer('apply_appearance'),
}`;

// Every wait of these tests is on a condition, with a deadline that holds on a busy machine.
const WAIT_MS = 120_000;

async function open(source) {
  const page = await openPage(server.origin, source);
  page.setDefaultTimeout(WAIT_MS);
  return page;
}

async function withView(source, body) {
  const page = await open(source);
  try {
    await page.locator('[data-view=appearance]').first().click();
    await page.locator('#galleryThemeGrid .theme-card').first().waitFor();
    await body(page);
    assert.deepEqual(page.errors, []);
  } finally {
    await page.done();
  }
}

const selected = (page) => page.$$eval('#appearanceView .theme-card.selected', (cards) => cards.map((c) => c.dataset.theme));
const badge = async (page) => [await text(page, 'appearanceStatus'), await page.locator('#appearanceStatus').getAttribute('class')];

describe('appearance view', () => {
  it('shows the status, the presets and the gallery, with outside texts as text', async () => {
    await withView(responders(appearance({ selectedTheme: 'preset:wukong', active: true, message: '主题已在本次 Codex 会话中生效',
      customThemeReady: true, customThemeName: 'bg.png' })), async (page) => {
      assert.deepEqual(await badge(page), ['已生效', 'badge success']);
      assert.equal(await text(page, 'appearanceMessage'), '主题已在本次 Codex 会话中生效');
      assert.equal(await text(page, 'customThemeLabel'), 'bg.png');
      assert.deepEqual(await selected(page), ['preset:wukong']);
      const cards = await page.$$eval('#galleryThemeGrid .theme-card', (list) => list.map((c) => ({
        id: c.dataset.theme, title: c.querySelector('strong').textContent, caption: c.querySelector('.theme-caption').textContent,
        preview: c.querySelector('.theme-preview').style.backgroundImage, images: c.querySelectorAll('img,b').length })));
      assert.deepEqual(cards.map((c) => c.id), ['gallery:ver_aaaaaaaa', 'gallery:ver_bbbbbbbb', 'gallery:ver_cccccccc']);
      assert.equal(cards[0].title, '<img src=x onerror="window.__pwned=1">夜');
      assert.equal(cards[0].caption, '<b>阿明</b> · CC0 · 12 次下载 · 1.5 MB');
      assert.equal(cards[0].images, 0);
      assert.equal(cards[0].preview, 'linear-gradient(135deg, rgb(128, 149, 165), rgb(11, 17, 24))');
      assert.equal(cards[1].title, '晨光 已下载');
      assert.equal(cards[1].caption, 'Li · MIT · 3 次下载');
      assert.equal(cards[1].preview, 'linear-gradient(135deg, rgb(128, 149, 165), rgb(1, 2, 3))');
      // Below 0.1 MB the size is in kilobytes, never "0.0 MB".
      assert.equal(cards[2].caption, 'Wu · MIT · 0 次下载 · 1 KB');
      assert.equal(cards[2].preview, 'linear-gradient(135deg, rgb(17, 34, 51), rgb(11, 17, 24))');
      assert.equal(await page.evaluate(() => window.__pwned), undefined);
      const preset = await page.$eval('#presetThemeGrid .theme-card', (c) => c.querySelector('.theme-caption').textContent);
      assert.equal(preset, 'Ming · MIT');

      // Leaving and coming back lists neither again.
      await page.locator('[data-view=overview]').first().click();
      await page.locator('[data-view=appearance]').first().click();
      await page.waitForFunction(() => window.__fake.calls.filter((c) => c.name === 'get_appearance_status').length >= 3);
      assert.equal((await calls(page, 'list_preset_themes')).length, 1);
      assert.equal((await calls(page, 'list_gallery_themes')).length, 1);
    });
  });

  it('retries a failed gallery listing on refresh and shows the note meanwhile', async () => {
    const page = await open(responders());
    try {
      await page.evaluate(() => { window.__fake.galleryFails = true; });
      await page.locator('[data-view=appearance]').first().click();
      await page.locator('#galleryThemeGrid .grid-note').filter({ hasText: '刷新' }).waitFor();
      assert.equal(await page.locator('#galleryThemeGrid').textContent(), '在线主题库暂时不可用：请检查网络或代理设置，稍后重新加载主题库，可点击右上角“刷新”重试。');
      await page.evaluate(() => { window.__fake.galleryFails = false; });
      await page.locator('#galleryRefreshButton').click();
      await page.locator('#galleryThemeGrid .theme-card').first().waitFor();
      assert.equal((await calls(page, 'list_gallery_themes')).length, 2);
      assert.deepEqual(page.errors, []);
    } finally {
      await page.done();
    }
  });

  it('opens the file chooser for a custom theme without a background and checks the size before importing', async () => {
    await withView(responders(), async (page) => {
      const chooser = page.waitForEvent('filechooser');
      await page.locator('#customThemeCard').click();
      await chooser;
      assert.deepEqual(await selected(page), ['official']);

      const file = (size) => ({ name: 'bg.png', mimeType: 'image/png', buffer: Buffer.alloc(size, 1) });
      await page.setInputFiles('#backgroundFileInput', file(8 * 1024 * 1024 + 1));
      await page.locator('#appearanceMessage').filter({ hasText: '图片不能超过 8 MB' }).waitFor();
      assert.equal((await calls(page, 'import_theme_image')).length, 0);

      // Exactly 8 MiB is sent; then one small file chosen twice in a row is imported twice.
      for (const [round, size] of [[1, 8 * 1024 * 1024], [2, 64], [3, 64]]) {
        await page.setInputFiles('#backgroundFileInput', file(size));
        await page.waitForFunction((n) => window.__fake.calls.filter((c) => c.name === 'import_theme_image').length === n, round);
        await page.locator('#appearanceMessage').filter({ hasText: '背景已安全保存' }).waitFor();
      }
      const [sent] = await calls(page, 'import_theme_image');
      assert.equal(sent.args.request.dataUrl.length, 'data:image/png;base64,'.length + 4 * Math.ceil(8 * 1024 * 1024 / 3));
      assert.equal(sent.args.request.fileName, 'bg.png');
      assert.equal(sent.args.request.mimeType, 'image/png');
      assert.ok(sent.args.request.dataUrl.startsWith('data:image/png;base64,'));
      assert.deepEqual(await selected(page), ['custom']);
      assert.equal(await text(page, 'customThemeLabel'), 'bg.png');
      assert.equal(await text(page, 'chooseBackgroundButton'), '选择背景图片');
      assert.equal(await page.locator('#applyAppearanceButton').isDisabled(), false);
    });
  });

  it('applies a gallery theme that needs a download and drops a status answer that comes late', async () => {
    await withView(responders(), async (page) => {
      await page.locator('[data-theme="gallery:ver_aaaaaaaa"]').click();
      // A status read in flight when the apply starts.
      await page.evaluate(() => { window.__fake.holdStatus = true; });
      await page.locator('[data-view=overview]').first().click();
      await page.locator('[data-view=appearance]').first().click();
      await page.waitForFunction(() => (window.__fake.pending.get_appearance_status || []).length === 1);

      await page.locator('#applyAppearanceButton').click();
      assert.equal(await text(page, 'confirmTitle'), '应用主题「<img src=x onerror="window.__pwned=1">夜」？');
      assert.equal(await text(page, 'confirmMessage'),
        '将先从 themes.velmora.cn 下载该主题（约 1.5 MB，许可：CC0），然后重启 Codex 应用。请先保存尚未发送的内容。');
      await page.locator('#confirmAcceptButton').click();
      await page.locator('#applyAppearanceButton').filter({ hasText: '正在下载并应用…' }).waitFor();
      assert.deepEqual(await badge(page), ['应用中', 'badge warning']);
      assert.deepEqual((await calls(page, 'apply_appearance'))[0].args, { theme: 'gallery:ver_aaaaaaaa' });

      await settle(page, 'get_appearance_status', appearance({ message: '迟到的状态' }));
      await settle(page, 'apply_appearance', appearance({ selectedTheme: 'gallery:ver_aaaaaaaa', active: true,
        message: '主题已在本次 Codex 会话中生效' }));
      await page.locator('#applyAppearanceButton').filter({ hasText: '应用并重启 Codex' }).waitFor();
      assert.deepEqual(await badge(page), ['已生效', 'badge success']);
      assert.equal(await text(page, 'appearanceMessage'), '主题已在本次 Codex 会话中生效');
      assert.match(await page.locator('[data-theme="gallery:ver_aaaaaaaa"] strong').textContent(), /已下载$/);
      assert.deepEqual(await selected(page), ['gallery:ver_aaaaaaaa']);
    });
  });

  it('reports a failed apply and applies an unlisted gallery selection without the download text', async () => {
    await withView(responders(appearance({ selectedTheme: 'gallery:ver_gone0000' })), async (page) => {
      await page.locator('#applyAppearanceButton').click();
      assert.equal(await text(page, 'confirmTitle'), '应用主题「gallery:ver_gone0000」？');
      assert.equal(await text(page, 'confirmMessage'), '应用外观需要重新启动 Codex。请先保存尚未发送的内容。');
      await page.locator('#confirmAcceptButton').click();
      await page.locator('#applyAppearanceButton').filter({ hasText: '正在重启并应用…' }).waitFor();
      // Neither a card click nor a redrawn gallery enables the button while the call is in flight.
      await page.locator('[data-theme=focus]').click();
      await page.locator('#galleryRefreshButton').click();
      await page.waitForFunction(() => window.__fake.calls.filter((c) => c.name === 'list_gallery_themes').length === 2);
      await page.locator('#galleryThemeGrid .theme-card').first().waitFor();
      assert.equal(await page.locator('#applyAppearanceButton').isDisabled(), true);
      const envelope = { schemaVersion: 1, code: 'APPEARANCE_APPLY_FAILED', title: '主题应用失败', message: '已恢复官方外观' };
      await settle(page, 'apply_appearance', envelope, true);
      await page.locator('#appearanceStatus').filter({ hasText: '应用失败' }).waitFor();
      assert.equal(await text(page, 'appearanceMessage'), '主题应用失败：已恢复官方外观');
      assert.equal(await page.locator('#applyAppearanceButton').textContent(), '应用并重启 Codex');
      assert.equal(await page.locator('#applyAppearanceButton').isDisabled(), false);

      // "official" asks with its own texts; cancelling calls nothing.
      await page.locator('[data-theme=official]').click();
      await page.locator('#applyAppearanceButton').click();
      assert.equal(await text(page, 'confirmTitle'), '恢复官方外观？');
      await page.locator('#confirmCancelButton').click();
      assert.equal((await calls(page, 'apply_appearance')).length, 1);
    });
  });
});
