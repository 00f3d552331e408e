// Tessaly's page: shell, overview and setup views. Everything it knows comes from the backend's
// commands and events through the window shell's bridge; no framework, no browser storage.

const bridge = window.__TESSALY__;
const hasBridge = Boolean(bridge && bridge.core && bridge.event);

const $ = (id) => document.getElementById(id);

const svg = (body, width = 2) =>
  `<svg viewBox="0 0 24 24" width="16" height="16" fill="none" stroke="currentColor" stroke-width="${width}" ` +
  `stroke-linecap="round" stroke-linejoin="round" aria-hidden="true">${body}</svg>`;

const ICONS = {
  activity: svg('<path d="M22 12h-4l-3 9L9 3l-3 9H2"/>'),
  alert: svg('<path d="M10.3 3.9 1.8 18a2 2 0 0 0 1.7 3h17a2 2 0 0 0 1.7-3L13.7 3.9a2 2 0 0 0-3.4 0z"/><path d="M12 9v4"/><path d="M12 17h.01"/>'),
  arrowLeft: svg('<path d="M19 12H5"/><path d="m12 19-7-7 7-7"/>'),
  appWindow: svg('<rect x="2" y="4" width="20" height="16" rx="2"/><path d="M2 8h20"/><path d="M6 6h.01"/><path d="M9 6h.01"/>'),
  arrowRight: svg('<path d="M5 12h14"/><path d="m12 5 7 7-7 7"/>'),
  check: svg('<path d="M20 6 9 17l-5-5"/>', 2.3),
  chevronDown: svg('<path d="m6 9 6 6 6-6"/>'),
  circle: svg('<circle cx="12" cy="12" r="9"/>'),
  copy: svg('<rect x="9" y="9" width="13" height="13" rx="2"/><path d="M5 15H4a2 2 0 0 1-2-2V4a2 2 0 0 1 2-2h9a2 2 0 0 1 2 2v1"/>'),
  cpu: svg('<rect x="4" y="4" width="16" height="16" rx="2"/><rect x="9" y="9" width="6" height="6"/><path d="M9 1v3M15 1v3M9 20v3M15 20v3M20 9h3M20 14h3M1 9h3M1 14h3"/>'),
  download: svg('<path d="M21 15v4a2 2 0 0 1-2 2H5a2 2 0 0 1-2-2v-4"/><path d="m7 10 5 5 5-5"/><path d="M12 15V3"/>'),
  externalLink: svg('<path d="M18 13v6a2 2 0 0 1-2 2H5a2 2 0 0 1-2-2V8a2 2 0 0 1 2-2h6"/><path d="M15 3h6v6"/><path d="M10 14 21 3"/>'),
  eye: svg('<path d="M1 12s4-8 11-8 11 8 11 8-4 8-11 8-11-8-11-8z"/><circle cx="12" cy="12" r="3"/>'),
  eyeOff: svg('<path d="M17.9 17.9A10 10 0 0 1 12 20c-7 0-11-8-11-8a18 18 0 0 1 5.1-5.9"/><path d="M9.9 4.2A9 9 0 0 1 12 4c7 0 11 8 11 8a18 18 0 0 1-2.2 3.2"/><path d="M14.1 14.1a3 3 0 1 1-4.2-4.2"/><path d="m1 1 22 22"/>'),
  fileCheck: svg('<path d="M14 2H6a2 2 0 0 0-2 2v16a2 2 0 0 0 2 2h12a2 2 0 0 0 2-2V8z"/><path d="M14 2v6h6"/><path d="m9 15 2 2 4-4"/>'),
  home: svg('<path d="m3 10 9-7 9 7v10a2 2 0 0 1-2 2H5a2 2 0 0 1-2-2z"/><path d="M9 22V12h6v10"/>'),
  image: svg('<rect x="3" y="3" width="18" height="18" rx="2"/><circle cx="8.5" cy="8.5" r="1.5"/><path d="m21 15-5-5L5 21"/>'),
  info: svg('<circle cx="12" cy="12" r="10"/><path d="M12 16v-4"/><path d="M12 8h.01"/>'),
  key: svg('<circle cx="7.5" cy="15.5" r="5.5"/><path d="m21 2-9.6 9.6"/><path d="m15.5 7.5 3 3L22 7l-3-3"/>'),
  link: svg('<path d="M10 13a5 5 0 0 0 7.5.5l3-3a5 5 0 0 0-7-7l-1.7 1.7"/><path d="M14 11a5 5 0 0 0-7.5-.5l-3 3a5 5 0 0 0 7 7l1.7-1.7"/>'),
  loader: svg('<path d="M21 12a9 9 0 1 1-6.2-8.6"/>'),
  palette: svg('<circle cx="13.5" cy="6.5" r="1"/><circle cx="17.5" cy="10.5" r="1"/><circle cx="8.5" cy="7.5" r="1"/><circle cx="6.5" cy="12.5" r="1"/><path d="M12 2a10 10 0 0 0 0 20c1 0 1.7-.8 1.7-1.7 0-.4-.2-.8-.4-1.1-.3-.3-.4-.7-.4-1.1 0-.9.8-1.7 1.7-1.7h2A5.6 5.6 0 0 0 22 11c0-5-4.5-9-10-9z"/>'),
  plug: svg('<path d="M12 22v-5"/><path d="M9 8V2"/><path d="M15 8V2"/><path d="M18 8v5a6 6 0 0 1-12 0V8z"/>'),
  refresh: svg('<path d="M21 12a9 9 0 0 1-15.5 6.3L3 16"/><path d="M3 12A9 9 0 0 1 18.5 5.7L21 8"/><path d="M21 3v5h-5"/><path d="M3 21v-5h5"/>'),
  rotateCcw: svg('<path d="M3 12a9 9 0 1 0 3-6.7L3 8"/><path d="M3 3v5h5"/>'),
  route: svg('<circle cx="6" cy="19" r="3"/><path d="M9 19h8.5a3.5 3.5 0 0 0 0-7h-11a3.5 3.5 0 0 1 0-7H15"/><circle cx="18" cy="5" r="3"/>'),
  shield: svg('<path d="M12 22s8-4 8-10V5l-8-3-8 3v7c0 6 8 10 8 10z"/>'),
  shieldCheck: svg('<path d="M12 22s8-4 8-10V5l-8-3-8 3v7c0 6 8 10 8 10z"/><path d="m9 12 2 2 4-4"/>'),
  terminal: svg('<path d="m4 17 6-6-6-6"/><path d="M12 19h8"/>'),
  unplug: svg('<path d="m19 5 3-3"/><path d="m2 22 3-3"/><path d="M6.3 20.3a2.4 2.4 0 0 0 3.4 0L12 18l-6-6-2.3 2.3a2.4 2.4 0 0 0 0 3.4z"/><path d="M7.5 13.5 10 11"/><path d="M10.5 16.5 13 14"/><path d="m12 6 6 6 2.3-2.3a2.4 2.4 0 0 0 0-3.4l-2.6-2.6a2.4 2.4 0 0 0-3.4 0z"/>'),
  user: svg('<path d="M20 21v-2a4 4 0 0 0-4-4H8a4 4 0 0 0-4 4v2"/><circle cx="12" cy="7" r="4"/>'),
  users: svg('<path d="M17 21v-2a4 4 0 0 0-4-4H5a4 4 0 0 0-4 4v2"/><circle cx="9" cy="7" r="4"/><path d="M23 21v-2a4 4 0 0 0-3-3.9"/><path d="M16 3.1a4 4 0 0 1 0 7.8"/>'),
  cloud: svg('<path d="M18 10h-1.3A8 8 0 1 0 9 20h9a5 5 0 0 0 0-10z"/>'),
  gift: svg('<path d="M20 12v10H4V12"/><path d="M2 7h20v5H2z"/><path d="M12 22V7"/><path d="M12 7H7.5a2.5 2.5 0 0 1 0-5C11 2 12 7 12 7z"/><path d="M12 7h4.5a2.5 2.5 0 0 0 0-5C13 2 12 7 12 7z"/>'),
  trash: svg('<path d="M3 6h18"/><path d="M19 6v14a2 2 0 0 1-2 2H7a2 2 0 0 1-2-2V6"/><path d="M8 6V4a2 2 0 0 1 2-2h4a2 2 0 0 1 2 2v2"/>'),
};

const VIEW_COPY = {
  overview: ['开始使用', '接入模型服务，或查看当前状态'],
  setup: ['模型接入', '用助手账号或自己的模型服务接入 Codex'],
  invite: ['邀请有礼', '邀请好友注册，好友充值你获得佣金返利'],
  platform: ['助手账号', '管理 Palvera 账号资料与套餐'],
  account: ['本机 Codex', 'Codex 账号配额与本地数据一览'],
  appearance: ['主题换肤', '切换 Codex 工作界面与自定义背景'],
  diagnostics: ['帮助与诊断', '检查环境，或导出已隐去隐私信息的诊断结果'],
};
const ACCOUNT_VIEWS = ['platform', 'account'];

const TASKS = [
  { id: 'preflight', label: '检查本机环境', waiting: '检查系统环境和安装条件' },
  { id: 'install_chatgpt', label: '准备 Codex', waiting: '检测官方应用，缺失时通过 Microsoft Store 安装' },
  { id: 'validate_router', label: '读取可用模型', waiting: '连接服务并获取模型列表' },
  { id: 'validate_router_response', label: '验证模型可用', waiting: '发送一次测试请求，确认模型能正常回复' },
  { id: 'configure_codex', label: '保存 Codex 设置', waiting: '加密保存密钥，并更新 Codex 配置文件' },
  { id: 'verify', label: '最终检查', waiting: '再次检查应用、设置和模型服务' },
];
const GUIDED_STEPS = ['service', 'verify'];
const STAGE_GUIDED_STEP = {
  preflight: 'service', install_chatgpt: 'service', validate_router: 'service',
  validate_router_response: 'service', configure_codex: 'service', verify: 'verify', rollback: 'verify',
};
const MODALITY_LABELS = { text: '文本', image: '图片', video: '视频', audio: '音频', file: '文件' };
const STAGE_STATUS = {
  running: { icon: 'loader', label: '进行中', spin: true },
  complete: { icon: 'check', label: '已完成' },
  skipped: { icon: 'check', label: '已确认' },
  restored: { icon: 'check', label: '已恢复' },
  failed: { icon: 'alert', label: '失败' },
  waiting: { icon: 'circle', label: '等待' },
};
const EVENTS = ['installer-stage', 'installer-log', 'installer-finished', 'assistant-update-status'];
const FOCUS_REFRESH_MS = 10000;
const TOAST_MS = 3000;
const PLATFORM_KEY_PREFIX = 'pv-';

const state = {
  status: null,
  running: false,
  lifecycleRunning: '',
  lifecycleStatus: null,
  currentView: 'overview',
  tasks: new Map(),
  messages: new Map(),
  models: [],
  modelModalities: {},
  modelPrices: {},
  rechargeTiers: { tiersCents: [1000, 5000, 10000, 50000], minCents: 1000, creditsPerYuan: 100 },
  testedGateway: '',
  testedWithKeyState: '',
  formDirty: false,
  keyVisible: false,
  lineCount: 0,
  finishedHandled: false,
  currentOperationId: '',
  finishedOperationId: '',
  selectedAppearance: 'official',
  customThemeReady: false,
  appearanceSupported: true,
  appearanceRequestId: 0,
  presets: [],
  presetsLoading: false,
  gallery: [],
  galleryState: 'idle',
  galleryError: '',
  confirmResolver: null,
  confirmReturnFocus: null,
  platformAccount: null,
  platformBusy: false,
  lastAutoRefresh: 0,
  lastResultPayload: null,
  lastErrorEnvelope: null,
  repairPlan: null,
  repairRequestId: 0,
  repairing: false,
  account: null,
  accountBusy: false,
  connectivityBusy: false,
  assistantUpdate: null,
  assistantUpdateBusy: false,
  assistantUpdateHealthConfirmed: false,
  assistantUpdateAutoTimer: 0,
};

// Operation ids whose end was handled: their late events and end records are dropped.
const handledOperationIds = new Set();
// Counts setup runs started here, so that the reply of an earlier start_setup is dropped.
let runSequence = 0;
// Set after a failed status read, until a read succeeds again.
let statusReadFailed = false;
let toastTimer = 0;

// ---------------------------------------------------------------------------------------------
// Shared helpers

function invoke(name, args) {
  return args === undefined ? bridge.core.invoke(name) : bridge.core.invoke(name, args);
}

function isApplicationBusy() {
  return state.running || state.lifecycleRunning !== '' || state.repairing || state.assistantUpdateBusy;
}

function isEnvelope(value) {
  return Boolean(value) && typeof value === 'object' && 'code' in value && 'schemaVersion' in value;
}

function errorEnvelope(error) {
  if (isEnvelope(error)) return error;
  if (error && typeof error === 'object' && isEnvelope(error.message)) return error.message;
  let text = null;
  if (typeof error === 'string') text = error;
  else if (error && typeof error === 'object' && typeof error.message === 'string') text = error.message;
  if (text !== null) {
    try {
      const parsed = JSON.parse(text);
      if (isEnvelope(parsed)) return parsed;
    } catch {
      // not JSON
    }
  }
  return null;
}

function errorCode(error) {
  const envelope = errorEnvelope(error);
  return envelope && envelope.code ? envelope.code : 'LEGACY_UNCLASSIFIED';
}

function friendlyError(error) {
  const envelope = errorEnvelope(error);
  if (envelope) {
    const { title, message, code } = envelope;
    if (title && message && title !== message) return `${title}：${message}`;
    return message || title || `操作未完成（${code}）`;
  }
  let text;
  if (error && typeof error === 'object' && error.message) text = String(error.message);
  else if (error !== undefined && error !== null && error !== '') text = String(error);
  else text = '未知错误';
  return text
    .replace(/^error:\s*/i, '')
    .replace(/Transport\([^)]*\)/g, '连接失败')
    .replace(/bearer\s+\S+/gi, 'Bearer [redacted]');
}

function escapeHtml(value) {
  return String(value ?? '').replace(/[&<>"']/g, (c) => `&#${c.charCodeAt(0)};`);
}

function formatTimestamp(value) {
  if (!value) return '';
  const date = new Date(value);
  if (Number.isNaN(date.getTime())) return String(value);
  return date.toLocaleString('zh-CN', {
    year: 'numeric', month: '2-digit', day: '2-digit',
    hour: '2-digit', minute: '2-digit', second: '2-digit', hour12: false,
  });
}

function formatBytes(value) {
  const bytes = Number(value) || 0;
  if (bytes < 1024) return `${bytes} B`;
  if (bytes < 1024 * 1024) return `${(bytes / 1024).toFixed(1)} KB`;
  if (bytes < 1024 ** 3) return `${(bytes / 1024 / 1024).toFixed(1)} MB`;
  return `${(bytes / 1024 ** 3).toFixed(1)} GB`;
}

function formatArchitecture(value) {
  if (value === undefined || value === null || value === '') return '未知架构';
  if (value === 'aarch64' || value === 'arm64') return 'ARM64';
  if (value === 'x86_64' || value === 'x64') return 'x64';
  return String(value);
}

function redactDiagnosticText(value) {
  return String(value ?? '')
    .replace(/[A-Za-z]:\\Users\\[^\\\s)]+/gi, '%USERPROFILE%')
    .replace(/\/Users\/[^/\s)]+/g, '~')
    .replace(/\/home\/[^/\s)]+/g, '~')
    .replace(/((?:api[_-]?key|access[_-]?token|token|key)=)[^&\s]+/gi, '$1<redacted>')
    .replace(/(Bearer\s+)\S+/gi, '$1<redacted>');
}

function safeGateway(address) {
  const text = String(address ?? '');
  if (!text) return '';
  let url;
  try {
    url = new URL(text);
  } catch {
    return redactDiagnosticText(text);
  }
  url.username = '';
  url.password = '';
  for (const name of ['key', 'token', 'api_key', 'apikey', 'access_token']) {
    if (url.searchParams.has(name)) url.searchParams.set(name, 'REDACTED');
  }
  let out = url.toString();
  if (out.endsWith('/') && !text.endsWith('/')) out = out.slice(0, -1);
  return out;
}

function setIcon(element, name, spin = false) {
  if (!element) return;
  element.innerHTML = ICONS[name] || '';
  element.classList.toggle('spin', spin);
}

function hydrateIcons() {
  for (const element of document.querySelectorAll('[data-icon]')) {
    element.innerHTML = ICONS[element.dataset.icon] || '';
  }
}

function show(element, visible) {
  element.classList.toggle('hidden', !visible);
}

function showToast(message, error = false) {
  const toast = $('actionToast');
  toast.textContent = message;
  toast.classList.toggle('error', error);
  toast.classList.toggle('visible', Boolean(message));
  clearTimeout(toastTimer);
  toastTimer = setTimeout(() => {
    toast.textContent = '';
    toast.classList.remove('visible');
  }, TOAST_MS);
}

function requestConfirmation(title, message, acceptLabel = '确认', danger = false) {
  if (state.confirmResolver) closeConfirmation(false);
  state.confirmReturnFocus = document.activeElement;
  $('confirmTitle').textContent = title;
  $('confirmMessage').textContent = message;
  $('confirmAcceptButton').textContent = acceptLabel;
  $('confirmOverlay').classList.toggle('danger', danger);
  $('confirmAcceptButton').classList.toggle('danger', danger);
  show($('confirmOverlay'), true);
  setTimeout(() => $('confirmAcceptButton').focus(), 0);
  return new Promise((resolve) => {
    state.confirmResolver = resolve;
  });
}

function closeConfirmation(accepted) {
  show($('confirmOverlay'), false);
  const resolve = state.confirmResolver;
  state.confirmResolver = null;
  const returnTo = state.confirmReturnFocus;
  state.confirmReturnFocus = null;
  if (resolve) resolve(accepted);
  setTimeout(() => {
    if (returnTo && returnTo.isConnected && typeof returnTo.focus === 'function') returnTo.focus();
  }, 0);
}

// ---------------------------------------------------------------------------------------------
// Navigation and top bar

function navigate(view) {
  if (state.running && view !== 'setup') return;
  if (!VIEW_COPY[view]) return;
  state.currentView = view;
  for (const entry of document.querySelectorAll('.nav-item[data-view]')) {
    entry.classList.toggle('active', entry.dataset.view === view);
  }
  for (const panel of document.querySelectorAll('[data-view-panel]')) {
    panel.classList.toggle('active', panel.dataset.viewPanel === view);
  }
  const inGroup = ACCOUNT_VIEWS.includes(view);
  const group = $('accountNavGroup');
  group.classList.toggle('holds-active', inGroup);
  if (inGroup) setAccountGroupOpen(true);
  const [title, subtitle] = VIEW_COPY[view];
  $('pageTitle').textContent = title;
  $('pageSubtitle').textContent = subtitle;
  updateTopbarActions();
  if (view === 'setup') {
    renderSetupGate(state.status);
    loadPlatformAccount();
  } else if (view === 'platform' || view === 'invite') {
    loadPlatformAccount();
  }
}

function setAccountGroupOpen(open) {
  $('accountNavGroup').classList.toggle('open', open);
  $('accountNavToggle').setAttribute('aria-expanded', open ? 'true' : 'false');
}

function toggleAccountNav() {
  const open = !$('accountNavGroup').classList.contains('open');
  setAccountGroupOpen(open);
  if (open && !ACCOUNT_VIEWS.includes(state.currentView)) navigate('platform');
}

function updateTopbarActions() {
  show($('applyAppearanceButton'), state.currentView === 'appearance');
  const setupPanelShown = !$('progressPanel').classList.contains('hidden') || !$('resultPanel').classList.contains('hidden');
  show($('applyButton'), state.currentView === 'setup' && !state.running && !setupPanelShown);
}

function renderUpdatePanel() {
  // The update panel belongs to the help view; nothing of it is on this page yet.
}

function setUiRunning(running) {
  for (const entry of document.querySelectorAll('.nav-item')) {
    if (entry.dataset.view === 'setup') continue;
    entry.disabled = running;
  }
  updateTopbarActions();
  renderUpdatePanel();
}

function refreshOnFocus() {
  const now = Date.now();
  if (now - state.lastAutoRefresh < FOCUS_REFRESH_MS) return;
  state.lastAutoRefresh = now;
  refreshStatus();
}

// Start-up reads of views whose own logic arrives later: a failure stays quiet.
async function loadPlatformAccount() {
  if (!hasBridge) return;
  try {
    state.platformAccount = await invoke('get_platform_account_status');
  } catch {
    // shown by the account view
  }
}

async function loadAppearanceStatus() {
  try {
    await invoke('get_appearance_status');
  } catch {
    // shown by the appearance view
  }
}

async function loadUpdateStatus() {
  try {
    state.assistantUpdate = (await invoke('get_assistant_update_status')) ?? null;
  } catch {
    // shown by the help view
  }
}

// ---------------------------------------------------------------------------------------------
// Overview

function flattenStatus(raw) {
  const status = { ...(raw || {}) };
  const app = status.app || {};
  const router = status.router || {};
  const config = status.config || {};
  status.appInstalled = app.installed ?? false;
  status.appState = app.state ?? (status.appInstalled ? 'installed' : 'not_installed');
  status.appTrusted = app.trusted ?? false;
  status.appSource = app.source ?? 'unknown';
  status.appName = app.name ?? 'Codex';
  status.appVersion = app.version ?? null;
  status.appDetail = app.detail ?? '';
  status.configPresent = config.present ?? false;
  status.configPath = config.path ?? '';
  status.routerReachable = router.reachable ?? false;
  status.routerDetail = router.detail ?? '';
  status.configuredGateway = router.gateway ?? null;
  status.configuredModel = router.model ?? null;
  status.keyConfigured = router.keyConfigured ?? false;
  status.backupAvailable = config.backupAvailable ?? false;
  status.ready = status.overall === 'ready';
  return status;
}

function setReadiness(kind, title, detail, action) {
  const panel = $('readinessPanel');
  panel.classList.remove('ready', 'attention', 'loading');
  panel.classList.add(kind);
  const icon = $('readinessIcon');
  icon.innerHTML = '';
  const inner = document.createElement('span');
  inner.className = 'icon';
  icon.append(inner);
  setIcon(inner, kind === 'ready' ? 'check' : kind === 'attention' ? 'alert' : 'loader', kind === 'loading');
  $('readinessTitle').textContent = title;
  $('readinessText').textContent = detail;
  $('overviewAction').textContent = action;
}

function setBadge(element, text, look) {
  element.textContent = text;
  element.className = `badge ${look}`;
}

function setStatusCard(row, ok, title, detail, failureLook = 'warning') {
  const ids = { app: 'appStatus', router: 'routerStatus', config: 'configStatus' }[row];
  $(`${ids}Title`).textContent = title;
  $(`${ids}Detail`).textContent = detail;
  $(`${ids}Detail`).title = detail;
  setBadge($(`${ids}Badge`), ok ? '正常' : '待处理', ok ? 'success' : failureLook);
  $(`${ids}Card`).classList.toggle('ok', ok);
}

function recommendedAction(status) {
  if (status.recommendedAction && status.recommendedAction.id) return status.recommendedAction;
  return status.ready ? { id: 'open_chatgpt', label: '打开 Codex' } : { id: 'configure_router', label: '开始设置' };
}

function renderSystemStatus(status) {
  const configPresent = status.configPresent;
  show($('overviewGuide'), !configPresent);
  show($('readinessPanel'), configPresent);
  show($('overviewCurrentConfig'), configPresent);

  const action = recommendedAction(status);
  const needsRepair = status.appState === 'needs_repair';
  if (status.ready) {
    setReadiness('ready', '一切就绪', `${status.configuredModel ?? ''} 已连接，可以打开 Codex 开始使用。`, action.label ?? '');
  } else {
    const title = needsRepair ? 'Codex 安装需要修复' : status.overall === 'blocked' ? '模型服务当前不可用' : '还需要完成设置';
    const missing = [];
    if (needsRepair) missing.push('Codex 安装需要修复');
    else if (!status.appInstalled) missing.push('Codex 应用');
    if (!configPresent) missing.push('Codex 设置');
    if (!status.routerReachable) missing.push('模型服务连接');
    setReadiness('attention', title, `待处理：${missing.length ? missing.join('、') : '重新检查状态'}`, action.label ?? '');
  }
  $('overviewAction').disabled = false;

  if (status.ready) setBadge($('overallStatusBadge'), '全部正常', 'success');
  else setBadge($('overallStatusBadge'), '需要处理', 'warning');

  setStatusCard('app', status.appInstalled,
    status.appInstalled ? 'Codex 已安装' : needsRepair ? 'Codex 安装异常' : '未检测到 Codex',
    status.appDetail, needsRepair ? 'error' : 'warning');
  show($('appInstallButton'), status.platform === 'Windows');
  setStatusCard('router', status.routerReachable,
    status.routerReachable ? '模型服务正常' : status.configuredGateway ? '模型服务不可用' : '尚未设置',
    status.routerDetail);
  setStatusCard('config', configPresent, configPresent ? '设置有效' : '设置未完成',
    status.configPath || '还没有设置模型服务');

  $('currentGateway').textContent = status.configuredGateway || '未设置';
  $('currentModel').textContent = status.configuredModel || '未设置';
  $('currentKeyState').textContent = status.keyConfigured ? '已加密保存' : configPresent ? '无需密钥' : '未设置';
  show($('restoreConfigButton'), Boolean(status.backupAvailable));
  show($('disconnectRouterButton'), Boolean(configPresent));

  renderSetupGate(status);
}

function renderStatusFailure(error) {
  const text = friendlyError(error);
  setReadiness('attention', '状态检查失败', text, '重新检查');
  $('overviewAction').disabled = false;
  for (const row of ['app', 'router', 'config']) {
    const ids = `${row}Status`;
    $(`${ids}Title`).textContent = '检查失败';
    $(`${ids}Detail`).textContent = text;
    setBadge($(`${ids}Badge`), '待处理', 'warning');
  }
  show($('appInstallButton'), false);
  setBadge($('overallStatusBadge'), '检查失败', 'error');
}

async function refreshStatus() {
  if (!hasBridge || state.running || state.lifecycleRunning) return;
  if (!state.status) {
    setReadiness('loading', '正在检查本机状态', '正在检查 Codex 应用、Codex 设置和模型服务。', '请稍候');
  }
  try {
    const answer = await invoke('get_system_status');
    state.status = flattenStatus(answer);
    statusReadFailed = false;
    renderSystemStatus(state.status);
    if (!state.formDirty) hydrateRouterForm(state.status);
  } catch (error) {
    statusReadFailed = true;
    renderStatusFailure(error);
  }
}

async function runRecommendedAction() {
  if (statusReadFailed || !state.status) {
    if (hasBridge) await refreshStatus();
    return;
  }
  const id = recommendedAction(state.status).id;
  if (id === 'open_chatgpt') await openCodex();
  else if (id === 'open_install_guide' || id === 'open_diagnostics') navigate('diagnostics');
  else navigate('setup');
}

async function openCodex() {
  if (!hasBridge) return;
  const button = $('overviewAction');
  button.disabled = true;
  try {
    await invoke('launch_chatgpt');
    showToast('正在打开 Codex');
  } catch (error) {
    showToast(friendlyError(error), true);
  } finally {
    button.disabled = false;
  }
}

async function restoreConfig() {
  if (!hasBridge || !state.status || !state.status.backupAvailable) return;
  const accepted = await requestConfirmation('恢复上次的设置？',
    '助手会先备份当前设置，再恢复最近一次备份并重启 Codex。请先保存尚未发送的内容。', '恢复并重启');
  if (!accepted) return;
  const button = $('restoreConfigButton');
  button.disabled = true;
  try {
    let answer;
    try {
      answer = await invoke('restore_codex_config');
    } catch (error) {
      showToast(friendlyError(error), true);
      return;
    }
    try {
      await invoke('restart_chatgpt');
      showToast('已恢复上次的设置，Codex 已重新打开');
    } catch (error) {
      showToast(`${answer?.message ?? ''}；${friendlyError(error)}`, true);
    }
    state.formDirty = false;
    await refreshStatus();
  } finally {
    button.disabled = false;
  }
}

async function disconnectRouter() {
  if (!hasBridge || !state.status || !state.status.configPresent || state.running || state.lifecycleRunning) return;
  const accepted = await requestConfirmation('断开模型服务？',
    '将从 Codex 设置中移除助手添加的模型服务并重启 Codex 应用，恢复官方默认。已保存的服务地址、密钥和设置备份都会保留，可随时重新设置或恢复。',
    '断开并重启');
  if (!accepted) return;
  const button = $('disconnectRouterButton');
  button.disabled = true;
  try {
    let answer;
    try {
      answer = await invoke('disconnect_router');
    } catch (error) {
      showToast(friendlyError(error), true);
      return;
    }
    if (answer && answer.changed === true) {
      try {
        await invoke('restart_chatgpt');
        showToast('已断开模型服务，Codex 已恢复官方设置并重新打开');
      } catch (error) {
        showToast(`${answer.message ?? ''}；${friendlyError(error)}`, true);
      }
    } else {
      showToast(answer?.message ?? '');
    }
    state.formDirty = false;
    await refreshStatus();
  } finally {
    button.disabled = false;
  }
}

// ---------------------------------------------------------------------------------------------
// Setup form

function authFingerprint() {
  if ($('keyInput').value.trim()) return 'new-key';
  if (state.status && state.status.keyConfigured) return 'saved-key';
  return 'no-auth';
}

function usesSavedKey(gateway, key) {
  return !key && Boolean(state.status && state.status.keyConfigured) && gateway === state.status.configuredGateway;
}

function renderSetupGate(status) {
  const appMissing = Boolean(status) && !status.appInstalled;
  show($('setupAppNotice'), appMissing);
  if (appMissing) {
    $('setupAppNoticeText').textContent =
      '尚未安装 Codex 官方应用。可以先配置模型服务，但“保存并验证”前需要先从 OpenAI 官方渠道安装 Codex 桌面版。';
  }
  if (!state.running && $('resultPanel').classList.contains('hidden')) setGuidedStep('service');
}

function hydrateRouterForm(status) {
  $('gatewayInput').value = status.configuredGateway || '';
  $('keyInput').value = '';
  $('keyInput').placeholder = status.keyConfigured ? '已加密保存；留空保持不变' : '服务没有密钥可留空';
  state.modelModalities = {};
  state.models = status.configuredModel ? [status.configuredModel] : [];
  populateModels(state.models, status.configuredModel);
  if (status.routerReachable) {
    state.testedGateway = status.configuredGateway || '';
    state.testedWithKeyState = authFingerprint();
    setConnectionResult('success', status.routerDetail);
    setModelReady(true, status.configuredModel ? 1 : 0);
  } else {
    state.testedGateway = '';
    state.testedWithKeyState = '';
    setConnectionResult('neutral', '');
    setModelReady(false, 0);
  }
  state.formDirty = false;
}

function invalidateTest() {
  if (!state.testedGateway) return;
  if ($('gatewayInput').value.trim() !== state.testedGateway || authFingerprint() !== state.testedWithKeyState) {
    state.testedGateway = '';
    state.testedWithKeyState = '';
    setModelReady(false, state.models.length);
    setConnectionResult('neutral', '');
  }
}

function markFormChanged() {
  state.formDirty = true;
  invalidateTest();
}

function toggleKeyVisibility() {
  state.keyVisible = !state.keyVisible;
  $('keyInput').type = state.keyVisible ? 'text' : 'password';
  const button = $('toggleKeyButton');
  const label = state.keyVisible ? '隐藏访问密钥' : '显示访问密钥';
  button.title = label;
  button.setAttribute('aria-label', label);
  setIcon(button.querySelector('.icon'), state.keyVisible ? 'eyeOff' : 'eye');
}

function setConnectionResult(kind, message) {
  const line = $('connectionResult');
  line.className = `connection-result ${kind}`;
  const icons = { success: 'check', error: 'alert', testing: 'loader', neutral: 'info' };
  setIcon($('connectionResultIcon'), icons[kind], kind === 'testing');
  $('connectionResultText').textContent = message;
  show(line, kind !== 'neutral');
}

function modalityLabel(name) {
  return MODALITY_LABELS[name] ?? String(name);
}

function formatPrice(value) {
  const number = typeof value === 'number' ? value : Number(value);
  const price = Number.isFinite(number) && value !== null && value !== '' ? number : 0;
  return Number.isInteger(price) ? String(price) : price.toFixed(1);
}

function modelLabel(id) {
  let label = String(id);
  const modalities = state.modelModalities[id];
  if (Array.isArray(modalities)) {
    const extra = modalities.filter((m) => m !== 'text').map(modalityLabel);
    if (extra.length) label += `（支持${extra.join('、')}）`;
  }
  const price = state.modelPrices[id];
  if (price && typeof price === 'object') {
    label += ` · ${formatPrice(price.inputPerK)}/${formatPrice(price.outputPerK)} 积分/K`;
  }
  return label;
}

function populateModels(models, selected) {
  const select = $('modelInput');
  select.replaceChildren();
  show($('modelPriceHint'), Object.keys(state.modelPrices || {}).length > 0);
  if (!models.length) {
    const option = document.createElement('option');
    option.value = '';
    option.textContent = '测试连接后可选';
    select.append(option);
    select.disabled = true;
  } else {
    for (const id of models) {
      const option = document.createElement('option');
      option.value = id;
      option.textContent = modelLabel(id);
      select.append(option);
    }
    select.value = models.includes(selected) ? selected : models[0];
    select.disabled = false;
  }
  updateModalityHint();
}

function updateModalityHint() {
  const hint = $('modelModalityHint');
  const modalities = state.modelModalities[$('modelInput').value];
  if (!Array.isArray(modalities) || !modalities.length) {
    show(hint, false);
    return;
  }
  const labels = modalities.map(modalityLabel).join('、');
  const image = modalities.includes('image');
  hint.textContent = image ? `该模型支持输入：${labels}。` : `该模型仅支持输入：${labels}，无法识别图片。`;
  hint.className = `hint ${image ? 'success' : 'warning'}`;
}

function setModelReady(ready, count) {
  $('modelSection').classList.toggle('locked', !ready);
  $('modelInput').disabled = !ready || !state.models.length;
  $('applyButton').disabled = !(ready && $('modelInput').value);
  if (ready) setBadge($('modelCountBadge'), `${count} 个模型`, 'success');
  else setBadge($('modelCountBadge'), '尚未连接', 'neutral');
  $('modelSectionHelp').textContent = ready ? '连接成功，请选择一个默认模型。' : '连接成功后，这里会列出服务中可用的模型。';
  setGuidedStep('service');
}

async function testRouter(announce = false) {
  if (!hasBridge || state.running) return false;
  const gateway = $('gatewayInput').value.trim();
  const key = $('keyInput').value.trim();
  const useSavedKey = usesSavedKey(gateway, key);
  if (!gateway && !key.startsWith(PLATFORM_KEY_PREFIX)) {
    setConnectionResult('error', '请填写服务地址。');
    $('gatewayInput').focus();
    return false;
  }
  const button = $('testRouterButton');
  button.disabled = true;
  setIcon(button.querySelector('.icon'), 'loader', true);
  setConnectionResult('testing', '正在连接服务并读取模型列表…');
  setGuidedStep('service');
  try {
    const answer = (await invoke('discover_models', { request: { gateway, key, useSavedKey } })) || {};
    state.models = Array.isArray(answer.models) ? answer.models.map(String) : [];
    state.modelModalities = answer.modelInputModalities && typeof answer.modelInputModalities === 'object' ? answer.modelInputModalities : {};
    state.modelPrices = answer.modelPrices && typeof answer.modelPrices === 'object' ? answer.modelPrices : {};
    state.testedGateway = answer.gateway ?? '';
    $('gatewayInput').value = state.testedGateway;
    state.testedWithKeyState = authFingerprint();
    const configured = state.status && answer.gateway === state.status.configuredGateway ? state.status.configuredModel : null;
    populateModels(state.models, configured);
    setModelReady(true, state.models.length);
    setConnectionResult('success', answer.message ?? '');
    if (announce) showToast('连接成功');
    return true;
  } catch (error) {
    state.models = [];
    state.modelModalities = {};
    state.modelPrices = {};
    state.testedGateway = '';
    state.testedWithKeyState = '';
    populateModels([], null);
    setModelReady(false, 0);
    setConnectionResult('error', friendlyError(error));
    const code = errorCode(error);
    if (code === 'ROUTER_AUTH_FAILED') $('keyInput').focus();
    else if (['ROUTER_DNS_FAILED', 'ROUTER_CONNECTION_REFUSED', 'ROUTER_TIMEOUT', 'ROUTER_TLS_FAILED'].includes(code)) {
      $('gatewayInput').focus();
    }
    return false;
  } finally {
    button.disabled = false;
    setIcon(button.querySelector('.icon'), 'plug');
  }
}

// ---------------------------------------------------------------------------------------------
// Guided steps

function normaliseStatus(value) {
  return STAGE_STATUS[value] && value !== 'waiting' ? value : 'waiting';
}

function stepCompleted(step) {
  if (step !== 'service') return false;
  return ['validate_router', 'validate_router_response', 'configure_codex'].every((id) =>
    ['complete', 'skipped', 'restored'].includes(state.tasks.get(id)));
}

function setGuidedStep(step, { failed = false, completed = false } = {}) {
  let current = GUIDED_STEPS.indexOf(step);
  if (current < 0) current = 0;
  for (const item of document.querySelectorAll('#setupStepper .step')) {
    const index = GUIDED_STEPS.indexOf(item.dataset.step);
    const isCurrent = index === current;
    const complete = completed ? index <= current : index < current && stepCompleted(item.dataset.step);
    item.classList.toggle('complete', complete);
    item.classList.toggle('active', isCurrent && !completed);
    item.classList.toggle('failed', isCurrent && failed);
    if (isCurrent && !completed) item.setAttribute('aria-current', 'step');
    else item.removeAttribute('aria-current');
  }
  const currentStep = GUIDED_STEPS[current];
  for (const pane of document.querySelectorAll('[data-step-pane]')) {
    show(pane, pane.dataset.stepPane === currentStep);
  }
  if (currentStep === 'verify') {
    $('verifySummaryGateway').textContent = $('gatewayInput').value.trim() || '未设置';
    const option = $('modelInput').selectedOptions[0];
    $('verifySummaryModel').textContent = option && option.value ? option.textContent : '未选择';
  }
}

function selectGuidedStep(step) {
  if (state.running) return;
  if (!$('resultPanel').classList.contains('hidden')) {
    if (step === 'verify') return;
    showSetupForm();
  } else {
    show($('progressPanel'), false);
    show($('setupFormPanel'), true);
    updateTopbarActions();
  }
  setGuidedStep(step);
}

// ---------------------------------------------------------------------------------------------
// Setup run

function renderTasks() {
  const list = $('taskList');
  list.replaceChildren();
  for (const task of TASKS) {
    const status = state.tasks.get(task.id) || 'waiting';
    const look = STAGE_STATUS[status];
    const row = document.createElement('li');
    row.className = `task ${status}`;
    row.dataset.stage = task.id;
    const icon = document.createElement('span');
    icon.className = 'task-icon';
    setIcon(icon, look.icon, Boolean(look.spin));
    const text = document.createElement('div');
    text.className = 'task-text';
    const label = document.createElement('strong');
    label.textContent = task.label;
    const detail = document.createElement('span');
    detail.className = 'task-detail';
    detail.textContent = state.messages.get(task.id) || task.waiting;
    text.append(label, detail);
    const badge = document.createElement('span');
    badge.className = 'task-status';
    badge.textContent = look.label;
    row.append(icon, text, badge);
    list.append(row);
  }
}

function storeStage(stage) {
  state.tasks.set(stage.stage, normaliseStatus(stage.status));
  state.messages.set(stage.stage, stage.message ?? '');
}

function stageLabel(stage) {
  const task = TASKS.find((t) => t.id === stage.stage);
  return stage.label || (task ? task.label : String(stage.stage));
}

function applyStage(stage) {
  if (!stage || typeof stage !== 'object' || !stage.stage) return;
  const id = stage.operationId;
  if (id) {
    if (handledOperationIds.has(id)) return;
    if (state.currentOperationId && state.currentOperationId !== id) return;
    state.currentOperationId = id;
  }
  storeStage(stage);
  renderTasks();
  const total = Number(stage.total);
  const percent = total > 0 ? Math.round((Number(stage.current) / total) * 100) : 0;
  $('progressBar').style.width = `${percent}%`;
  $('progressPercent').textContent = `${percent}%`;
  const failed = normaliseStatus(stage.status) === 'failed';
  const label = stageLabel(stage);
  $('progressTitle').textContent = failed ? `${label}未完成` : label;
  setGuidedStep(STAGE_GUIDED_STEP[stage.stage] || 'service', { failed });
}

function appendLog(line) {
  let text = String(line ?? '')
    .replace(/(Bearer\s+)[^\s]+/gi, '$1[redacted]')
    .replace(/([?&](?:token|key)=)[^&\s]+/gi, '$1[redacted]');
  if (!text.endsWith('\n')) text += '\n';
  const output = $('logOutput');
  output.textContent += text;
  state.lineCount += 1;
  $('logCount').textContent = `${state.lineCount} 行`;
  output.scrollTop = output.scrollHeight;
}

function showProgressPanel() {
  navigate('setup');
  show($('setupFormPanel'), false);
  show($('resultPanel'), false);
  show($('progressPanel'), true);
  updateTopbarActions();
}

function showSetupForm() {
  show($('progressPanel'), false);
  show($('resultPanel'), false);
  show($('setupFormPanel'), true);
  renderSetupGate(state.status);
  navigate('setup');
  updateTopbarActions();
}

async function applyConfiguration(event) {
  if (event) event.preventDefault();
  if (state.running || !hasBridge) return;
  if ($('gatewayInput').value.trim() !== state.testedGateway || authFingerprint() !== state.testedWithKeyState ||
      !$('modelInput').value) {
    if (!(await testRouter(false))) return;
  }
  runSequence += 1;
  const run = runSequence;
  state.running = true;
  state.finishedHandled = false;
  state.currentOperationId = '';
  state.finishedOperationId = '';
  state.tasks.clear();
  state.messages.clear();
  state.lineCount = 0;
  $('logOutput').textContent = '';
  $('logCount').textContent = '0 行';
  renderTasks();
  setGuidedStep('service');
  showProgressPanel();
  setUiRunning(true);
  appendLog('Tessaly setup started');

  const gateway = $('gatewayInput').value.trim();
  const key = $('keyInput').value.trim();
  const options = {
    gateway,
    model: $('modelInput').value,
    key,
    noAuth: !key && !usesSavedKey(gateway, key),
    installChatgpt: true,
  };
  let result;
  try {
    result = await invoke('start_setup', { options });
  } catch (error) {
    if (run === runSequence && !state.finishedHandled) {
      await finishRun({ success: false, summary: friendlyError(error), stages: [] });
    }
    return;
  }
  if (run === runSequence && !state.finishedHandled) await finishRun(result || {});
}

async function finishRun(payload) {
  payload = payload && typeof payload === 'object' ? payload : {};
  if (!state.running) return;
  const id = payload.operationId;
  if (id) {
    if (handledOperationIds.has(id)) return;
    if (state.currentOperationId && state.currentOperationId !== id) return;
    state.currentOperationId = id;
    state.finishedOperationId = id;
  }
  if (state.finishedHandled) return;
  state.finishedHandled = true;
  if (id) handledOperationIds.add(id);
  if (state.currentOperationId) handledOperationIds.add(state.currentOperationId);
  state.running = false;
  state.lastResultPayload = payload;
  state.lastErrorEnvelope = payload.error || null;
  if (Array.isArray(payload.stages)) {
    for (const stage of payload.stages) {
      if (stage && stage.stage) storeStage(stage);
    }
    renderTasks();
  }
  setUiRunning(false);
  await refreshStatus();
  showResult(payload);
}

function failedStageOf(payload) {
  const stages = Array.isArray(payload.stages) ? payload.stages : [];
  return stages.find((s) => s && s.stage === 'rollback' && normaliseStatus(s.status) === 'failed') ||
    stages.find((s) => s && normaliseStatus(s.status) === 'failed') || null;
}

function summaryRow(key, label, value) {
  const row = document.createElement('div');
  row.dataset.summaryKey = key;
  const dt = document.createElement('dt');
  dt.textContent = label;
  const dd = document.createElement('dd');
  dd.textContent = value;
  dd.title = value;
  row.append(dt, dd);
  return row;
}

function showResult(payload) {
  state.lastResultPayload = payload;
  show($('setupFormPanel'), false);
  show($('progressPanel'), false);
  show($('resultPanel'), true);
  updateTopbarActions();

  const success = payload.success === true;
  const mark = $('resultMark');
  mark.className = `result-mark ${success ? 'success' : 'error'}`;
  setIcon(mark, success ? 'check' : 'alert');
  $('resultTitle').textContent = success ? '设置完成' : '设置未完成';
  $('resultText').textContent = success
    ? '设置已保存并通过验证。重启 Codex 后，新的模型服务就会生效。'
    : `${payload.summary || '请根据失败步骤修正后重试。'}，日志中没有保存密钥明文。`;
  show($('launchButton'), success);
  const back = $('resultBackButton');
  back.textContent = success ? '返回修改' : '修正并重试';
  back.className = success ? 'secondary' : 'primary';
  $('progressLog').open = !success;

  const failedStage = success ? null : failedStageOf(payload);
  if (success) setGuidedStep('verify', { completed: true });
  else setGuidedStep(failedStage ? STAGE_GUIDED_STEP[failedStage.stage] || 'service' : 'service', { failed: true });

  const stages = Array.isArray(payload.stages) ? payload.stages : [];
  const rollback = stages.find((s) => s && s.stage === 'rollback');
  const recovery = $('resultRecovery');
  const rollbackStatus = rollback ? rollback.status : '';
  if (rollbackStatus === 'restored') {
    recovery.className = 'result-recovery restored';
    $('resultRecoveryText').textContent = '本次修改未生效，助手已恢复到操作前状态。';
    recovery.dataset.recoveryState = 'restored';
  } else if (rollbackStatus === 'failed') {
    recovery.className = 'result-recovery failed';
    $('resultRecoveryText').textContent = '自动恢复失败。请先复制诊断信息，不要继续修改设置。';
    recovery.dataset.recoveryState = 'failed';
  } else {
    recovery.className = 'result-recovery hidden';
    recovery.dataset.recoveryState = 'none';
  }

  const summary = $('resultSummary');
  summary.replaceChildren();
  const status = state.status;
  if (success) {
    summary.append(
      summaryRow('app', 'Codex 应用', status && status.appInstalled ? '官方应用已确认' : '安装状态待检查'),
      summaryRow('router', '模型服务', safeGateway($('gatewayInput').value)),
      summaryRow('model', '模型', $('modelInput').value),
      summaryRow('last-verified', '最近验证',
        status && status.router && status.router.lastVerifiedAt ? formatTimestamp(status.router.lastVerifiedAt) : '本次验证通过'),
      summaryRow('recovery', '恢复能力', status && status.backupAvailable ? '可恢复到上次设置' : '已记录本次设置备份'),
    );
  } else {
    summary.append(
      summaryRow('failed-stage', '失败步骤', failedStage ? stageLabel(failedStage) : payload.summary || '开始设置'),
      summaryRow('failure-reason', '原因', (failedStage && failedStage.message) || payload.summary || '未知错误'),
    );
    if (payload.error && payload.error.code) summary.append(summaryRow('error-code', '错误代码', String(payload.error.code)));
    summary.append(summaryRow('recommended-action', '建议操作', '修改连接信息后重新验证'));
  }
  setTimeout(() => $('resultPanel').focus(), 0);
}

async function restartChatGPT() {
  if (!hasBridge) return;
  const accepted = await requestConfirmation('重启 Codex？',
    'Codex 将关闭后重新打开，以应用新的设置。请先保存尚未发送的内容。', '重启并打开');
  if (!accepted) return;
  const button = $('launchButton');
  button.disabled = true;
  $('launchButtonLabel').textContent = '正在重启…';
  try {
    await invoke('restart_chatgpt');
    showToast('Codex 已重新打开');
  } catch (error) {
    showToast(friendlyError(error), true);
  } finally {
    button.disabled = false;
    $('launchButtonLabel').textContent = '重启并打开 Codex';
  }
}

async function copyLog() {
  const text = $('logOutput').textContent;
  if (!text.trim()) {
    showToast('暂无日志');
    return;
  }
  try {
    await navigator.clipboard.writeText(text);
    showToast('日志已复制');
  } catch {
    showToast('复制失败', true);
  }
}

function exportLog() {
  const text = $('logOutput').textContent;
  if (!text.trim()) {
    showToast('暂无日志');
    return;
  }
  const blob = new Blob([text], { type: 'text/plain;charset=utf-8' });
  const url = URL.createObjectURL(blob);
  const link = document.createElement('a');
  link.href = url;
  link.download = `tessaly-${new Date().toISOString().replace(/[:.]/g, '-')}.log`;
  document.body.append(link);
  link.click();
  link.remove();
  setTimeout(() => URL.revokeObjectURL(url), 0);
  showToast('日志已导出');
}

// ---------------------------------------------------------------------------------------------
// Start-up

function bindControls() {
  for (const entry of document.querySelectorAll('.nav-item[data-view]')) {
    entry.addEventListener('click', () => navigate(entry.dataset.view));
  }
  $('accountNavToggle').addEventListener('click', () => {
    if (!state.running) toggleAccountNav();
  });
  $('sidebarAccount').addEventListener('click', () => navigate('platform'));

  $('confirmCancelButton').addEventListener('click', () => closeConfirmation(false));
  $('confirmAcceptButton').addEventListener('click', () => closeConfirmation(true));
  $('confirmOverlay').addEventListener('click', (event) => {
    if (event.target === $('confirmOverlay')) closeConfirmation(false);
  });
  document.addEventListener('keydown', (event) => {
    if (event.key === 'Escape' && state.confirmResolver) closeConfirmation(false);
  });
  window.addEventListener('focus', refreshOnFocus);

  $('guidePlatformButton').addEventListener('click', () => navigate('setup'));
  $('guideCustomButton').addEventListener('click', () => {
    navigate('setup');
    $('routerForm').scrollIntoView({ behavior: 'smooth', block: 'start' });
    $('gatewayInput').focus({ preventScroll: true });
  });
  $('overviewAction').addEventListener('click', runRecommendedAction);
  $('editConfigButton').addEventListener('click', () => navigate('setup'));
  $('restoreConfigButton').addEventListener('click', restoreConfig);
  $('disconnectRouterButton').addEventListener('click', disconnectRouter);

  for (const item of document.querySelectorAll('#setupStepper .step')) {
    item.addEventListener('click', () => selectGuidedStep(item.dataset.step));
    item.addEventListener('keydown', (event) => {
      if (event.key === 'Enter' || event.key === ' ') {
        event.preventDefault();
        selectGuidedStep(item.dataset.step);
      }
    });
  }
  $('gotoServiceStepButton').addEventListener('click', () => setGuidedStep('service'));
  $('routerForm').addEventListener('submit', applyConfiguration);
  $('testRouterButton').addEventListener('click', () => testRouter(true));
  $('toggleKeyButton').addEventListener('click', toggleKeyVisibility);
  $('gatewayInput').addEventListener('input', markFormChanged);
  $('keyInput').addEventListener('input', markFormChanged);
  $('modelInput').addEventListener('change', () => {
    state.formDirty = true;
    $('applyButton').disabled = !$('modelInput').value;
    updateModalityHint();
    setGuidedStep('service');
  });
  $('launchButton').addEventListener('click', restartChatGPT);
  $('resultBackButton').addEventListener('click', showSetupForm);
  $('resultLogButton').addEventListener('click', () => {
    $('progressLog').open = true;
    showProgressPanel();
  });
  $('copyLogButton').addEventListener('click', copyLog);
  $('exportLogButton').addEventListener('click', exportLog);
}

async function subscribe() {
  const handlers = {
    'installer-stage': (event) => applyStage(event && event.payload),
    'installer-log': (event) => appendLog(event ? event.payload : ''),
    'installer-finished': (event) => finishRun((event && event.payload) || {}),
    'assistant-update-status': (event) => {
      state.assistantUpdate = (event && event.payload) ?? null;
      renderUpdatePanel();
    },
  };
  for (const name of EVENTS) {
    try {
      await bridge.event.listen(name, handlers[name]);
    } catch {
      return;
    }
  }
}

function start() {
  hydrateIcons();
  renderTasks();
  bindControls();
  if (!hasBridge) {
    show($('offlineBanner'), true);
    $('overviewAction').disabled = true;
    $('applyButton').disabled = true;
    $('testRouterButton').disabled = true;
    setReadiness('attention', '请从桌面程序打开', '当前页面只显示界面预览，无法读取系统状态。', '不可用');
    return;
  }
  subscribe();
  refreshStatus();
  loadUpdateStatus();
  loadAppearanceStatus();
  loadPlatformAccount();
}

start();
