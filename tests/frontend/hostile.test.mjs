// Markup in every text from outside stays text.
import { it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { serve, openPage, closeBrowser, emit, settle, text } from './harness.mjs';

let server;
before(async () => { server = await serve(); });
after(async () => { await closeBrowser(); await server.close(); });

const BAD = '<img src=x onerror="window.__pwned=(window.__pwned||0)+1">';

it('inserts outside texts as text', async () => {
  const status = {
    schemaVersion: 1, overall: 'blocked', platform: BAD, architecture: BAD,
    app: { state: 'installed', installed: true, name: BAD, version: BAD, detail: BAD, trusted: true, source: BAD },
    router: { reachable: true, detail: BAD, gateway: `https://a.example.com/v1?q=${BAD}`, model: BAD, keyConfigured: false, lastVerifiedAt: BAD },
    config: { present: true, path: BAD, backupAvailable: true },
    recommendedAction: { id: BAD, label: BAD },
  };
  const envelope = { schemaVersion: 1, code: BAD, title: BAD, message: `${BAD}!` };
  const source = `{
    get_system_status: () => (${JSON.stringify(status)}),
    discover_models: (args, fake) => {
      if (fake.failNext) { fake.failNext = false; throw ${JSON.stringify(envelope)}; }
      return { gateway: ${JSON.stringify(status.router.gateway)}, models: [${JSON.stringify(BAD)}, 'm2'],
        modelInputModalities: { ${JSON.stringify(BAD)}: ['text', ${JSON.stringify(BAD)}] },
        modelPrices: { ${JSON.stringify(BAD)}: { inputPerK: ${JSON.stringify(BAD)}, outputPerK: 1 } }, message: ${JSON.stringify(BAD)} };
    },
    start_setup: (args, fake) => fake.defer('start_setup'),
    disconnect_router: () => ({ changed: false, message: ${JSON.stringify(BAD)} }),
  }`;
  const page = await openPage(server.origin, source);
  try {
    await page.locator('#overviewAction:not([disabled])').waitFor({ state: 'attached' });
    for (const id of ['overviewAction', 'appStatusDetail', 'routerStatusDetail', 'configStatusDetail', 'currentModel']) {
      assert.ok((await text(page, id)).includes(BAD), id);
    }
    await page.click('#disconnectRouterButton');
    await page.click('#confirmAcceptButton');
    await page.locator('#actionToast', { hasText: BAD }).waitFor();

    await page.click('[data-view=setup]');
    await page.evaluate(() => { window.__fake.failNext = true; });
    await page.fill('#keyInput', 'sk-x');
    await page.click('#testRouterButton');
    await page.locator('#connectionResult.error').waitFor();
    assert.equal(await text(page, 'connectionResultText'), `${BAD}：${BAD}!`);
    await page.click('#testRouterButton');
    await page.locator('#connectionResult.success').waitFor();
    assert.equal(await text(page, 'connectionResultText'), BAD);
    assert.ok((await page.locator('#modelInput option').first().textContent()).startsWith(`\u2068${BAD}\u2069`));
    assert.ok((await text(page, 'modelModalityHint')).includes(BAD));

    await page.click('#applyButton');
    await emit(page, 'installer-stage', { operationId: 'op', stage: 'validate_router', label: BAD, status: 'failed', message: BAD, current: 3, total: 6 });
    await emit(page, 'installer-log', BAD);
    await settle(page, 'start_setup', {
      operationId: 'op', success: false, summary: BAD, error: envelope,
      stages: [{ stage: 'validate_router', label: BAD, status: 'failed', message: BAD }],
    });
    await page.locator('#resultPanel').waitFor();
    assert.ok((await text(page, 'logOutput')).includes(BAD));
    assert.ok((await text(page, 'resultText')).startsWith(BAD));
    const summary = await page.locator('#resultSummary dd').allTextContents();
    assert.deepEqual(summary.slice(0, 3), [BAD, BAD, BAD]);

    await page.waitForTimeout(200);
    assert.equal(await page.evaluate(() => window.__pwned), undefined);
    assert.equal(await page.locator('img').count(), 2, 'only the brand image and the group QR code');
    assert.deepEqual(page.errors, []);
  } finally {
    await page.done();
  }
});
