// The Codex account view: the login on this computer, connectivity to the Codex services, the
// quota of the last import, Codex's local sessions, and where the local snapshot lives.
import { $, show, setBadge, outside, setStatusPanel } from '../shell/dom.js';
import { friendlyError } from '../shell/errors.js';
import { formatBytes, formatLocalTime } from '../shell/format.js';

const MARKUP = `
  <div class="readiness loading" id="accountStatusPanel">
    <span class="readiness-icon" id="accountStatusIcon"><span class="icon spin" data-icon="loader"></span></span>
    <div class="readiness-text">
      <h2 id="accountStatusTitle">正在读取 Codex 登录状态</h2>
      <p id="accountStatusDetail">请稍候</p>
    </div>
    <button type="button" class="primary" id="importAccountButton" disabled><span class="icon" data-icon="download"></span><span id="importAccountLabel">导入到本地</span></button>
  </div>

  <section class="panel">
    <div class="panel-head">
      <div>
        <h2>Codex 账号信息</h2>
        <p>来自本机 Codex 登录凭证，只在本地展示，不显示任何密钥内容。</p>
      </div>
      <span class="badge pending" id="accountLoginBadge">检查中</span>
    </div>
    <dl class="account-rows">
      <div><dt>登录方式</dt><dd id="accountAuthMode">未知</dd></div>
      <div><dt>邮箱</dt><dd id="accountEmail">未读取</dd></div>
      <div><dt>姓名</dt><dd id="accountName">未读取</dd></div>
      <div><dt>套餐</dt><dd id="accountPlan">未知</dd></div>
      <div><dt>账号 ID</dt><dd class="mono" id="accountId">未知</dd></div>
      <div><dt>登录刷新时间</dt><dd id="accountLastRefresh">未知</dd></div>
    </dl>
  </section>

  <section class="panel">
    <div class="panel-head">
      <div>
        <h2>服务连接</h2>
        <p id="accountConnectivityHint">检测本机到 Codex 服务的网络是否可用，导入失败时先看这里。</p>
      </div>
      <span class="badge neutral" id="accountConnectivityBadge">未检测</span>
    </div>
    <dl class="account-rows">
      <div><dt>用量接口</dt><dd id="accountUsageEndpointState">--</dd></div>
      <div><dt>登录刷新</dt><dd id="accountAuthEndpointState">--</dd></div>
    </dl>
    <div class="account-actions">
      <button type="button" class="secondary" id="checkConnectivityButton"><span class="icon" data-icon="refresh"></span>重新检测</button>
    </div>
  </section>

  <section class="panel">
    <div class="panel-head">
      <div>
        <h2>配额用量</h2>
        <p id="accountUsageHint">点击“导入到本地”拉取最新用量。</p>
      </div>
      <span class="badge neutral" id="accountUsageBadge">未导入</span>
    </div>
    <div class="usage-window" id="primaryWindowRow">
      <div class="usage-window-head"><strong>主配额窗口</strong><span id="primaryWindowPercent">--</span></div>
      <div class="progress-track"><div class="progress-bar" id="primaryWindowBar"></div></div>
      <span class="usage-window-reset" id="primaryWindowReset">导入后显示重置时间</span>
    </div>
    <div class="usage-window hidden" id="secondaryWindowRow">
      <div class="usage-window-head"><strong>次级配额窗口</strong><span id="secondaryWindowPercent">--</span></div>
      <div class="progress-track"><div class="progress-bar" id="secondaryWindowBar"></div></div>
      <span class="usage-window-reset" id="secondaryWindowReset"></span>
    </div>
    <div class="account-credits hidden" id="accountCreditsRow"><span class="icon" data-icon="info"></span><span id="accountCreditsText"></span></div>
  </section>

  <section class="panel">
    <div class="panel-head">
      <div>
        <h2>本地数据</h2>
        <p>Codex 的会话与任务都保存在本机。这里只做概览，不读取也不上传会话内容。</p>
      </div>
      <span class="badge neutral" id="localDataBadge">--</span>
    </div>
    <dl class="account-rows">
      <div><dt>会话总数</dt><dd id="localSessionCount">--</dd></div>
      <div><dt>已归档会话</dt><dd id="localArchivedCount">--</dd></div>
      <div><dt>最近活跃</dt><dd id="localLatestSession">--</dd></div>
      <div><dt>存储占用</dt><dd id="localStorageBytes">--</dd></div>
      <div><dt>数据目录</dt><dd class="mono" id="localDataHome">--</dd></div>
    </dl>
    <h3 class="account-subhead">最近会话</h3>
    <ul class="recent-threads" id="recentThreadList"></ul>
    <p class="account-empty hidden" id="recentThreadEmpty">暂无会话记录</p>
  </section>

  <section class="panel">
    <div class="panel-head">
      <div>
        <h2>本地快照</h2>
        <p>快照只保存展示安全的字段，不包含任何登录密钥。</p>
      </div>
    </div>
    <dl class="account-rows">
      <div><dt>上次导入</dt><dd id="accountSnapshotTime">尚未导入</dd></div>
      <div><dt>快照位置</dt><dd class="mono" id="accountSnapshotPath">--</dd></div>
    </dl>
    <div class="account-actions">
      <button type="button" class="secondary" id="refreshAccountButton"><span class="icon" data-icon="refresh"></span>重新读取</button>
    </div>
  </section>
`;

export const ACCOUNT_LOGIN_LABELS = {
  chatgpt: ['已登录', 'success'],
  api_key: ['API Key 登录', 'neutral'],
  not_logged_in: ['未登录', 'warning'],
};

export const ACCOUNT_PLAN_LABELS = {
  plus: 'Codex Plus',
  pro: 'Codex Pro',
  team: 'Codex Team',
  business: 'Codex Business',
  enterprise: 'Codex Enterprise',
  edu: 'Codex Edu',
  free: 'Codex Free',
};

let shell;
// The view's state: the last account status received, the two operations in flight, and the
// number of imports ended so far.
const view = { account: null, accountBusy: false, connectivityBusy: false, importsEnded: 0 };

const loginLabel = (state) => ACCOUNT_LOGIN_LABELS[state] || ['未知', 'neutral'];
const planLabel = (plan) => ACCOUNT_PLAN_LABELS[plan] || plan;
const present = (value) => value !== undefined && value !== null && value !== '';
const firstOf = (...values) => values.find(present);

// Seconds as a window length: days, else hours, else minutes (at least one), each rounded half up.
export function formatWindowLength(seconds) {
  const s = Number(seconds) || 0;
  const days = Math.round(s / 86400);
  if (days >= 1) return `${days} 天`;
  const hours = Math.round(s / 3600);
  if (hours >= 1) return `${hours} 小时`;
  return `${Math.max(1, Math.round(s / 60))} 分钟`;
}

const ACCOUNT_PANEL = {
  panel: 'accountStatusPanel',
  icon: 'accountStatusIcon',
  title: 'accountStatusTitle',
  text: 'accountStatusDetail',
};

function setAccountPanel(look, title, detail) {
  setStatusPanel(ACCOUNT_PANEL, look, title, detail);
}

function setText(id, text, tooltip) {
  const element = $(id);
  element.textContent = text;
  if (tooltip !== undefined) element.title = tooltip;
}

function updateImportButton() {
  const account = view.account;
  $('importAccountLabel').textContent = account && account.snapshot ? '重新导入' : '导入到本地';
  $('importAccountButton').disabled = !(account && account.loginState === 'chatgpt') || view.accountBusy;
}

function renderUsageWindow(prefix, window, primary) {
  const row = $(`${prefix}WindowRow`);
  if (!primary) show(row, Boolean(window));
  const percent = window && typeof window.usedPercent === 'number' ? window.usedPercent : null;
  $(`${prefix}WindowPercent`).textContent = percent === null ? '--' : `已用 ${percent}%`;
  $(`${prefix}WindowBar`).style.width = `${percent === null ? 0 : Math.min(percent, 100)}%`;
  row.classList.toggle('limit-reached', percent !== null && percent >= 100);
  let reset;
  if (!window) {
    reset = primary ? '导入后显示重置时间' : '';
  } else {
    reset = present(window.resetAt) ? `预计 ${formatLocalTime(window.resetAt)} 重置` : '重置时间未知';
    if (window.limitWindowSeconds) reset += `（窗口 ${formatWindowLength(window.limitWindowSeconds)}）`;
  }
  $(`${prefix}WindowReset`).textContent = reset;
}

function renderAccountUsage(usage) {
  if (!usage) {
    setBadge($('accountUsageBadge'), '未导入', 'neutral');
    $('accountUsageHint').textContent = '点击“导入到本地”拉取最新用量。';
    renderUsageWindow('primary', null, true);
    renderUsageWindow('secondary', null, false);
    show($('accountCreditsRow'), false);
    return;
  }
  const blocked = usage.limitReached === true || usage.allowed === false;
  setBadge(
    $('accountUsageBadge'),
    usage.limitReached ? '已达上限' : usage.allowed ? '正常' : '不可用',
    blocked ? 'error' : 'success',
  );
  $('accountUsageHint').textContent = `数据拉取于 ${formatLocalTime(usage.fetchedAt)}`;
  renderUsageWindow('primary', usage.primaryWindow || null, true);
  renderUsageWindow('secondary', usage.secondaryWindow || null, false);
  const credits = usage.credits;
  const showCredits = Boolean(credits && (credits.hasCredits || credits.unlimited));
  show($('accountCreditsRow'), showCredits);
  if (showCredits) {
    $('accountCreditsText').textContent = credits.unlimited
      ? '当前账号额度不受限'
      : `剩余额度：${present(credits.balance) ? credits.balance : '未知'}`;
  }
}

function renderLocalData(local) {
  const list = $('recentThreadList');
  if (!local) {
    setBadge($('localDataBadge'), '--', 'neutral');
    list.replaceChildren();
    $('recentThreadEmpty').textContent = '暂无会话记录';
    show($('recentThreadEmpty'), true);
    return;
  }
  const sessions = Number(local.sessionCount) || 0;
  setBadge($('localDataBadge'), `${sessions} 个会话`, sessions > 0 ? 'success' : 'neutral');
  setText('localSessionCount', `${sessions} 个`);
  setText('localArchivedCount', Number(local.archivedSessionCount) > 0 ? `${local.archivedSessionCount} 个` : '无');
  setText('localLatestSession', formatLocalTime(local.latestSessionAt));
  setText(
    'localStorageBytes',
    formatBytes(local.totalBytes),
    `会话 ${formatBytes(local.sessionsBytes)} · 日志 ${formatBytes(local.logsBytes)}`,
  );
  setText('localDataHome', local.codexHome || '--', local.codexHome || '--');
  const threads = Array.isArray(local.recentThreads) ? local.recentThreads : [];
  list.replaceChildren(
    ...threads.map((thread) => {
      const item = document.createElement('li');
      const name = document.createElement('span');
      name.className = 'thread-name';
      name.textContent = thread.name || '未命名会话';
      name.title = thread.id ?? '';
      const time = document.createElement('span');
      time.className = 'thread-time';
      time.textContent = formatLocalTime(thread.updatedAt);
      item.append(name, time);
      return item;
    }),
  );
  // The list comes from Codex's thread index, which `codex exec` does not write: session files
  // without it are counted above but have no entry to list.
  const files = sessions + (Number(local.archivedSessionCount) || 0);
  $('recentThreadEmpty').textContent =
    files > 0
      ? `本机有 ${files} 个会话文件，但 Codex 的会话索引 session_index.jsonl 中没有会话，因此这里不列出：codex exec 的运行不写入该索引，助手也不读取会话内容。`
      : '暂无会话记录';
  show($('recentThreadEmpty'), threads.length === 0);
}

function renderAccount(account) {
  const [label, tone] = loginLabel(account.loginState);
  setBadge($('accountLoginBadge'), label, tone);
  const profile = account.profile || {};
  const snapshot = account.snapshot || {};
  if (account.loginState === 'chatgpt') {
    setAccountPanel(
      'ready',
      present(profile.email) ? ['当前 Codex 账号：', outside(profile.email)] : '已登录 Codex 账号',
      account.message ?? '',
    );
  } else {
    setAccountPanel('attention', label, account.message ?? '');
  }
  setText(
    'accountAuthMode',
    account.loginState === 'chatgpt' ? 'Codex 账号' : account.loginState === 'api_key' ? 'API Key' : '未登录',
  );
  setText('accountEmail', firstOf(profile.email, snapshot.email) ?? '未读取');
  setText('accountName', firstOf(profile.name, snapshot.name) ?? '未读取');
  const plan = firstOf(profile.planType, snapshot.planType);
  setText('accountPlan', present(plan) ? planLabel(plan) : '未知');
  setText('accountId', firstOf(profile.accountId, snapshot.accountId) ?? '未知');
  setText('accountLastRefresh', formatLocalTime(account.lastRefresh));
  renderAccountUsage(account.snapshot ? account.snapshot.usage || null : null);
  renderLocalData(account.localData || null);
  setText('accountSnapshotTime', account.snapshot ? formatLocalTime(account.snapshot.importedAt) : '尚未导入');
  setText('accountSnapshotPath', account.snapshotPath || '--', account.snapshotPath || '--');
  updateImportButton();
}

async function refreshAccountStatus() {
  if (!shell.hasBridge) {
    setAccountPanel('attention', '界面预览模式', '请从 Tessaly桌面程序打开以读取登录状态。');
    return;
  }
  if (!view.account) setAccountPanel('loading', '正在读取 Codex 登录状态', '请稍候');
  // A read that began before an import ended holds the state from before it: its answer is dropped.
  const turn = view.importsEnded;
  const stale = () => turn !== view.importsEnded || view.accountBusy;
  try {
    const account = await shell.invoke('get_codex_account_status');
    if (stale()) return;
    view.account = account;
    renderAccount(account);
  } catch (error) {
    if (stale()) return;
    setAccountPanel('attention', '读取登录状态失败', friendlyError(error));
    setBadge($('accountLoginBadge'), '读取失败', 'error');
    $('importAccountButton').disabled = true;
  }
}

async function importAccount() {
  if (!shell.hasBridge || view.accountBusy) return;
  view.accountBusy = true;
  $('importAccountButton').disabled = true;
  $('importAccountLabel').textContent = '正在导入';
  try {
    const account = await shell.invoke('import_codex_account');
    view.account = account;
    renderAccount(account);
  } catch (error) {
    setAccountPanel('attention', '导入未完成', friendlyError(error));
  } finally {
    view.accountBusy = false;
    view.importsEnded += 1;
    updateImportButton();
  }
}

function endpointText(check) {
  if (!check) return ['--', undefined];
  const labels = { ok: '正常', geo_blocked: '地区限制', unreachable: '无法连接' };
  const state = labels[check.state] || check.state || '未知';
  // A check that never connected has no round trip to tell: its time is only how long it tried.
  const latency = typeof check.latencyMs === 'number' && check.state !== 'unreachable' ? ` · ${check.latencyMs}ms` : '';
  return [`${state}（${check.host || '--'}）${latency}`, check.detail ?? ''];
}

function renderEndpointCheck(id, check) {
  const [text, tooltip] = endpointText(check);
  const element = $(id);
  element.textContent = text;
  if (tooltip === undefined) element.removeAttribute('title');
  else element.title = tooltip;
}

function renderCodexConnectivity(result) {
  const looks = { ok: ['正常', 'success'], partial: ['部分异常', 'pending'], blocked: ['异常', 'error'] };
  const [label, tone] = looks[result && result.overall] || ['未知', 'neutral'];
  setBadge($('accountConnectivityBadge'), label, tone);
  $('accountConnectivityHint').textContent = (result && result.message) || '';
  renderEndpointCheck('accountUsageEndpointState', result && result.usageEndpoint);
  renderEndpointCheck('accountAuthEndpointState', result && result.authEndpoint);
}

async function refreshCodexConnectivity() {
  if (!shell.hasBridge || view.connectivityBusy) return;
  view.connectivityBusy = true;
  $('checkConnectivityButton').disabled = true;
  setBadge($('accountConnectivityBadge'), '检测中', 'pending');
  try {
    renderCodexConnectivity(await shell.invoke('check_codex_connectivity'));
  } catch (error) {
    setBadge($('accountConnectivityBadge'), '检测失败', 'error');
    $('accountConnectivityHint').textContent = friendlyError(error);
  } finally {
    $('checkConnectivityButton').disabled = false;
    view.connectivityBusy = false;
  }
}

export function init(api) {
  shell = api;
  shell.linkStyle('./views/account.css');
  shell.render(shell.panel('account'), MARKUP);
  $('importAccountButton').addEventListener('click', importAccount);
  $('refreshAccountButton').addEventListener('click', refreshAccountStatus);
  $('checkConnectivityButton').addEventListener('click', refreshCodexConnectivity);
  return {
    shown() {
      refreshAccountStatus();
      refreshCodexConnectivity();
    },
  };
}
