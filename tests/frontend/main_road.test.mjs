// The page against the real backend: the command surface behind a loopback bridge, the fake
// model service and a temporary HOME. The user's main road ends with Codex's config.toml.
import { it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { standInHome, startBridgeHost, closeBrowser, openPage, text, BACKEND_BRIDGE as BRIDGE } from './harness.mjs';

const hostPath = process.env.TESSALY_BRIDGE_HOST;
const skip = hostPath && fs.existsSync(hostPath) ? false : 'TESSALY_BRIDGE_HOST names no built frontend-bridge-host';

let root;
let home;
let host;
let origin;
let serviceBase;

before(async () => {
  if (skip) return;
  root = fs.mkdtempSync(path.join(os.tmpdir(), 'tessaly-mainroad-'));
  let env;
  ({ home, env } = standInHome(root));
  host = await startBridgeHost(hostPath, env);
  ({ origin, serviceBase } = host);
});

after(async () => {
  await closeBrowser();
  if (host) await host.stop();
  if (root) fs.rmSync(root, { recursive: true, force: true });
});

it('connects a model service from the overview to a written config.toml', { skip }, async () => {
  const page = await openPage(origin, null, { bridge: false });
  try {
    await page.addInitScript(BRIDGE);
    await page.reload();
    // A fresh HOME: no Codex settings, the guide shows.
    await page.locator('#overviewGuide').waitFor();
    assert.equal(await text(page, 'configStatusTitle'), '设置未完成');

    // The setup view may render only now, once the overview shows the status: it takes the focus then.
    await page.click('#guideCustomButton');
    await page.waitForFunction(() => document.activeElement && document.activeElement.id === 'gatewayInput');
    await page.fill('#gatewayInput', serviceBase);
    await page.fill('#keyInput', 'sk-main-road-secret');
    await page.click('#testRouterButton');
    await page.locator('#connectionResult.success').waitFor();
    assert.deepEqual(await page.locator('#modelInput option').evaluateAll((o) => o.map((x) => x.value).sort()), ['gpt-other', 'gpt-test']);
    await page.selectOption('#modelInput', 'gpt-other');

    await page.click('#applyButton');
    await page.locator('#resultPanel').waitFor();
    assert.equal(await text(page, 'resultTitle'), '设置完成', await text(page, 'resultText'));
    assert.equal(await page.locator('#taskList .task.failed').count(), 0);
    assert.ok(await page.locator('#taskList .task.complete').count() >= 4);
    assert.match(await text(page, 'logOutput'), /^Tessaly setup started\n/);
    assert.ok(!(await text(page, 'logOutput')).includes('sk-main-road-secret'), 'the key is not in the log');

    const artifacts = process.env.TESSALY_ARTIFACTS_DIR;
    if (artifacts) {
      fs.mkdirSync(artifacts, { recursive: true });
      await page.screenshot({ path: path.join(artifacts, 'main-road-result.png') });
    }

    const config = fs.readFileSync(path.join(home, '.codex', 'config.toml'), 'utf8');
    assert.match(config, /gpt-other/);
    assert.ok(config.includes(serviceBase), config);
    assert.ok(!config.includes('sk-main-road-secret'), 'the key is not in config.toml');

    // Back on the overview, the status read from the real backend shows the new settings.
    await page.click('[data-view=overview]');
    await page.locator('#overviewCurrentConfig').waitFor();
    assert.equal(await text(page, 'currentModel'), 'gpt-other');
    assert.equal(await text(page, 'currentGateway'), serviceBase);
  } finally {
    await page.done();
  }
});
