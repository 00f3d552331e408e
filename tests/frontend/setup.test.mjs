// The setup view: the service addresses it completes, what the connection test and the run send,
// the model list, the run's end arriving twice or from an earlier run, the result panel and the log.
import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { serve, openPage, closeBrowser, calls, emit, settle, text, visible, sourceDir } from './harness.mjs';
import { status, NO_CONFIG, responders, finished, stages } from './fixtures.mjs';

let server;
before(async () => { server = await serve(); });
after(async () => { await closeBrowser(); await server.close(); });

async function withPage(source, body, options = {}) {
  const page = await openPage(server.origin, source, options);
  try {
    await page.locator('#overviewAction:not([disabled])').waitFor({ state: 'attached' });
    await page.click('[data-view=setup]');
    await body(page);
    assert.deepEqual(page.errors, []);
  } finally {
    await page.done();
  }
}

const GATEWAY = 'https://api.example.com/v1';
const argsOf = async (page, name) => (await calls(page, name)).map((c) => c.args);

// Starts a run and answers the page; the run's reply stays open.
async function startRun(page) {
  await page.click('#applyButton');
  await page.locator('#progressPanel').waitFor();
}

describe('connection test and save', () => {
  // Status, typed address and key -> the request of discover_models (or the local error), then
  // the options of start_setup.
  const cases = [
    { name: 'platform key without an address', status: NO_CONFIG, gateway: '', key: 'pv-abc',
      discover: { gateway: '', key: 'pv-abc', useSavedKey: false },
      shown: 'https://gateway.example.com/v1',
      start: { gateway: 'https://gateway.example.com/v1', model: 'gpt-a', key: 'pv-abc', noAuth: false, installChatgpt: true } },
    { name: 'other key without an address', status: NO_CONFIG, gateway: '', key: 'sk-abc', local: true },
    { name: 'no address and no key', status: NO_CONFIG, gateway: '', key: '', local: true },
    { name: 'upper-case prefix is no platform key', status: NO_CONFIG, gateway: '  ', key: 'PV-abc', local: true },
    // The prefix is the one the backend names.
    { name: 'the prefix the backend names', status: { ...NO_CONFIG, platformKeyPrefix: 'zq-' }, gateway: '', key: 'zq-abc',
      discover: { gateway: '', key: 'zq-abc', useSavedKey: false },
      shown: 'https://gateway.example.com/v1',
      start: { gateway: 'https://gateway.example.com/v1', model: 'gpt-a', key: 'zq-abc', noAuth: false, installChatgpt: true } },
    { name: 'another prefix than the backend names', status: { ...NO_CONFIG, platformKeyPrefix: 'zq-' }, gateway: '', key: 'pv-abc',
      local: true },
    { name: 'typed key, trimmed', status: NO_CONFIG, gateway: ' https://svc.example.com/v1 ', key: ' sk-typed ',
      discover: { gateway: 'https://svc.example.com/v1', key: 'sk-typed', useSavedKey: false },
      start: { gateway: 'https://svc.example.com/v1', model: 'gpt-a', key: 'sk-typed', noAuth: false, installChatgpt: true } },
    { name: 'no key and nothing saved', status: NO_CONFIG, gateway: 'http://127.0.0.1:9/v1', key: '',
      discover: { gateway: 'http://127.0.0.1:9/v1', key: '', useSavedKey: false },
      start: { gateway: 'http://127.0.0.1:9/v1', model: 'gpt-a', key: '', noAuth: true, installChatgpt: true } },
    { name: 'saved key for the configured address', status: status({ router: { reachable: false } }), gateway: GATEWAY, key: '',
      discover: { gateway: GATEWAY, key: '', useSavedKey: true },
      start: { gateway: GATEWAY, model: 'gpt-a', key: '', noAuth: false, installChatgpt: true } },
    { name: 'saved key, the saved address typed without /v1', status: status({ router: { reachable: false } }),
      gateway: 'https://api.example.com/', key: '',
      discover: { gateway: 'https://api.example.com/', key: '', useSavedKey: true }, shown: GATEWAY,
      answer: { gateway: GATEWAY, models: ['gpt-a', 'gpt-b'], message: '已读取 2 个模型' },
      start: { gateway: GATEWAY, model: 'gpt-a', key: '', noAuth: false, installChatgpt: true } },
    { name: 'saved key but another address', status: status({ router: { reachable: false } }), gateway: 'https://new.example.com/v1', key: '',
      discover: { gateway: 'https://new.example.com/v1', key: '', useSavedKey: false },
      start: { gateway: 'https://new.example.com/v1', model: 'gpt-a', key: '', noAuth: true, installChatgpt: true } },
  ];
  for (const c of cases) {
    it(c.name, async () => {
      await withPage(responders(c.status, { discover: c.answer ?? null }), async (page) => {
        await page.fill('#gatewayInput', c.gateway);
        await page.fill('#keyInput', c.key);
        await page.click('#testRouterButton');
        if (c.local) {
          assert.equal(await text(page, 'connectionResultText'), '请填写服务地址。');
          assert.equal(await page.evaluate(() => document.activeElement.id), 'gatewayInput');
          assert.deepEqual(await calls(page, 'discover_models'), []);
          return;
        }
        await page.locator('#connectionResult.success').waitFor();
        await page.locator('#actionToast', { hasText: '连接成功' }).waitFor();
        assert.deepEqual(await argsOf(page, 'discover_models'), [{ request: c.discover }]);
        if (c.shown) assert.equal(await page.inputValue('#gatewayInput'), c.shown);
        assert.equal(await text(page, 'modelCountBadge'), '2 个模型');
        await startRun(page);
        assert.deepEqual(await argsOf(page, 'start_setup'), [{ options: c.start }]);
        assert.equal((await calls(page, 'discover_models')).length, 1, 'the test made is still good');
      });
    });
  }

  it('saves a reachable saved service without a new test, until the address changes', async () => {
    await withPage(responders(status()), async (page) => {
      assert.deepEqual(await page.locator('#modelInput option').allTextContents(), ['gpt-saved']);
      assert.equal(await page.locator('#applyButton').isDisabled(), false);
      assert.equal(await page.getAttribute('#keyInput', 'placeholder'), '已保存（仅本用户可读）；留空保持不变');
      await page.type('#gatewayInput', 'x');
      assert.equal(await page.locator('#applyButton').isDisabled(), true);
      assert.match(await page.getAttribute('#modelSection', 'class'), /locked/);
      await page.press('#gatewayInput', 'Backspace');
      // Back to the saved address, but the test was cleared: saving tests first.
      await page.evaluate(() => document.getElementById('routerForm').requestSubmit());
      await page.locator('#progressPanel').waitFor();
      assert.deepEqual(await argsOf(page, 'discover_models'), [{ request: { gateway: GATEWAY, key: '', useSavedKey: true } }]);
      assert.equal((await argsOf(page, 'start_setup'))[0].options.model, 'gpt-a');
    });
  });

  it('saves at once with the saved service, and tests again after the key changes', async () => {
    for (const typeKey of [false, true]) {
      await withPage(responders(status()), async (page) => {
        if (typeKey) {
          await page.fill('#keyInput', 'sk-new');
          await page.fill('#keyInput', '');
          await page.fill('#keyInput', 'sk-new');
        }
        await page.evaluate(() => document.getElementById('routerForm').requestSubmit());
        await page.locator('#progressPanel').waitFor();
        assert.equal((await calls(page, 'discover_models')).length, typeKey ? 1 : 0);
        const options = (await argsOf(page, 'start_setup'))[0].options;
        assert.equal(options.key, typeKey ? 'sk-new' : '');
        assert.equal(options.noAuth, false);
      });
    }
  });

  it('does not start the run when the test made first fails', async () => {
    const source = `{ get_system_status: () => (${JSON.stringify(NO_CONFIG)}),
      discover_models: () => { throw { schemaVersion: 1, code: 'ROUTER_AUTH_FAILED', title: '密钥无效', message: '服务拒绝了访问密钥' }; } }`;
    await withPage(source, async (page) => {
      await page.fill('#gatewayInput', GATEWAY);
      await page.evaluate(() => document.getElementById('routerForm').requestSubmit());
      await page.locator('#connectionResult.error').waitFor();
      assert.deepEqual(await calls(page, 'start_setup'), []);
      assert.equal(await visible(page, 'progressPanel'), false);
      assert.equal(await text(page, 'actionToast'), '', 'no success toast for the test before a save');
    });
  });
});

describe('service addresses', () => {
  // The backend's test reads the same table: what the page takes for the saved address is what the
  // backend saves.
  const table = JSON.parse(fs.readFileSync(path.join(sourceDir, 'tests', 'data', 'service_addresses.json'), 'utf8')).cases;
  const OLLAMA = 'http://127.0.0.1:11434/v1';
  // Typed, saved, and whether the saved key is the one for the typed address.
  const same = [
    ['https://API.example.com:443/', GATEWAY, true],
    [` ${GATEWAY}/models `, GATEWAY, true],
    ['///', OLLAMA, true],
    ['https://api.example.com/v2', GATEWAY, false],
    ['http://api.example.com/v1', GATEWAY, false],
    ['https://api.example.com:8443/v1', GATEWAY, false],
    [`${GATEWAY}?`, GATEWAY, false],
    ['', OLLAMA, false],
    [GATEWAY, '', false],
    ['not a url', 'not a url', false],
  ];

  it('are completed as the backend completes them, and refused where it refuses them', async () => {
    await withPage(responders(NO_CONFIG), async (page) => {
      const answers = await page.evaluate(async ([typed, pairs]) => {
        const f = await import('./shell/format.js');
        return { canonical: typed.map((t) => f.canonicalServiceAddress(t)), same: pairs.map(([t, s]) => f.sameServiceAddress(t, s)) };
      }, [table.map((c) => c.typed), same]);
      // The cases the page answers otherwise: none.
      const differ = table.flatMap((c, i) => (answers.canonical[i] === (c.canonical ?? null) ? []
        : [{ typed: c.typed, page: answers.canonical[i], backend: c.canonical ?? `refused: ${c.refused}` }]));
      assert.deepEqual(differ, []);
      assert.deepEqual(same.map(([t, s], i) => [t, s, answers.same[i]]), same);
    });
  });
});

describe('the key field and a failed test', () => {
  const SAVED = '已保存（仅本用户可读）；留空保持不变';
  const NEW_ADDRESS = '已保存的密钥只用于原地址，新地址请输入访问密钥';
  const placeholder = (page) => page.getAttribute('#keyInput', 'placeholder');

  it('keeps "留空保持不变" for the saved address only', async () => {
    await withPage(responders(status(), { discover: { gateway: 'https://new.example.com/v1', models: ['gpt-a'], message: 'ok' } }), async (page) => {
      assert.equal(await placeholder(page), SAVED);
      // The saved address as the backend completes it is the same address, however it is typed.
      await page.fill('#gatewayInput', 'https://API.example.com:443/');
      assert.equal(await placeholder(page), SAVED);
      await page.fill('#gatewayInput', 'https://api.example.com/v2');
      assert.equal(await placeholder(page), NEW_ADDRESS);
      await page.fill('#gatewayInput', GATEWAY);
      assert.equal(await placeholder(page), SAVED);
      await page.fill('#gatewayInput', 'https://new.example.com');
      assert.equal(await placeholder(page), NEW_ADDRESS);
      // The tested address the answer names is still a new one.
      await page.click('#testRouterButton');
      await page.locator('#connectionResult.success').waitFor();
      assert.equal(await page.inputValue('#gatewayInput'), 'https://new.example.com/v1');
      assert.equal(await placeholder(page), NEW_ADDRESS);
    });
    await withPage(responders(NO_CONFIG), async (page) => {
      await page.fill('#gatewayInput', GATEWAY);
      assert.equal(await placeholder(page), '服务没有密钥可留空');
    });
  });

  // A key typed for one address and stored by the save is from then on the saved key: it goes to
  // that address alone, also from a form that was never refilled.
  it('empties the key field once the save has stored the typed key', async () => {
    const source = responders(NO_CONFIG).replace(/get_system_status: \(\) => \((.*?)\),\n/s,
      'get_system_status: (a, fake) => fake.status ?? ($1),\n');
    await withPage(source, async (page) => {
      await page.fill('#gatewayInput', GATEWAY);
      await page.fill('#keyInput', 'sk-first');
      await page.click('#testRouterButton');
      await page.locator('#connectionResult.success').waitFor();
      await startRun(page);
      await page.evaluate((value) => { window.__fake.status = value; }, status());
      await settle(page, 'start_setup', finished('op'));
      await page.locator('#resultTitle', { hasText: '设置完成' }).waitFor();
      await page.click('#resultBackButton');
      assert.equal(await page.inputValue('#keyInput'), '');
      assert.equal(await placeholder(page), SAVED);
      // The saved service is still the tested one: saving again needs no new test.
      assert.equal(await page.locator('#applyButton').isDisabled(), false);
      await page.fill('#gatewayInput', 'https://other.example.com/v1');
      assert.equal(await placeholder(page), NEW_ADDRESS);
      await page.click('#testRouterButton');
      await page.locator('#connectionResult.success').waitFor();
      const sent = (await argsOf(page, 'discover_models')).map((a) => a.request);
      assert.deepEqual(sent, [{ gateway: GATEWAY, key: 'sk-first', useSavedKey: false },
        { gateway: 'https://other.example.com/v1', key: '', useSavedKey: false }]);
    });
  });

  // What the page sent decides the words of a refusal: without a key it says that none was sent.
  const refusal = { schemaVersion: 1, code: 'ROUTER_AUTH_FAILED', title: '访问密钥无效', message: '服务可以连接，但拒绝了当前访问密钥。',
    technical: { detail: 'GET /models 鉴权失败（HTTP 401），请检查 Access Key' } };
  const cases = [
    { name: 'a new address without a key, a key saved', status: status(), gateway: 'https://new.example.com/v1', key: '',
      shown: '未发送访问密钥：服务拒绝了不带密钥的请求。已保存的密钥只用于原来的服务地址，请填写这个地址的访问密钥。' },
    { name: 'no key and none saved', status: NO_CONFIG, gateway: GATEWAY, key: '',
      shown: '未发送访问密钥：服务拒绝了不带密钥的请求，请填写访问密钥。' },
    { name: 'a typed key', status: status(), gateway: 'https://new.example.com/v1', key: 'sk-typed',
      shown: '访问密钥无效：服务可以连接，但拒绝了当前访问密钥。' },
    { name: 'the saved key at its own address', status: status({ router: { reachable: false } }), gateway: GATEWAY, key: '',
      shown: '访问密钥无效：服务可以连接，但拒绝了当前访问密钥。' },
  ];
  for (const c of cases) {
    it(`refused: ${c.name}`, async () => {
      const source = `{ get_system_status: () => (${JSON.stringify(c.status)}),
        discover_models: () => { throw ${JSON.stringify(refusal)}; } }`;
      await withPage(source, async (page) => {
        await page.fill('#gatewayInput', c.gateway);
        await page.fill('#keyInput', c.key);
        // Saving tests first: the same words, and no run.
        await page.evaluate(() => document.getElementById('routerForm').requestSubmit());
        await page.locator('#connectionResult.error').waitFor();
        assert.equal(await text(page, 'connectionResultText'), c.shown);
        assert.equal(await text(page, 'connectionResultDetail'), refusal.technical.detail);
        assert.equal(await page.evaluate(() => document.activeElement.id), 'keyInput');
        assert.deepEqual(await calls(page, 'start_setup'), []);
      });
    });
  }

  it('shows the masked technical detail under the message, and only for a failure', async () => {
    const failure = { schemaVersion: 1, code: 'ROUTER_MODELS_INVALID', title: '模型列表不兼容', message: '服务没有返回可用的模型列表（需兼容 OpenAI 接口）。',
      technical: { detail: 'GET /models 返回 HTTP 500：upstream \u202eexploded Bearer [redacted]' } };
    const source = `{ get_system_status: () => (${JSON.stringify(NO_CONFIG)}),
      discover_models: (args, fake) => { if (fake.fail) throw fake.fail; return { gateway: args.request.gateway, models: ['gpt-a'], message: 'ok' }; } }`;
    await withPage(source, async (page) => {
      await page.evaluate((f) => { window.__fake.fail = f; }, failure);
      await page.fill('#gatewayInput', GATEWAY);
      await page.click('#testRouterButton');
      await page.locator('#connectionResult.error').waitFor();
      assert.equal(await text(page, 'connectionResultText'), '模型列表不兼容：服务没有返回可用的模型列表（需兼容 OpenAI 接口）。');
      assert.equal(await visible(page, 'connectionResultDetail'), true);
      // The outside text is isolated, so its override cannot reorder the page's words.
      assert.equal(await page.locator('#connectionResultDetail > bdi').textContent(), failure.technical.detail);
      const box = await page.locator('#connectionResult').boundingBox();
      const detail = await page.locator('#connectionResultDetail').boundingBox();
      assert.ok(detail.y >= box.y && detail.y + detail.height <= box.y + box.height, 'inside the result line');

      // A failure without one, then a success: no detail line.
      await page.evaluate(() => { window.__fake.fail = { schemaVersion: 1, code: 'ROUTER_TIMEOUT', title: 't', message: 'm' }; });
      await page.click('#testRouterButton');
      await page.locator('#connectionResultText', { hasText: 't：m' }).waitFor();
      assert.equal(await visible(page, 'connectionResultDetail'), false);
      await page.evaluate((f) => { window.__fake.fail = f; }, failure);
      await page.click('#testRouterButton');
      await page.locator('#connectionResultDetail:not(.hidden)').waitFor();
      await page.evaluate(() => { window.__fake.fail = null; });
      await page.click('#testRouterButton');
      await page.locator('#connectionResult.success').waitFor();
      assert.equal(await visible(page, 'connectionResultDetail'), false);
    });
  });
});

describe('model list', () => {
  it('labels modalities and prices and hints what the model reads', async () => {
    const answer = {
      gateway: GATEWAY, models: ['vision', 'plain', 'unknown', 'odd'], message: 'ok',
      modelInputModalities: { vision: ['text', 'image'], plain: ['text'], odd: ['text', 'audio', 'hologram'] },
      modelPrices: { vision: { inputPerK: 0.25, outputPerK: 2 }, plain: { inputPerK: 'n/a' } },
    };
    await withPage(responders(NO_CONFIG, { discover: answer }), async (page) => {
      await page.fill('#gatewayInput', GATEWAY);
      await page.click('#testRouterButton');
      await page.locator('#connectionResult.success').waitFor();
      // A model's id is isolated from the words after it.
      const id = (name) => `\u2068${name}\u2069`;
      assert.deepEqual(await page.locator('#modelInput option').allTextContents(), [
        `${id('vision')}（支持图片） · 0.3/2 积分/K`, `${id('plain')} · 0/0 积分/K`, 'unknown', `${id('odd')}（支持音频、hologram）`]);
      assert.equal(await visible(page, 'modelPriceHint'), true);
      const hints = [
        ['vision', '该模型支持输入：文本、图片。', 'success'],
        ['plain', '该模型仅支持输入：文本，无法识别图片。', 'warning'],
        ['odd', '该模型仅支持输入：文本、音频、hologram，无法识别图片。', 'warning'],
      ];
      for (const [model, hint, look] of hints) {
        await page.selectOption('#modelInput', model);
        assert.equal(await text(page, 'modelModalityHint'), hint);
        assert.match(await page.getAttribute('#modelModalityHint', 'class'), new RegExp(look));
      }
      await page.selectOption('#modelInput', 'unknown');
      assert.equal(await visible(page, 'modelModalityHint'), false);
    });
  });

  // Refilled from the status, the list holds the saved model alone: the badge does not count it
  // against the service's models, and settings Codex no longer reads are not called verified.
  it('names the saved model as such when refilled from the status', async () => {
    const cases = [
      [status({ router: { detail: '模型请求已验证，当前发现 2 个模型' } }), '模型请求已验证，当前发现 2 个模型'],
      [status({ config: { present: false }, router: { detail: '模型请求已验证，当前发现 2 个模型' } }),
        '已保存的服务可以连接，但 Codex 设置中已没有它；保存并验证后生效。'],
    ];
    for (const [value, line] of cases) {
      await withPage(responders(value), async (page) => {
        assert.equal(await text(page, 'connectionResultText'), line);
        assert.equal(await text(page, 'modelCountBadge'), '已保存');
        assert.equal(await text(page, 'modelSectionHelp'), '这里是已保存的默认模型；测试连接后可选择服务中的其他模型。');
        assert.equal(await page.locator('#applyButton').isDisabled(), false);
        await page.click('#testRouterButton');
        await page.locator('#modelCountBadge', { hasText: '2 个模型' }).waitFor();
        assert.equal(await text(page, 'modelSectionHelp'), '连接成功，请选择一个默认模型。');
      });
    }
  });

  it('selects the configured model only for the configured address', async () => {
    const answer = (gateway) => ({ gateway, models: ['gpt-a', 'gpt-saved'], message: 'ok' });
    for (const [gateway, selected] of [[GATEWAY, 'gpt-saved'], ['https://else.example.com/v1', 'gpt-a']]) {
      await withPage(responders(status(), { discover: answer(gateway) }), async (page) => {
        await page.click('#testRouterButton');
        await page.locator('#modelCountBadge', { hasText: '2 个模型' }).waitFor();
        assert.equal(await page.inputValue('#modelInput'), selected);
        assert.equal(await visible(page, 'modelPriceHint'), false);
      });
    }
  });
});

describe('the end of a run', () => {
  const reads = async (page) => (await calls(page, 'get_system_status')).length;

  for (const order of ['event first', 'reply first']) {
    it(`is handled once, ${order}`, async () => {
      await withPage(responders(status()), async (page) => {
        await startRun(page);
        const before = await reads(page);
        const record = finished('op-1');
        if (order === 'event first') {
          await emit(page, 'installer-finished', record);
          await settle(page, 'start_setup', { ...record, summary: 'late reply', success: false });
        } else {
          await settle(page, 'start_setup', record);
          await page.locator('#resultPanel').waitFor();
          await emit(page, 'installer-finished', { ...record, summary: 'late event', success: false });
        }
        await page.locator('#resultPanel').waitFor();
        await page.waitForTimeout(100);
        assert.equal(await text(page, 'resultTitle'), '设置完成');
        assert.equal(await reads(page), before + 1, 'one status read after the run');
      });
    });
  }

  it('ignores the events and end records of an earlier run', async () => {
    await withPage(responders(status()), async (page) => {
      await startRun(page);
      await emit(page, 'installer-stage', stages('op-old')[0]);
      await settle(page, 'start_setup', finished('op-old', 'validate_router'));
      await page.locator('#resultPanel').waitFor();
      await page.click('#resultBackButton');

      await startRun(page);
      assert.equal(await text(page, 'logOutput'), 'Tessaly setup started\n');
      // A late stage event and end record of the first run change nothing.
      await emit(page, 'installer-stage', { ...stages('op-old')[2], status: 'failed' });
      await emit(page, 'installer-finished', finished('op-old', 'validate_router'));
      assert.equal(await visible(page, 'progressPanel'), true);
      assert.equal(await page.locator('#taskList .task.waiting').count(), 6);
      // The new run's first event fixes its id; another id is dropped afterwards.
      await emit(page, 'installer-stage', { ...stages('op-new')[0], status: 'running' });
      await emit(page, 'installer-stage', { ...stages('op-other')[1], status: 'failed' });
      assert.deepEqual(await page.locator('#taskList .task').evaluateAll((rows) => rows.map((r) => r.className)),
        ['task running', 'task waiting', 'task waiting', 'task waiting', 'task waiting', 'task waiting']);
      assert.equal(await text(page, 'progressPercent'), '17%');
      await emit(page, 'installer-finished', finished('op-other', 'verify'));
      assert.equal(await visible(page, 'progressPanel'), true);
      await emit(page, 'installer-finished', finished('op-new'));
      await page.locator('#resultPanel').waitFor();
      assert.equal(await text(page, 'resultTitle'), '设置完成');
    });
  });

  it('shows a failed stage on the task list and the stepper', async () => {
    await withPage(responders(status()), async (page) => {
      await startRun(page);
      await emit(page, 'installer-stage', { operationId: 'op', stage: 'verify', label: '最终检查', status: 'failed',
        message: '模型服务没有回应', current: 6, total: 6 });
      assert.equal(await text(page, 'progressTitle'), '最终检查未完成');
      assert.equal(await text(page, 'progressPercent'), '100%');
      assert.equal(await page.getAttribute('#taskList .task:last-child', 'class'), 'task failed');
      assert.equal(await page.locator('#taskList .task:last-child .task-detail').textContent(), '模型服务没有回应');
      assert.match(await page.getAttribute('[data-step=verify]', 'class'), /failed/);
      await emit(page, 'installer-stage', { operationId: 'op', current: 1, total: 6 });  // no stage: ignored
      assert.equal(await text(page, 'progressPercent'), '100%');
    });
  });
});

describe('result panel', () => {
  const summaryOf = (page) => page.locator('#resultSummary > div').evaluateAll((rows) =>
    rows.map((r) => [r.dataset.summaryKey, r.querySelector('dd').textContent]));

  const cases = [
    { name: 'success', end: finished('op'), title: '设置完成',
      text: '设置已保存并通过验证。重启 Codex 后，新的模型服务就会生效。', recovery: 'none', launch: true,
      back: ['返回修改', 'secondary'], logOpen: false,
      summary: [['app', '官方应用已确认'], ['router', 'https://api.example.com/v1?token=REDACTED'], ['model', 'gpt-saved'],
        ['last-verified', '本次验证通过'], ['recovery', '可恢复到上次设置']] },
    { name: 'failure with an envelope', title: '设置未完成', launch: false, back: ['修正并重试', 'primary'], logOpen: true,
      end: finished('op', 'validate_router_response', null, { schemaVersion: 1, code: 'ROUTER_RESPONSE_FAILED', title: 't', message: 'm',
        technical: { detail: ' POST /responses 返回 HTTP 500：upstream [redacted] ' } }),
      text: 'validate_router_response 出错了，日志中没有保存密钥明文。', recovery: 'none',
      summary: [['failed-stage', '阶段 validate_router_response'], ['failure-reason', 'validate_router_response 出错了'],
        ['technical-detail', 'POST /responses 返回 HTTP 500：upstream [redacted]'],
        ['error-code', 'ROUTER_RESPONSE_FAILED'], ['recommended-action', '修改连接信息后重新验证']] },
    { name: 'failure restored', end: finished('op', 'configure_codex', 'restored'), title: '设置未完成', launch: false,
      back: ['修正并重试', 'primary'], logOpen: true, text: 'configure_codex 出错了，日志中没有保存密钥明文。',
      recovery: 'restored', recoveryText: '本次修改未生效，助手已恢复到操作前状态。',
      summary: [['failed-stage', '阶段 configure_codex'], ['failure-reason', 'configure_codex 出错了'],
        ['recommended-action', '修改连接信息后重新验证']] },
    { name: 'rollback failed', end: finished('op', 'verify', 'failed'), title: '设置未完成', launch: false,
      back: ['修正并重试', 'primary'], logOpen: true, text: 'verify 出错了，日志中没有保存密钥明文。',
      recovery: 'failed', recoveryText: '自动恢复失败。请先复制诊断信息，不要继续修改设置。',
      summary: [['failed-stage', '恢复设置'], ['failure-reason', '恢复 failed'], ['recommended-action', '修改连接信息后重新验证']] },
    { name: 'refused start', refuse: { schemaVersion: 1, code: 'OPERATION_BUSY', title: '正在处理', message: '另一个操作正在进行' },
      title: '设置未完成', launch: false, back: ['修正并重试', 'primary'], logOpen: true,
      text: '正在处理：另一个操作正在进行，日志中没有保存密钥明文。', recovery: 'none',
      summary: [['failed-stage', '正在处理：另一个操作正在进行'], ['failure-reason', '正在处理：另一个操作正在进行'],
        ['recommended-action', '修改连接信息后重新验证']] },
  ];
  for (const c of cases) {
    it(c.name, async () => {
      const saved = status({ router: { gateway: `${GATEWAY}?token=sk-in-url` } });
      await withPage(responders(saved), async (page) => {
        await startRun(page);
        if (c.refuse) await settle(page, 'start_setup', c.refuse, true);
        else await settle(page, 'start_setup', c.end);
        await page.locator('#resultPanel').waitFor();
        assert.equal(await text(page, 'resultTitle'), c.title);
        assert.equal(await text(page, 'resultText'), c.text);
        assert.equal(await page.getAttribute('#resultRecovery', 'data-recovery-state'), c.recovery);
        assert.equal(await visible(page, 'resultRecovery'), c.recovery !== 'none');
        if (c.recoveryText) assert.equal(await text(page, 'resultRecoveryText'), c.recoveryText);
        assert.deepEqual(await summaryOf(page), c.summary);
        assert.equal(await visible(page, 'launchButton'), c.launch);
        assert.equal(await visible(page, 'resultDiagnosticButton'), true, 'the help view offers copyDiagnostics');
        assert.deepEqual([await text(page, 'resultBackButton'), await page.getAttribute('#resultBackButton', 'class')], c.back);
        assert.equal(await page.locator('#progressLog').evaluate((d) => d.open), c.logOpen);
        assert.equal(await visible(page, 'applyButton'), false);
        await page.waitForFunction(() => document.activeElement.id === 'resultPanel');
        // Back to the form on the first step, the apply button again.
        await page.click('#resultBackButton');
        assert.equal(await visible(page, 'setupFormPanel'), true);
        assert.equal(await visible(page, 'applyButton'), true);
      });
    });
  }

  // What a restore would do after the run: go back to the settings before it, or, where the program
  // had none in effect, remove the ones the run wrote.
  it('says what a restore would do', async () => {
    const source = responders(NO_CONFIG).replace(/get_system_status: \(\) => \((.*?)\),\n/s,
      'get_system_status: (a, fake) => fake.status ?? ($1),\n');
    const cases = [
      ['a first setup', NO_CONFIG, status(), '恢复上次设置会移除助手添加的设置'],
      ['after a disconnect', status({ config: { present: false } }), status(), '恢复上次设置会移除助手添加的设置'],
      ['over settings of the program', status(), status({ router: { model: 'gpt-a' } }), '可恢复到上次设置'],
      ['without a backup', NO_CONFIG, status({ config: { backupAvailable: false } }), '已记录本次设置备份'],
    ];
    for (const [name, before, after, recovery] of cases) {
      await withPage(source.replace('fake.status ??', `fake.status ?? ${JSON.stringify(before)} ??`), async (page) => {
        await page.fill('#gatewayInput', GATEWAY);
        await page.click('#testRouterButton');
        await page.locator('#connectionResult.success').waitFor();
        await startRun(page);
        await page.evaluate((value) => { window.__fake.status = value; }, after);
        await settle(page, 'start_setup', finished('op'));
        await page.locator('#resultTitle', { hasText: '设置完成' }).waitFor();
        assert.equal(await page.locator('[data-summary-key="recovery"] dd').textContent(), recovery, name);
      });
    }
  });

  it('advises what fits the cause of a failure', async () => {
    const cases = [
      ['ROUTER_AUTH_FAILED', 'edit_key', '修改连接信息后重新验证'],
      ['APP_NOT_INSTALLED', 'install_app', '在终端运行 npm install -g @openai/codex 安装 Codex CLI，然后重新保存并验证'],
      ['CONFIG_PERMISSION_DENIED', 'repair_permissions', '检查 ~/.codex 及其中文件的权限（当前用户需要可写），然后重试'],
      ['ROUTER_SERVER_ERROR', 'retry_router', '稍后重新验证；问题持续时请联系服务管理员'],
      ['ROUTER_MODELS_TOO_MANY', 'check_router', '在服务端减少提供的模型（最多 2000 个），或换用其他服务地址'],
      ['FOLDER_PATH_NOT_UTF8', 'open_diagnostics', '改用路径是有效 UTF-8 文本的主目录（HOME）和 Codex 目录，再重新打开助手'],
    ];
    await withPage(responders(status()), async (page) => {
      for (const [code, suggestedAction, advice] of cases) {
        await startRun(page);
        await settle(page, 'start_setup', finished(`op-${code}`, 'preflight', null,
          { schemaVersion: 1, code, title: 't', message: 'm', suggestedAction }));
        await page.locator('#resultPanel').waitFor();
        assert.equal(await page.locator('[data-summary-key="recommended-action"] dd').textContent(), advice, code);
        await page.click('#resultBackButton');
        if (suggestedAction === 'retry_router') {  // 重试 runs the same setup again
          await page.locator('#progressPanel').waitFor();
          await page.waitForFunction(() => (window.__fake.pending.start_setup || []).length === 1);
          await settle(page, 'start_setup', finished(`op-${code}-again`));
          await page.locator('#resultTitle', { hasText: '设置完成' }).waitFor();
          await page.click('#resultBackButton');
        }
      }
    });
  });

  // Nothing to correct after a failure on the service's side: the button runs the same setup again.
  it('offers 重试 for a failure on the service side', async () => {
    const cases = [
      ['ROUTER_SERVER_ERROR', 'validate_router_response', 'retry_router', '重试'],
      ['ROUTER_RESPONSE_CUT', 'validate_router_response', 'retry_router', '重试'],
      ['ROUTER_TIMEOUT', 'validate_router', 'retry_router', '重试'],
      ['ROUTER_AUTH_FAILED', 'validate_router', 'edit_key', '修正并重试'],
    ];
    await withPage(responders(status()), async (page) => {
      for (const [code, stage, suggestedAction, label] of cases) {
        await startRun(page);
        await settle(page, 'start_setup', finished(`op-${code}`, stage, null,
          { schemaVersion: 1, code, title: 't', message: 'm', suggestedAction }));
        await page.locator('#resultPanel').waitFor();
        assert.equal(await text(page, 'resultBackButton'), label, code);
        const runs = (await calls(page, 'start_setup')).length;
        await page.click('#resultBackButton');
        if (label === '重试') {
          await page.locator('#progressPanel').waitFor();
          assert.equal((await calls(page, 'start_setup')).length, runs + 1, code);
          await settle(page, 'start_setup', finished(`op-${code}-again`));
          await page.locator('#resultTitle', { hasText: '设置完成' }).waitFor();
          await page.click('#resultBackButton');
        } else {
          assert.equal(await visible(page, 'setupFormPanel'), true, code);
          assert.equal((await calls(page, 'start_setup')).length, runs, code);
        }
      }
    });
  });

  // The connection passed: a failure saving the settings (a read-only ~/.codex) is the second step's.
  it('marks the step that failed', async () => {
    const cases = [['validate_router', 'service'], ['configure_codex', 'verify'], ['verify', 'verify']];
    await withPage(responders(status()), async (page) => {
      for (const [stage, step] of cases) {
        await startRun(page);
        await settle(page, 'start_setup', finished(`op-${stage}`, stage, null,
          { schemaVersion: 1, code: 'CONFIG_PERMISSION_DENIED', title: 't', message: 'm', suggestedAction: 'repair_permissions' }));
        await page.locator('#resultPanel').waitFor();
        const failed = await page.locator('#setupStepper .step.failed').evaluateAll((steps) => steps.map((e) => e.dataset.step));
        assert.deepEqual(failed, [step], stage);
        await page.click('#resultBackButton');
      }
    });
  });

  it('goes once an action or a status read has changed the settings it reports', async () => {
    const source = responders(status()).replace(/get_system_status: \(\) => \((.*?)\),\n/s,
      'get_system_status: (a, fake) => fake.status ?? ($1),\n') .replace(/}\s*$/,
      `  disconnect_router: () => ({ changed: false, message: '已断开' }),\n}`);
    const cases = [
      { name: 'a status read with the same settings', change: async () => {}, stays: true },
      { name: 'a status read after the settings were removed elsewhere',
        change: async (page) => page.evaluate((value) => { window.__fake.status = value; }, NO_CONFIG), stays: false },
      { name: 'a status read naming another model',
        change: async (page) => page.evaluate((value) => { window.__fake.status = value; }, status({ router: { model: 'gpt-other' } })),
        stays: false },
      { name: 'the disconnect', action: true, stays: false },
    ];
    for (const c of cases) {
      await withPage(source, async (page) => {
        await startRun(page);
        await settle(page, 'start_setup', finished('op'));
        await page.locator('#resultTitle', { hasText: '设置完成' }).waitFor();
        if (c.action) {
          await page.click('[data-view=overview]');
          await page.click('#disconnectRouterButton');
          await page.click('#confirmAcceptButton');
          await page.locator('#actionToast', { hasText: '已断开' }).waitFor();
        } else {
          await c.change(page);
          await page.click('[data-view=diagnostics]');
          const reads = (await calls(page, 'get_system_status')).length;
          await page.click('#runDiagnosticsButton');
          await page.waitForFunction((n) => window.__fake.calls.filter((x) => x.name === 'get_system_status').length > n, reads);
        }
        await page.click('[data-view=setup]');
        await page.locator(c.stays ? '#resultPanel' : '#setupFormPanel').waitFor();
        assert.equal(await visible(page, 'resultPanel'), c.stays, c.name);
        assert.equal(await visible(page, 'setupFormPanel'), !c.stays, c.name);
      });
    }
  });

  it('restarts Codex only after the confirmation', async () => {
    const source = responders(status()).replace('restart_chatgpt: () => null',
      "restart_chatgpt: () => { throw { schemaVersion: 1, code: 'APP_LAUNCH_FAILED', message: '应用没有启动' }; }");
    await withPage(source, async (page) => {
      await startRun(page);
      await settle(page, 'start_setup', finished('op'));
      await page.click('#launchButton');
      assert.equal(await text(page, 'confirmTitle'), '重启 Codex？');
      await page.click('#confirmCancelButton');
      assert.deepEqual(await calls(page, 'restart_chatgpt'), []);
      await page.click('#launchButton');
      await page.click('#confirmAcceptButton');
      await page.locator('#actionToast.error', { hasText: '应用没有启动' }).waitFor();
      assert.equal(await text(page, 'launchButtonLabel'), '重启并打开 Codex');
      assert.equal(await visible(page, 'resultPanel'), true);
    });
  });
});

describe('guided steps', () => {
  it('follows the stepper on the form, the progress and the result panels', async () => {
    await withPage(responders(status()), async (page) => {
      const step = (name) => page.getAttribute(`[data-step=${name}]`, 'class');
      await page.click('[data-step=verify]');
      assert.equal(await visible(page, 'verifyStepPane'), true);
      assert.equal(await visible(page, 'routerForm'), false);
      assert.deepEqual([await text(page, 'verifySummaryGateway'), await text(page, 'verifySummaryModel')], [GATEWAY, 'gpt-saved']);
      await page.click('#gotoServiceStepButton');
      assert.equal(await visible(page, 'routerForm'), true);

      await startRun(page);
      await page.click('[data-step=verify]');  // ignored while running
      assert.equal(await visible(page, 'progressPanel'), true);
      for (const s of stages('op').slice(0, 5)) await emit(page, 'installer-stage', s);
      await emit(page, 'installer-stage', { ...stages('op')[5], status: 'running' });
      assert.match(await step('service'), /complete/);
      assert.match(await step('verify'), /active/);
      await settle(page, 'start_setup', finished('op', 'verify'));
      await page.locator('#resultPanel').waitFor();
      assert.match(await step('verify'), /failed/);

      await page.click('[data-step=verify]');  // ignored on the result panel
      assert.equal(await visible(page, 'resultPanel'), true);
      // The finished run's log opens under its result: nothing on screen says that it still runs.
      await page.click('#resultLogButton');
      assert.equal(await visible(page, 'progressPanel'), false);
      assert.equal(await visible(page, 'resultPanel'), true);
      assert.equal(await page.locator('#resultPanel #progressLog').isVisible(), true);
      assert.equal(await page.locator('#progressLog').evaluate((d) => d.open), true);
      assert.match(await text(page, 'logOutput'), /Tessaly setup started/);
      await page.focus('[data-step=service]');
      await page.keyboard.press('Enter');
      assert.equal(await visible(page, 'setupFormPanel'), true);
      assert.equal(await visible(page, 'progressPanel'), false);
      // The next run's log is under its progress again.
      await startRun(page);
      assert.equal(await page.locator('#progressPanel #progressLog').count(), 1);
      assert.equal(await text(page, 'logCount'), '1 行');
    });
  });
});

describe('setup log', () => {
  it('masks keys, counts lines and toasts on an empty log', async () => {
    await withPage(responders(status()), async (page) => {
      for (const id of ['copyLogButton', 'exportLogButton']) {
        await page.evaluate((b) => document.getElementById(b).click(), id);
        assert.equal(await text(page, 'actionToast'), '暂无日志', id);
      }
      await startRun(page);
      await emit(page, 'installer-log', 'Authorization: bearer   sk-live-123 sent\n');
      await emit(page, 'installer-log', 'GET /v1/models?key=abc&x=1&TOKEN=def');
      await emit(page, 'installer-log', '[OK] 完成');
      assert.equal(await text(page, 'logOutput'),
        'Tessaly setup started\nAuthorization: bearer   [redacted] sent\nGET /v1/models?key=[redacted]&x=1&TOKEN=[redacted]\n[OK] 完成\n');
      assert.equal(await text(page, 'logCount'), '4 行');
      const download = page.waitForEvent('download');
      await page.locator('#progressLog summary').click();
      await page.click('#exportLogButton');
      const file = await download;
      assert.match(file.suggestedFilename(), /^tessaly-\d{4}-\d\d-\d\dT\d\d-\d\d-\d\d-\d{3}Z\.log$/);
      assert.equal(await text(page, 'actionToast'), '日志已导出');
    });
  });
});
