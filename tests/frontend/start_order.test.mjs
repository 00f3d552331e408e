// The page's start: the status is asked for once the overview is in place, the other views render
// once the overview shows its answer (or its failure), or at once when one of them is opened, and show
// it as if they had been there.
import { describe, it, after } from 'node:test';
import assert from 'node:assert/strict';
import { serve, openPage, closeBrowser, settle, text, calls } from './harness.mjs';
import { status, responders } from './fixtures.mjs';

const server = await serve();
after(async () => { await closeBrowser(); await server.close(); });

// Responders with `get_system_status` replaced: `read` is the source of a function (args, fake).
const withStatus = (read, extra = '') =>
  responders().replace(/get_system_status: [^\n]*\n/, `get_system_status: ${read},\n${extra}`);

// What the page holds when the status is asked for: the panels with markup, and the calls before it.
const AT_STATUS = `(args, fake) => {
  fake.atStatus ||= {
    rendered: [...document.querySelectorAll('[data-view-panel]')].filter((p) => p.childElementCount > 0)
      .map((p) => p.dataset.viewPanel),
    callsBefore: fake.calls.slice(0, -1).map((c) => c.name),
  };
  return fake.defer('get_system_status');
}`;

describe('the start', () => {
  it('asks for the status before the other views render, and renders them once it shows the answer', async () => {
    const page = await openPage(server.origin, withStatus(AT_STATUS), { wait: false });
    try {
      await page.waitForFunction(() => window.__fake.atStatus);
      const at = await page.evaluate(() => window.__fake.atStatus);
      assert.deepEqual(at, { rendered: ['overview'], callsBefore: [] });
      // While the read is under way the overview is loading and the other views wait.
      assert.equal(await text(page, 'readinessTitle'), '正在检查本机状态');
      await page.evaluate(() => new Promise((done) => requestAnimationFrame(() => setTimeout(done, 0))));
      assert.equal(await page.locator('#setupView #gatewayInput').count(), 0);
      assert.equal(await settle(page, 'get_system_status', status()), true);
      await page.locator('html[data-shell=ready]').waitFor({ state: 'attached' });
      await page.waitForFunction(() => document.getElementById('overviewAction').textContent === '打开 Codex');
      assert.equal(await page.locator('#gatewayInput').inputValue(), 'https://api.example.com/v1');
      assert.equal(await text(page, 'diagApp'), '正常 · ChatGPT.app 1.0.0');
      assert.equal((await calls(page, 'get_system_status')).length, 1);
      assert.deepEqual(page.errors, []);
    } finally {
      await page.done();
    }
  });

  it('renders the other views at once when one is opened while the first read is under way', async () => {
    const page = await openPage(server.origin, withStatus(AT_STATUS), { wait: false });
    try {
      await page.waitForFunction(() => window.__fake.atStatus);
      await page.locator('.nav-item[data-view=setup]').click();
      await page.locator('html[data-shell=ready]').waitFor({ state: 'attached' });
      assert.equal(await text(page, 'pageTitle'), '模型接入');
      assert.equal(await page.locator('#setupView #gatewayInput').count(), 1);
      assert.equal(await text(page, 'readinessTitle'), '正在检查本机状态');
      assert.equal(await settle(page, 'get_system_status', status()), true);
      await page.waitForFunction(() => document.getElementById('overviewAction').textContent === '打开 Codex');
      assert.deepEqual(page.errors, []);
    } finally {
      await page.done();
    }
  });

  // Each case answers the read before the views after the overview render.
  const EARLY = [
    {
      name: 'a status',
      read: `() => (${JSON.stringify(status({ router: { gateway: 'https://early.example.com/v1' } }))})`,
      async check(page) {
        await page.waitForFunction(() => document.getElementById('overviewAction').textContent === '打开 Codex');
        assert.equal(await page.locator('#gatewayInput').inputValue(), 'https://early.example.com/v1');
        assert.equal(await text(page, 'diagApp'), '正常 · ChatGPT.app 1.0.0');
      },
    },
    {
      name: 'a failure',
      read: `() => { throw { schemaVersion: 1, code: 'STATUS_READ_FAILED', title: '读取失败', message: '读不到状态' }; }`,
      async check(page) {
        await page.waitForFunction(() => document.getElementById('readinessTitle').textContent === '状态检查失败');
        assert.equal(await text(page, 'repairTitle'), '暂时无法生成修复方案');
      },
    },
  ];
  for (const c of EARLY) {
    it(`gives the views rendered after it ${c.name} that came before them`, async () => {
      const page = await openPage(server.origin, withStatus(c.read));
      try {
        await c.check(page);
        assert.deepEqual(page.errors, []);
      } finally {
        await page.done();
      }
    });
  }

  // Each case presses a control while the status is asked for, before the view it opens has rendered.
  const EARLY_VISITS = [
    {
      name: 'a sidebar entry',
      press: `document.querySelector('.nav-item[data-view=appearance]').click()`,
      async check(page) {
        assert.equal(await text(page, 'pageTitle'), '主题换肤');
        await page.waitForFunction(() => window.__fake.calls.some((c) => c.name === 'list_preset_themes'));
      },
    },
    {
      name: "the guide's own-service button (with its detail)",
      press: `document.getElementById('guideCustomButton').click()`,
      async check(page) {
        assert.equal(await text(page, 'pageTitle'), '模型接入');
        await page.waitForFunction(() => document.activeElement && document.activeElement.id === 'gatewayInput');
      },
    },
  ];
  for (const c of EARLY_VISITS) {
    it(`tells a view that ${c.name} opened before it rendered that it is shown`, async () => {
      const read = `(args, fake) => {
        ${c.press};
        return ${JSON.stringify(status())};
      }`;
      const page = await openPage(server.origin, withStatus(read, 'list_preset_themes: () => [],\nlist_gallery_themes: () => [],'));
      try {
        await c.check(page);
        assert.deepEqual(page.errors, []);
      } finally {
        await page.done();
      }
    });
  }
});
