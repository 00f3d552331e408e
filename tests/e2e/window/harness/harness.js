// Drives the window checks from inside the real web view and reports them through the bridge.
// Phase 1 runs in this page; a blob page then checks that the commands refuse it and comes back
// with ?phase=2 for the checks that touch the window itself.
const bridge = window.__TESSALY__;
const params = new URLSearchParams(location.search);
const phase = params.get('phase') || '1';
const results = [];

class CheckFailed extends Error {}
const expect = (condition, detail) => {
  if (!condition) throw new CheckFailed(detail);
};

const describe = (value) => (value instanceof Error ? value.message : typeof value === 'string' ? value : JSON.stringify(value));

function deepEqual(a, b) {
  if (a === b) return true;
  if (typeof a !== 'object' || typeof b !== 'object' || a === null || b === null) return false;
  if (Array.isArray(a) !== Array.isArray(b)) return false;
  const keys = Object.keys(a);
  if (keys.length !== Object.keys(b).length) return false;
  return keys.every((k) => Object.prototype.hasOwnProperty.call(b, k) && deepEqual(a[k], b[k]));
}

function show(name, pass, detail) {
  const row = document.createElement('tr');
  const label = document.createElement('td');
  const outcome = document.createElement('td');
  label.textContent = name;
  outcome.textContent = pass ? 'pass' : `FAIL ${detail}`;
  outcome.className = pass ? 'pass' : 'fail';
  row.append(label, outcome);
  document.getElementById('results').append(row);
}

function record(name, pass, detail = '') {
  results.push({ name, pass, detail });
  show(name, pass, detail);
}

// A check that hangs fails on its own instead of stopping the report (a safety net; nothing
// here is timed).
const CHECK_LIMIT_MS = 40000;

async function check(name, body) {
  await invoke('progress', { name });  // names the check a hang would be in
  let limit;
  const hung = new Promise((_, reject) => {
    limit = setTimeout(() => reject(new CheckFailed('did not finish')), CHECK_LIMIT_MS);
  });
  try {
    await Promise.race([body(), hung]);
    record(name, true);
  } catch (error) {
    record(name, false, error instanceof CheckFailed ? error.message : `threw: ${describe(error)}`);
  } finally {
    clearTimeout(limit);
  }
}

const invoke = (name, args) => bridge.core.invoke(name, args);
const outcome = (promise) => promise.then((resolved) => ({ resolved }), (rejected) => ({ rejected }));
const frames = (n) => new Promise((resolve) => {
  const step = () => (n-- <= 0 ? resolve() : requestAnimationFrame(step));
  step();
});
const nextEvent = (target, type, accept = () => true) => new Promise((resolve) => {
  const handler = (event) => {
    if (!accept(event)) return;
    target.removeEventListener(type, handler);
    resolve(event);
  };
  target.addEventListener(type, handler);
});

// Runs `action` inside a real pointer click on a button, as a user's copy or choose action does.
async function onUserClick(action) {
  const button = document.createElement('button');
  button.textContent = 'click';
  button.style.cssText = 'position:fixed;left:8px;top:8px;width:90px;height:32px;z-index:9';
  document.body.append(button);
  const acted = new Promise((resolve, reject) => {
    button.addEventListener('click', () => {
      try {
        Promise.resolve(action()).then(resolve, reject);
      } catch (error) {
        reject(error);
      }
    }, { once: true });
  });
  await frames(2);
  const box = button.getBoundingClientRect();
  const clicked = await invoke('click', { x: box.left + box.width / 2, y: box.top + box.height / 2 });
  try {
    expect(clicked, 'the click could not be sent');
    return await acted;
  } finally {
    button.remove();
  }
}

const utf8 = new TextEncoder();
async function sha256(text) {
  const digest = await crypto.subtle.digest('SHA-256', utf8.encode(text));
  return Array.from(new Uint8Array(digest), (b) => b.toString(16).padStart(2, '0')).join('');
}

// Every answer kind the dispatcher can give, and the ways a dispatcher can misbehave.
const TRICKY_ARGS = { request: { text: '</script> "q" \\ \u2028 \u2029 😀', n: 1.5, list: [null, true, 'x'] } };
const REPLY_CASES = [
  ['a value resolves', 'value', undefined, (o) => deepEqual(o.resolved, { answer: 42, text: '值' })],
  ['an error envelope rejects with the envelope object', 'envelope', undefined,
    (o) => o.rejected && o.rejected.schemaVersion === 1 && o.rejected.code === 'ROUTER_TIMEOUT' && o.rejected.title === '连接超时'],
  ['a text rejection rejects with the text', 'text_rejection', undefined, (o) => o.rejected === 'plain rejection'],
  ['an unknown command is refused with a text', 'no_such_command', undefined,
    (o) => typeof o.rejected === 'string' && o.rejected.includes('unknown command')],
  ['a dispatcher that throws still answers', 'throws', undefined,
    (o) => typeof o.rejected === 'string' && o.rejected.includes('could not start')],
  ['an answer that is dropped is refused, not left pending', 'drops', undefined,
    (o) => typeof o.rejected === 'string' && o.rejected.includes('without an answer')],
  ['of two answers the first counts', 'twice', undefined, (o) => o.resolved === 1],
  ['arguments arrive as sent', 'echo', TRICKY_ARGS, (o) => o.resolved && deepEqual(o.resolved.args, TRICKY_ARGS)],
  ['no arguments arrive as an empty object', 'echo', undefined, (o) => o.resolved && deepEqual(o.resolved.args, {})],
  ['arguments that cannot be sent are refused in the page', 'echo', { n: 1n }, (o) => typeof o.rejected === 'string'],
];

// JSON texts as the backend emits them: raw U+2028/U+2029, "</script>", escapes of every kind.
const TRICKY_PAYLOADS = [
  '"quote \\" backslash \\\\ slash \\/ </script><script>window.__escaped = 1</script>"',
  '"\u2028 line and \u2029 paragraph separators, raw"',
  '{"nested":{"text":"it\'s \\"fine\\"","nul":"a\\u0000b","emoji":"😀","zh":"中文","tab":"\\t"},"list":[1,2.5,-300,null,false]}',
  'null',
  '9007199254740991',
  '"\\ud83d\\ude00 as an escaped pair; ${template} `tick`"',
  '"[1/6] 检查本机环境\\n"',
];

async function phaseOne() {
  await check('the window opens at 940 × 720', async () => {
    expect(window.innerWidth === 940 && window.innerHeight === 720, `inner size ${window.innerWidth} × ${window.innerHeight}`);
  });

  await check('the web view starts without GL and with the page\'s fontconfig file, and programs started later inherit no such setting', async () => {
    const { inherited, webProcesses } = await invoke('start_environment');
    expect(inherited.length === 0, `the window's environment still holds ${inherited.join(', ')}`);
    expect(webProcesses.length > 0 && webProcesses.every((found) => found.WEBKIT_DISABLE_DMABUF_RENDERER === '1'
      && found.GDK_GL === 'disable' && /\/tessaly\/page-fonts\.conf$/.test(found.FONTCONFIG_FILE || '')),
      `the web processes started with ${JSON.stringify(webProcesses)}`);
  });

  for (const [name, command, args, accept] of REPLY_CASES) {
    await check(name, async () => {
      const result = await outcome(invoke(command, args));
      expect(accept(result), describe(result));
    });
  }

  await check('parallel calls each get their own answer', async () => {
    const answers = await Promise.all(Array.from({ length: 40 }, (_, i) => invoke('echo', { i })));
    expect(answers.every((a, i) => a.args.i === i), 'answers crossed');
  });

  await check('event payloads arrive byte-exact, before the answer of the command that emitted them', async () => {
    const got = [];
    const unlisten = await bridge.event.listen('e2e-event', (event) => got.push(event.payload));
    const count = await invoke('emit', { event: 'e2e-event', payloads: TRICKY_PAYLOADS });
    unlisten();
    expect(count === TRICKY_PAYLOADS.length, `emitted ${count}`);
    expect(got.length === TRICKY_PAYLOADS.length, `received ${got.length} of ${TRICKY_PAYLOADS.length}`);
    TRICKY_PAYLOADS.forEach((text, i) => expect(deepEqual(got[i], JSON.parse(text)), `payload ${i}: ${JSON.stringify(got[i])}`));
    expect(window.__escaped === undefined, 'a payload ran as script');
  });

  await check('events keep their order', async () => {
    const got = [];
    const unlisten = await bridge.event.listen('e2e-burst', (event) => got.push(event.payload));
    const payloads = Array.from({ length: 300 }, (_, i) => String(i));
    await invoke('emit', { event: 'e2e-burst', payloads });
    unlisten();
    expect(got.length === 300 && got.every((n, i) => n === i), `order ${got.slice(0, 10).join(',')}…`);
  });

  await check('a released listener hears nothing; every other listener hears', async () => {
    const quiet = [];
    const loud = [[], []];
    const release = await bridge.event.listen('e2e-quiet', (event) => quiet.push(event.payload));
    release();
    await bridge.event.listen('e2e-loud', (event) => loud[0].push(event.payload));
    await bridge.event.listen('e2e-loud', (event) => loud[1].push(event.payload));
    await invoke('emit', { event: 'e2e-quiet', payloads: ['1'] });
    await invoke('emit', { event: 'e2e-loud', payloads: ['2'] });
    expect(quiet.length === 0, 'the released listener was called');
    expect(loud[0].length === 1 && loud[1].length === 1, `listeners heard ${loud[0].length} and ${loud[1].length}`);
  });

  await check('the page stays live while a command is slow', async () => {
    let slowDone = false;
    const slow = invoke('slow').then((value) => {
      slowDone = true;
      return value;
    });
    const other = await invoke('value');
    await frames(3);
    await new Promise((resolve) => setTimeout(resolve, 0));
    expect(other.answer === 42, 'another command was not answered meanwhile');
    expect(!slowDone, 'the slow command ended before it was released');
    await invoke('release');
    const result = await slow;
    expect(result.released === true, 'the slow command was not released');
  });

  await check('an 8 MiB argument arrives whole', async () => {
    const blob = 'Tessaly 数据 '.repeat(Math.ceil((8 << 20) / 15) + 1);  // 15 bytes of UTF-8 each
    const result = await invoke('echo_size', { blob });
    expect(result.blobBytes === utf8.encode(blob).length, `blob bytes ${result.blobBytes}`);
    expect(result.argumentBytes >= 8 << 20, `argument bytes ${result.argumentBytes}`);
    expect(result.sha256 === (await sha256(blob)), 'digest differs');
  });

  await check('a multi-megabyte result arrives whole', async () => {
    const result = await invoke('big');
    expect(result.bytes >= 4 << 20, `only ${result.bytes} bytes`);
    expect(utf8.encode(result.data).length === result.bytes, 'length differs');
    expect(result.sha256 === (await sha256(result.data)), 'digest differs');
  });

  await check('a file is served by its path; ?v= serves the same file', async () => {
    const versioned = await fetch('./harness.js?v=0.9.16');
    const plain = await fetch('./harness.js');
    expect(versioned.ok && plain.ok, `status ${versioned.status} / ${plain.status}`);
    expect((versioned.headers.get('content-type') || '').startsWith('text/javascript'), versioned.headers.get('content-type'));
    expect((await versioned.text()) === (await plain.text()), 'different bodies');
    const style = await fetch('./harness.css?v=1');
    expect((style.headers.get('content-type') || '').startsWith('text/css'), style.headers.get('content-type'));
    const missing = await fetch('./missing.txt');
    expect(missing.status === 404, `missing file answered ${missing.status}`);
  });

  await check('the page is a secure context and can write the clipboard on a click', async () => {
    expect(window.isSecureContext, 'not a secure context');
    const text = `Tessaly 剪贴板 ${Date.now()}`;
    await onUserClick(() => navigator.clipboard.writeText(text));
    const got = await invoke('clipboard_text');
    expect(got === text, `clipboard holds ${JSON.stringify(got)}`);
  });

  await check('<input type=file> opens a chooser and the page reads the chosen file', async () => {
    const input = document.createElement('input');
    input.type = 'file';
    input.accept = '.txt,text/plain';
    document.body.append(input);
    const changed = nextEvent(input, 'change');
    await onUserClick(() => input.click());
    const chosen = await invoke('choose_file', { name: 'chosen.txt', content: 'chosen 内容' });
    expect(chosen.shown && chosen.selected, `chooser ${JSON.stringify(chosen)}`);
    await changed;
    const text = await input.files[0].text();
    input.remove();
    expect(text === 'chosen 内容', `read ${JSON.stringify(text)}`);
  });

  await check('window.confirm asks and answers', async () => {
    const answering = invoke('accept_confirm');  // posted before confirm() blocks the page
    const accepted = window.confirm('确认操作？');
    const pressed = await answering;
    expect(pressed, 'no confirmation box appeared');
    expect(accepted === true, `confirm answered ${accepted}`);
  });

  await check('FileReader reads a file as a data URL', async () => {
    const url = await new Promise((resolve, reject) => {
      const reader = new FileReader();
      reader.onload = () => resolve(reader.result);
      reader.onerror = () => reject(reader.error);
      reader.readAsDataURL(new Blob(['hi 你好'], { type: 'text/plain' }));
    });
    expect(url === 'data:text/plain;base64,aGkg5L2g5aW9', url);
  });

  await check('<a download> of a blob is saved into the Downloads folder', async () => {
    const content = 'Tessaly 日志\n[OK] saved\n';
    const link = document.createElement('a');
    link.href = URL.createObjectURL(new Blob([content], { type: 'text/plain;charset=utf-8' }));
    link.download = 'tessaly-e2e.log';
    document.body.append(link);
    link.click();
    link.remove();
    const result = await invoke('await_download', { name: 'tessaly-e2e.log', content });
    expect(result.found, `not found in ${result.folder}`);
    expect(result.folder.endsWith('/Fetched'), `saved under ${result.folder}, not the XDG download folder`);
  });

  await check('navigation away from the scheme stays blocked', async () => {
    const { escapeUrl } = await invoke('config');
    const start = location.href;
    for (const target of [escapeUrl, 'file:///etc/hostname', 'data:text/html,<p>escaped</p>', 'about:blank']) {
      const link = document.createElement('a');
      link.href = target;
      document.body.append(link);
      link.click();
      link.remove();
      // The shell decides a navigation before it handles a later call from the page.
      await invoke('value');
    }
    const frame = document.createElement('iframe');
    frame.src = `${escapeUrl}?frame`;
    document.body.append(frame);
    const opened = window.open(`${escapeUrl}?window`);
    await invoke('value');
    frame.remove();
    expect(opened === null, 'window.open gave a window');
    expect(location.href === start, `now at ${location.href}`);
    const hits = await invoke('escape_hits');
    expect(hits === 0, `${hits} requests reached the outside server`);
  });

  await invoke('stash', { results });
  // A page of another scheme gets no bridge, and the commands refuse its calls.
  document.getElementById('phase').textContent = 'leaving for a blob page';
  const page = `<script>
    const back = (r) => location.replace('tessaly://app/index.html?phase=2&blob=' + encodeURIComponent(JSON.stringify(r)));
    const bridged = '__TESSALY__' in window;
    const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.tessaly;
    if (!handler) back({ bridged, answer: 'no handler' });
    else handler.postMessage({ cmd: 'value', args: '{}' }).then(
      (answer) => back({ bridged, answer }), (error) => back({ bridged, answer: 'rejected: ' + error }));
  </script>`;
  location.href = URL.createObjectURL(new Blob([page], { type: 'text/html' }));
}

async function phaseTwo() {
  for (const item of await invoke('unstash')) record(item.name, item.pass, item.detail);

  await check('a page outside the scheme gets no bridge and no answers', async () => {
    const blob = JSON.parse(params.get('blob') || '{}');
    expect(blob.bridged === false, 'the blob page had window.__TESSALY__');
    expect(typeof blob.answer === 'string' && blob.answer.startsWith('e'), `its call was answered: ${blob.answer}`);
  });

  await check('a second start shows the first window and ends', async () => {
    const hidden = nextEvent(document, 'visibilitychange', () => document.visibilityState === 'hidden');
    await invoke('hide_window');
    await hidden;
    const visible = nextEvent(document, 'visibilitychange', () => document.visibilityState === 'visible');
    const second = await invoke('second_start');
    expect(second.exitCode === 0, `the second start ended with ${second.exitCode}`);
    await visible;
    const state = await invoke('window_state');
    expect(state && state.visible, 'the window is not visible');
  });

  await check('the window cannot be made smaller than 820 × 640', async () => {
    const shrunk = nextEvent(window, 'resize');
    await invoke('resize_window', { width: 500, height: 400 });
    await shrunk;
    expect(window.innerWidth === 820 && window.innerHeight === 640, `inner size ${window.innerWidth} × ${window.innerHeight}`);
    const back = nextEvent(window, 'resize');
    await invoke('resize_window', { width: 940, height: 720 });
    await back;
  });

  const ok = results.every((r) => r.pass);
  document.getElementById('phase').textContent = ok ? 'every check passed' : 'some checks failed';
  await frames(3);
  await invoke('screenshot', { name: 'window-bridge' });
  await invoke('report', { ok, results });
}

// After restart_application: the same process runs the program again.
async function afterRestart() {
  await check('after a restart the page is served and answered again', async () => {
    const result = await invoke('value');
    expect(result.answer === 42, describe(result));
  });
  await check('after a restart the instance takes later starts again', async () => {
    const second = await invoke('second_start');
    expect(second.exitCode === 0, `the second start ended with ${second.exitCode}`);
  });
  await invoke('report', { ok: results.every((r) => r.pass), results });
}

async function start() {
  const { restarted } = await invoke('config');
  document.getElementById('phase').textContent = restarted ? 'after the restart' : `phase ${phase}`;
  if (restarted) return afterRestart();
  return phase === '1' ? phaseOne() : phaseTwo();
}

if (!bridge) {
  document.getElementById('phase').textContent = 'no bridge';
} else {
  start().catch((error) =>
    invoke('report', { ok: false, results: [...results, { name: 'harness', pass: false, detail: describe(error) }] }));
}
