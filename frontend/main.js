// Placeholder front end: shows what the backend answers and the events it sends.
const bridge = window.__TESSALY__;
const EVENTS = ['installer-stage', 'installer-log', 'installer-finished', 'assistant-update-status'];

const $ = (id) => document.getElementById(id);

function describe(error) {
  if (error && typeof error === 'object' && error.schemaVersion && error.code) {
    const { title, message, code } = error;
    if (title && message && title !== message) return `${title}：${message}`;
    return message || title || `操作未完成（${code}）`;
  }
  return String((error && error.message) || error || '未知错误');
}

async function show(command, outputId) {
  const output = $(outputId);
  try {
    const value = await bridge.core.invoke(command);
    output.textContent = JSON.stringify(value, null, 2);
    output.classList.remove('error');
  } catch (error) {
    output.textContent = describe(error);
    output.classList.add('error');
  }
}

function appendEvent(name, payload) {
  const log = $('eventLog');
  const line = `${name}: ${typeof payload === 'string' ? payload.trimEnd() : JSON.stringify(payload)}`;
  log.textContent = log.dataset.used ? `${log.textContent}\n${line}` : line;
  log.dataset.used = '1';
}

async function subscribe() {
  for (const name of EVENTS) {
    await bridge.event.listen(name, (event) => appendEvent(name, event.payload));
  }
}

async function refresh() {
  const button = $('refreshButton');
  button.disabled = true;
  try {
    await show('get_system_status', 'statusOutput');
    await show('get_assistant_update_status', 'updateOutput');
  } finally {
    button.disabled = false;
  }
}

if (!bridge || !bridge.core || !bridge.event) {
  $('offlineBanner').classList.remove('hidden');
  $('refreshButton').disabled = true;
  $('statusOutput').textContent = '当前页面只显示界面预览，无法读取系统状态。';
  $('updateOutput').textContent = '不可用';
} else {
  $('refreshButton').addEventListener('click', refresh);
  subscribe().catch(() => {});
  refresh();
}
