// The appearance view against the real backend: the command surface behind the loopback bridge, a
// loopback HTTPS gallery (tests/fakes/gallery_fakes.py) and a headless Chromium standing in for the
// official app. Choose a background, import it, apply it; then download and apply a gallery theme.
import { it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { closeBrowser, firstLine, holdDevtoolsPorts, openPage, sourceDir, frontendDir, text, BACKEND_BRIDGE } from './harness.mjs';

const hostPath = process.env.TESSALY_BRIDGE_HOST;
const skip = !hostPath || !fs.existsSync(hostPath) ? 'TESSALY_BRIDGE_HOST names no built frontend-bridge-host'
  : !fs.existsSync('/usr/bin/chromium') ? '/usr/bin/chromium is not installed' : false;

// The fake gallery with one theme, and a background image for the import, from python.
const GALLERY = `
import json, os, sys
sys.path.insert(0, os.path.join(sys.argv[1], "tests", "fakes"))
import gallery_fakes
folder = sys.argv[2]
gallery = gallery_fakes.FakeGallery(folder)
version = "ver_pagetheme01"
package = gallery_fakes.package([("theme.json", json.dumps({"name": "页面主题", "image": "background.png"})),
                                 ("background.png", gallery_fakes.png(64, 36, seed=9))])
import hashlib
gallery.routes["/v1/themes?sort=popular&limit=24"] = (200, json.dumps({"items": [
    {"id": version, "name": "页面主题", "authorDisplayName": "Ming", "license": "CC0", "downloadCount": 5,
     "packageBytes": len(package), "displayMeta": {"appearance": "dark", "colors": {"accent": "#f6c696"}}}]}).encode())
gallery.routes["/v1/themes/" + version] = (200, json.dumps({"packageBytes": len(package),
    "packageSha256": hashlib.sha256(package).hexdigest(), "license": "CC0"}).encode())
gallery.routes["/v1/themes/%s/download" % version] = (200, package)
with open(os.path.join(folder, "background.png"), "wb") as f:
    f.write(gallery_fakes.png(320, 180, seed=4))
print(json.dumps({"base": gallery.base, "ca": gallery.ca_file}), flush=True)
sys.stdin.read()
gallery.close()
`;

let root;
let home;
let host;
let gallery;
let origin;
let ports;

before(async () => {
  if (skip) return;
  ports = await holdDevtoolsPorts();
  root = fs.mkdtempSync(path.join(os.tmpdir(), 'tessaly-appearance-page-'));
  home = path.join(root, 'home');
  fs.mkdirSync(path.join(home, 'Applications'), { recursive: true });
  const env = { ...process.env, HOME: home };
  for (const name of Object.keys(env)) if (name.toLowerCase().endsWith('_proxy')) delete env[name];
  delete env.USERPROFILE;
  gallery = spawn('python3', ['-c', GALLERY, sourceDir, root], { env, stdio: ['pipe', 'pipe', 'inherit'] });
  const { base, ca } = JSON.parse(await firstLine(gallery, 'the fake gallery'));
  execFileSync('/bin/sh', [path.join(sourceDir, 'scripts', 'make-official-app.sh'), '--chromium',
    '--dir', path.join(home, 'Applications'), '--executable', `ChatGPT-p${process.pid % 100000}`], { env });
  host = spawn(hostPath, [frontendDir], {
    env: { ...env, TESSALY_DRIVER_GALLERY_API_BASE: base, TESSALY_DRIVER_GALLERY_CA_FILE: ca },
    stdio: ['pipe', 'pipe', 'inherit'],
  });
  [, origin] = (await firstLine(host, 'the bridge host')).split(' ');
});

after(async () => {
  await closeBrowser();
  for (const child of [host, gallery]) {
    if (!child) continue;
    child.stdin.end();
    await new Promise((resolve) => (child.exitCode !== null ? resolve() : child.once('exit', resolve)));
  }
  if (home) {
    // The stand-in app records its starts; end the ones still running, and wait until they are gone
    // (a relay's keeper ends its Chromium with it).
    const records = path.join(home, 'Applications', 'ChatGPT.app', 'Contents', 'Resources', 'launches');
    const pids = (fs.existsSync(records) ? fs.readdirSync(records) : []).filter((name) => name.endsWith('.args'))
      .map((name) => Number(name.slice(0, -'.args'.length)));
    const running = (pid) => {
      try { return !/^\d+ \(.*\) [ZX]/s.test(fs.readFileSync(`/proc/${pid}/stat`, 'utf8')); } catch { return false; }
    };
    for (const signal of ['SIGTERM', 'SIGKILL']) {
      for (const pid of pids.filter(running)) {
        try { process.kill(pid, signal); } catch { /* already gone */ }
      }
      for (let waited = 0; waited < 120_000 && pids.some(running); waited += 100) await new Promise((r) => setTimeout(r, 100));
    }
  }
  if (root) fs.rmSync(root, { recursive: true, force: true });
  if (ports) await ports.release();
});

const state = () => JSON.parse(fs.readFileSync(path.join(home, 'Library', 'Application Support', 'Tessaly', 'runtime',
  'appearance.json'), 'utf8'));

async function applyAndConfirm(page) {
  await page.locator('#applyAppearanceButton').click();
  const title = await text(page, 'confirmTitle');
  const message = await text(page, 'confirmMessage');
  await page.locator('#confirmAcceptButton').click();
  await page.locator('#appearanceStatus').filter({ hasText: /已生效|应用失败/ }).waitFor({ timeout: 180_000 });
  return { title, message, badge: await text(page, 'appearanceStatus'), banner: await text(page, 'appearanceMessage') };
}

it('imports a background, applies it and a downloaded gallery theme to the stand-in app', { skip, timeout: 600_000 }, async () => {
  const page = await openPage(origin, null, { bridge: false, wait: false });
  page.setDefaultTimeout(120_000);  // every wait is on a condition; this deadline holds on a busy machine
  try {
    await page.addInitScript(BACKEND_BRIDGE);
    await page.reload();
    await page.locator('html[data-shell=ready]').waitFor({ state: 'attached' });
    await page.locator('[data-view=appearance]').first().click();
    await page.locator('#galleryThemeGrid .theme-card').first().waitFor();

    await page.setInputFiles('#backgroundFileInput', path.join(root, 'background.png'));
    await page.locator('#appearanceMessage').filter({ hasText: '背景已安全保存' }).waitFor();
    assert.equal(await text(page, 'customThemeLabel'), 'background.png');
    const custom = await applyAndConfirm(page);
    assert.equal(custom.title, '应用主题「自定义背景」？');
    assert.equal(custom.badge, '已生效', custom.banner);
    assert.equal(custom.banner, '主题已在本次 Codex 会话中生效');
    assert.equal(state().selectedTheme, 'custom');

    const card = page.locator('[data-theme="gallery:ver_pagetheme01"]');
    assert.doesNotMatch(await card.locator('strong').textContent(), /已下载/);
    await card.click();
    const themed = await applyAndConfirm(page);
    assert.match(themed.message, /^将先从 .+ 下载该主题（约 [1-9]\d* KB，许可：CC0），然后重启 Codex 应用。/);
    assert.equal(themed.badge, '已生效', themed.banner);
    assert.match(await card.locator('strong').textContent(), /已下载$/);
    assert.equal(state().selectedTheme, 'gallery:ver_pagetheme01');
    assert.deepEqual(page.errors, []);
  } finally {
    await page.done();
  }
});
