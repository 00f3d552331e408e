// The update panel ("助手更新") and the lifecycle panel ("应用与数据"), at the foot of the help
// view: self-update's status, check, download and install, the silent check after start-up and
// the one health confirmation per page life; the four lifecycle actions.
import { $, show, setIcon, setBadge } from '../shell/dom.js';
import { errorEnvelope, friendlyError } from '../shell/errors.js';
import { formatBytes } from '../shell/format.js';
import { statusKey } from '../shell/status.js';

const UPDATE_MARKUP = `
  <section class="panel updates-panel" id="assistantUpdatePanel">
    <div class="panel-head">
      <div class="updates-title">
        <span class="icon" data-icon="refresh"></span>
        <div>
          <h2>助手更新</h2>
          <p id="assistantUpdateDetail">正在读取当前版本和更新能力。</p>
        </div>
      </div>
      <span class="badge pending" id="assistantUpdateState">检查中</span>
    </div>
    <div class="updates-progress hidden" id="assistantUpdateProgress">
      <div class="updates-progress-line">
        <span id="assistantUpdateProgressText">准备下载</span>
        <span id="assistantUpdatePercent">0%</span>
      </div>
      <div class="progress-track"><div class="progress-bar" id="assistantUpdateProgressBar"></div></div>
    </div>
    <p class="updates-notes hidden" id="assistantUpdateNotes"></p>
    <div class="updates-foot">
      <span id="assistantUpdateScope">只更新 Tessaly，不会更新 Codex 应用，也不会改动模型服务设置。</span>
      <div class="panel-actions">
        <button type="button" class="secondary" id="checkAssistantUpdateButton" disabled><span class="icon" data-icon="refresh"></span>检查更新</button>
        <button type="button" class="secondary hidden" id="downloadAssistantUpdateButton"><span class="icon" data-icon="download"></span>下载更新</button>
        <button type="button" class="primary hidden" id="installAssistantUpdateButton"><span class="icon" data-icon="refresh"></span>安装并重启</button>
      </div>
    </div>
  </section>
`;

const LIFECYCLE_MARKUP = `
  <section class="panel lifecycle-panel" id="lifecyclePanel">
    <div class="panel-head">
      <div>
        <h2>应用与数据</h2>
        <p id="lifecycleIntro">助手、Codex 应用、Codex 设置和助手数据相互独立，卸载助手时默认保留其余三项。</p>
      </div>
      <span class="badge pending" id="lifecycleState">检查中</span>
    </div>
    <div class="check-row">
      <span class="icon" data-icon="appWindow"></span>
      <div class="check-text"><strong>Tessaly</strong><span id="assistantUninstallDetail">正在检查系统卸载入口。</span></div>
      <button type="button" class="secondary danger" id="uninstallAssistantButton" disabled><span class="icon" data-icon="trash"></span>卸载助手</button>
    </div>
    <div class="check-row">
      <span class="icon" data-icon="fileCheck"></span>
      <div class="check-text"><strong>Codex 设置</strong><span id="managedConfigDetail">正在检查助手管理的设置。</span></div>
      <button type="button" class="secondary" id="restoreManagedConfigButton" disabled><span class="icon" data-icon="rotateCcw"></span>恢复原设置</button>
    </div>
    <div class="check-row">
      <span class="icon" data-icon="key"></span>
      <div class="check-text"><strong>助手数据</strong><span id="assistantDataDetail">正在检查本机状态、备份、主题和密钥。</span></div>
      <button type="button" class="secondary danger" id="deleteAssistantDataButton" disabled><span class="icon" data-icon="trash"></span>删除数据</button>
    </div>
    <div class="check-row">
      <span class="icon" data-icon="shield"></span>
      <div class="check-text"><strong id="officialAppManagementTitle">Codex 官方应用</strong><span id="officialAppManagementDetail">Codex 始终由操作系统单独管理。</span></div>
      <button type="button" class="secondary" id="openOfficialAppManagementButton" disabled><span class="icon" data-icon="externalLink"></span>系统应用管理</button>
    </div>
    <p class="lifecycle-result hidden" id="lifecycleResult" role="status"></p>
  </section>
`;

const PHASES = {
  not_configured: ['未启用', 'neutral', (s) => `当前版本 ${s.currentVersion}；此构建没有受信任的更新服务。`],
  idle: ['未检查', 'neutral', (s) => `当前版本 ${s.currentVersion}，可检查是否有新版本。`],
  checking: ['检查中', 'pending', () => '正在连接受信任的更新服务。'],
  up_to_date: ['已是最新', 'success', (s) => `当前版本 ${s.currentVersion} 已是此通道的最新版本。`],
  available: ['有新版本', 'warning', (s) => `可更新到 ${s.availableVersion || '新版本'}，下载后会验证更新签名。`],
  downloading: ['下载中', 'pending', (s) => `正在下载 ${s.availableVersion || '助手更新'}。`],
  ready_to_install: ['已验证', 'success', (s) => `${s.availableVersion || '助手更新'} 已下载并通过签名验证。`],
  installing: ['安装中', 'pending', () => '正在启动系统安装程序，助手即将关闭。'],
  restart_required: ['等待重启', 'warning', () => '更新已安装，正在重新启动助手。'],
  failed: ['未完成', 'error', (s) => s.blockerMessage || '更新操作未能完成，当前版本保持不变。'],
};

const LIFECYCLE_ACTIONS = {
  uninstall_assistant: {
    button: 'uninstallAssistantButton',
    icon: 'trash',
    token: 'UNINSTALL_ASSISTANT',
    dialog: [
      '卸载 Tessaly？',
      '只启动助手自己的系统卸载程序。Codex 应用、Codex 设置和助手数据都会保留。',
      '卸载助手',
      true,
    ],
  },
  restore_pre_assistant_config: {
    button: 'restoreManagedConfigButton',
    icon: 'rotateCcw',
    token: 'RESTORE_MANAGED_CONFIGURATION',
    dialog: [
      '恢复助手修改前的 Codex 设置？',
      '将移除助手设置的模型服务，保留 Codex 配置文件中的其他内容。操作前会自动备份，可随时撤销。',
      '恢复原设置',
      false,
    ],
  },
  delete_assistant_data: {
    button: 'deleteAssistantDataButton',
    icon: 'trash',
    token: 'DELETE_ASSISTANT_DATA',
    dialog: [
      '永久删除助手数据？',
      '将删除本机的运行状态、设置备份、主题和保存的密钥。Codex 应用和非助手管理的 Codex 设置不受影响。',
      '删除助手数据',
      true,
    ],
    // Without a desktop app the dialog names what there is.
    dialogWithoutApp: [
      '永久删除助手数据？',
      '将删除本机的运行状态、设置备份、主题和保存的密钥。Codex CLI 和非助手管理的 Codex 设置不受影响。',
      '删除助手数据',
      true,
    ],
  },
  open_official_app_management: {
    button: 'openOfficialAppManagementButton',
    icon: 'externalLink',
    token: '',
    dialog: null,
  },
};

const SILENT_CHECK_MS = 2500;

let shell;
const state = {
  assistantUpdate: null,
  assistantUpdateBusy: false,
  assistantUpdateHealthConfirmed: false,
  assistantUpdateAutoTimer: 0,
  lifecycleStatus: null,
  lifecycleRunning: '',
  resultShownIn: undefined, // the status key of the result shown; null until the next read
};

function setUpdateBusy(busy) {
  state.assistantUpdateBusy = busy;
  shell.setBusy('assistantUpdate', busy);
}

function renderAssistantUpdateStatus() {
  const status = state.assistantUpdate;
  const buttons = ['checkAssistantUpdateButton', 'downloadAssistantUpdateButton', 'installAssistantUpdateButton'].map(
    $,
  );
  if (!status) {
    setBadge($('assistantUpdateState'), '检查中', 'pending');
    $('assistantUpdateDetail').textContent = '正在读取当前版本和更新能力。';
    for (const button of buttons) button.disabled = true;
    return;
  }
  $('versionLabel').textContent = `Tessaly ${status.currentVersion}`;
  const [badge, tone, detail] = PHASES[status.phase] || ['未知', 'neutral', () => '更新状态无法识别。'];
  setBadge($('assistantUpdateState'), badge, tone);
  $('assistantUpdateDetail').textContent = detail(status);

  const showProgress = status.phase === 'downloading' || status.phase === 'ready_to_install';
  show($('assistantUpdateProgress'), showProgress);
  if (showProgress) {
    const percent = Number.isFinite(status.progressPercent) ? status.progressPercent : 0;
    $('assistantUpdatePercent').textContent = `${percent}%`;
    $('assistantUpdateProgressBar').style.width = `${percent}%`;
    let text;
    if (status.phase === 'ready_to_install') text = `已验证 ${formatBytes(status.downloadedBytes)}`;
    else if (status.totalBytes) text = `${formatBytes(status.downloadedBytes)} / ${formatBytes(status.totalBytes)}`;
    else text = `已下载 ${formatBytes(status.downloadedBytes)}`;
    $('assistantUpdateProgressText').textContent = text;
  }
  $('assistantUpdateNotes').textContent = status.releaseNotes || '';
  show($('assistantUpdateNotes'), Boolean(status.releaseNotes));

  const busy = shell.isBusy();
  const [check, download, install] = buttons;
  show(check, status.configured !== false);
  check.disabled = busy || !status.canCheck;
  show(download, Boolean(status.canDownload) && !status.canInstall);
  download.disabled = busy || !status.canDownload;
  show(install, Boolean(status.canInstall));
  install.disabled = busy || !status.canInstall;
}

function renderAssistantUpdateError(error) {
  const message = friendlyError(error);
  if (state.assistantUpdate) {
    const envelope = errorEnvelope(error);
    state.assistantUpdate = {
      ...state.assistantUpdate,
      phase: 'failed',
      blockerCode: envelope ? envelope.code : 'UPDATE_STATE_UNAVAILABLE',
      blockerMessage: message,
    };
    renderAssistantUpdateStatus();
    return;
  }
  setBadge($('assistantUpdateState'), '检查失败', 'error');
  $('assistantUpdateDetail').textContent = message;
  for (const id of ['checkAssistantUpdateButton', 'downloadAssistantUpdateButton', 'installAssistantUpdateButton'])
    $(id).disabled = true;
}

function storeUpdate(status) {
  state.assistantUpdate = status || null;
  renderAssistantUpdateStatus();
}

async function refreshAssistantUpdateStatus(schedule) {
  if (!shell.hasBridge || state.assistantUpdateBusy) return;
  try {
    storeUpdate(await shell.invoke('get_assistant_update_status'));
    if (schedule) scheduleAssistantUpdateCheck();
  } catch (error) {
    renderAssistantUpdateError(error);
  }
}

function cancelAssistantUpdateCheck() {
  clearTimeout(state.assistantUpdateAutoTimer);
  state.assistantUpdateAutoTimer = 0;
}

// The silent check may still run only while nothing has moved the update on.
function silentCheckAllowed() {
  const status = state.assistantUpdate;
  return Boolean(status) && status.configured === true && ['idle', 'failed'].includes(status.phase);
}

function scheduleAssistantUpdateCheck() {
  cancelAssistantUpdateCheck();
  if (!silentCheckAllowed()) return;
  state.assistantUpdateAutoTimer = setTimeout(() => {
    state.assistantUpdateAutoTimer = 0;
    if (!shell.isBusy() && silentCheckAllowed()) checkAssistantUpdate({ silent: true });
  }, SILENT_CHECK_MS);
}

async function confirmAssistantUpdateHealth() {
  if (!shell.hasBridge || state.assistantUpdateHealthConfirmed) return;
  state.assistantUpdateHealthConfirmed = true;
  try {
    storeUpdate(await shell.invoke('confirm_assistant_update_health'));
  } catch (error) {
    renderAssistantUpdateError(error);
  }
}

// Check and download share the guard, the busy flag and the clean-up.
async function runUpdateCommand(command, { silent = false, success } = {}) {
  if (!shell.hasBridge || shell.isBusy()) return;
  // Once an update command runs, the silent check would only undo what it does.
  cancelAssistantUpdateCheck();
  setUpdateBusy(true);
  renderAssistantUpdateStatus();
  try {
    const status = await shell.invoke(command);
    storeUpdate(status);
    if (!silent && success) shell.toast(success(status));
  } catch (error) {
    renderAssistantUpdateError(error);
    if (!silent) shell.toast(friendlyError(error), true);
  } finally {
    setUpdateBusy(false);
    renderAssistantUpdateStatus();
  }
}

function checkAssistantUpdate({ silent = false } = {}) {
  return runUpdateCommand('check_for_assistant_update', {
    silent,
    success: (s) => (s && s.phase === 'available' ? `发现 Tessaly ${s.availableVersion}` : 'Tessaly已是最新版本'),
  });
}

function downloadAssistantUpdate() {
  return runUpdateCommand('download_assistant_update', { success: () => '更新已下载并通过签名验证' });
}

async function installAssistantUpdate() {
  const status = state.assistantUpdate;
  if (!shell.hasBridge || shell.isBusy() || !status || !status.canInstall) return;
  const accepted = await shell.confirm(
    `安装 Tessaly ${status.availableVersion || '新版本'}？`,
    '安装时助手会自动关闭并重新启动。Codex 应用、模型服务设置、密钥、主题和诊断数据都不会受影响。',
    '安装并重启',
  );
  if (!accepted || shell.isBusy()) return;
  cancelAssistantUpdateCheck();
  setUpdateBusy(true);
  renderAssistantUpdateStatus();
  try {
    // A successful installation restarts the program; an answer comes only if it could not.
    storeUpdate(await shell.invoke('install_assistant_update'));
  } catch (error) {
    renderAssistantUpdateError(error);
    shell.toast(friendlyError(error), true);
    setUpdateBusy(false);
    renderAssistantUpdateStatus();
  }
}

function lifecycleButtons() {
  return Object.values(LIFECYCLE_ACTIONS).map((action) => $(action.button));
}

function showLifecycleLoading() {
  setBadge($('lifecycleState'), '检查中', 'pending');
  $('assistantUninstallDetail').textContent = '正在检查系统卸载入口。';
  $('managedConfigDetail').textContent = '正在检查助手管理的设置。';
  $('assistantDataDetail').textContent = '正在检查本机状态、备份、主题和密钥。';
  $('officialAppManagementDetail').textContent = '正在检查 Codex 官方应用。';
  for (const button of lifecycleButtons()) button.disabled = true;
}

function showLifecycleFailure(error) {
  setBadge($('lifecycleState'), '检查失败', 'error');
  $('assistantUninstallDetail').textContent = friendlyError(error);
  $('managedConfigDetail').textContent = '未执行任何设置修改。';
  $('assistantDataDetail').textContent = '未执行任何数据删除。';
  $('officialAppManagementDetail').textContent = '未执行任何官方应用操作。';
  for (const button of lifecycleButtons()) button.disabled = true;
}

function renderLifecycleStatus() {
  const status = state.lifecycleStatus;
  if (!status) return;
  const busy = state.lifecycleRunning !== '';
  setBadge($('lifecycleState'), '相互独立', 'success');
  $('uninstallAssistantButton').disabled = busy || !status.assistantUninstallAvailable;
  // On Linux the hand-off opens the folder that holds the bundle in the file manager.
  const finder =
    shell.state.status?.platform === 'Linux'
      ? '助手会在文件管理器中打开助手应用包所在的文件夹；退出 Tessaly 后删除助手应用包文件夹即可卸载，不会删除 Codex 应用或设置。'
      : '助手会在 Finder 中定位应用；移到废纸篓不会删除 Codex 应用或设置。';
  $('assistantUninstallDetail').textContent =
    status.assistantUninstallMode === 'finder'
      ? finder
      : '此平台的助手是一个程序文件夹，没有系统卸载入口：先恢复原设置，退出助手后删除该文件夹即可卸载。';
  $('restoreManagedConfigButton').disabled = busy || !status.managedConfigPresent;
  $('managedConfigDetail').textContent = status.managedConfigPresent
    ? '检测到助手设置的模型服务；恢复时会保留你的其他设置。'
    : '没有助手管理的 Codex 设置，无需恢复。';
  $('deleteAssistantDataButton').disabled = busy || !status.assistantDataPresent || status.dataRemovalBlocked;
  let dataDetail = '可单独删除本机状态、备份、主题和保存的密钥。';
  if (!status.assistantDataPresent) dataDetail = '没有助手运行数据。';
  else if (status.dataRemovalBlocked) dataDetail = '当前仍被 Codex 设置使用，请先恢复原设置。';
  $('assistantDataDetail').textContent = dataDetail;
  const cli = shell.state.status?.appSource === 'codex-cli'; // the CLI has no app to show
  $('openOfficialAppManagementButton').disabled = busy || !status.officialAppInstalled || cli;
  let appDetail = '当前未检测到 Codex 应用；助手卸载不会改变此状态。';
  if (cli) {
    appDetail = `已检测到 Codex CLI（${shell.state.status.appDetail}）。未安装 Codex 桌面应用，因此没有可在系统应用管理中打开的应用；助手卸载不会改动 Codex CLI。`;
  } else if (status.officialAppInstalled) {
    appDetail = `${status.officialAppTrusted ? '已检测到可信官方应用' : '已检测到应用但可信状态异常'}；卸载由操作系统再次确认。`;
  }
  $('officialAppManagementDetail').textContent = appDetail;
}

async function refreshLifecycleStatus() {
  if (!shell.hasBridge || state.lifecycleRunning) return;
  state.lifecycleStatus = null;
  showLifecycleLoading();
  try {
    state.lifecycleStatus = await shell.invoke('get_lifecycle_status');
    renderLifecycleStatus();
  } catch (error) {
    state.lifecycleStatus = null;
    showLifecycleFailure(error);
  }
}

function setLifecycleRunning(id) {
  state.lifecycleRunning = id;
  shell.setBusy('lifecycle', id !== '');
}

// Without a desktop app the panels name the Codex CLI, or no app at all.
function renderAppTexts(status) {
  $('assistantUpdateScope').textContent = status.withoutApp
    ? '只更新 Tessaly，不会更新 Codex，也不会改动模型服务设置。'
    : '只更新 Tessaly，不会更新 Codex 应用，也不会改动模型服务设置。';
  $('officialAppManagementTitle').textContent = status.withoutApp ? 'Codex CLI' : 'Codex 官方应用';
  $('lifecycleIntro').textContent =
    `助手、${status.withoutApp ? 'Codex CLI' : 'Codex 应用'}、Codex 设置和助手数据相互独立，卸载助手时默认保留其余三项。`;
}

// A result belongs to the state it was shown in: the next status read that finds another state drops it.
function showLifecycleResult(text, error) {
  const line = $('lifecycleResult');
  line.textContent = text;
  line.classList.toggle('error', error);
  show(line, true);
  state.resultShownIn = null;
}

function dropEarlierResult(status) {
  const key = statusKey(status);
  if (state.resultShownIn === null) state.resultShownIn = key;
  else if (state.resultShownIn !== key) {
    show($('lifecycleResult'), false);
    state.resultShownIn = undefined;
  }
}

async function runLifecycleAction(id) {
  const action = LIFECYCLE_ACTIONS[id];
  if (!shell.hasBridge || !action || state.lifecycleRunning || shell.state.lockedView) return;
  const dialog = shell.state.status?.withoutApp && action.dialogWithoutApp ? action.dialogWithoutApp : action.dialog;
  if (dialog) {
    const [title, message, label, danger] = dialog;
    if (!(await shell.confirm(title, message, label, danger))) return;
  }
  const button = $(action.button);
  const icon = button.querySelector('.icon');
  setLifecycleRunning(id);
  renderLifecycleStatus();
  setIcon(icon, 'loader', true);
  show($('lifecycleResult'), false);
  try {
    const result = await shell.invoke('run_lifecycle_action', {
      request: { actionId: id, confirmation: action.token },
    });
    const summary = result && result.summary ? result.summary : '';
    showLifecycleResult(summary, false);
    shell.toast(summary);
    setLifecycleRunning('');
    shell.settingsChanged();
    await shell.refreshStatus();
    await refreshLifecycleStatus();
  } catch (error) {
    const text = friendlyError(error);
    showLifecycleResult(text, true);
    shell.toast(text, true);
    setLifecycleRunning('');
    await refreshLifecycleStatus();
  } finally {
    setLifecycleRunning('');
    setIcon(icon, action.icon, false);
    renderLifecycleStatus();
  }
}

// The two panels go into the help view's places for them; without those, they stand alone at the
// foot of its section.
function mount(place, markup) {
  let mounted = false;
  shell.use(`slot:diagnostics.${place}`, (container) => {
    if (mounted) return;
    mounted = true;
    const holder = document.createElement('div');
    container.append(holder);
    shell.render(holder, markup);
  });
  if (mounted) return;
  mounted = true;
  const holder = document.createElement('div');
  holder.className = 'updates-standalone';
  shell.panel('diagnostics').append(holder);
  shell.render(holder, markup);
}

// Entering the help view (its section becoming active) reads both panels again.
function watchHelpView() {
  const panel = shell.panel('diagnostics');
  let active = panel.classList.contains('active');
  new MutationObserver(() => {
    const now = panel.classList.contains('active');
    if (now && !active && shell.state.status) {
      if (state.assistantUpdate) refreshAssistantUpdateStatus(false);
      refreshLifecycleStatus();
    }
    active = now;
  }).observe(panel, { attributes: true, attributeFilter: ['class'] });
}

export function init(api) {
  shell = api;
  shell.linkStyle('./views/updates.css');
  mount('updates', UPDATE_MARKUP);
  mount('lifecycle', LIFECYCLE_MARKUP);
  $('checkAssistantUpdateButton').addEventListener('click', () => checkAssistantUpdate());
  $('downloadAssistantUpdateButton').addEventListener('click', downloadAssistantUpdate);
  $('installAssistantUpdateButton').addEventListener('click', installAssistantUpdate);
  for (const [id, action] of Object.entries(LIFECYCLE_ACTIONS))
    $(action.button).addEventListener('click', () => runLifecycleAction(id));
  shell.listen('assistant-update-status', (payload) => storeUpdate(payload || null));
  watchHelpView();
  if (shell.hasBridge) {
    refreshAssistantUpdateStatus(true);
    refreshLifecycleStatus();
  }
  return {
    status: (status) => {
      renderAppTexts(status);
      // The lifecycle texts name what there is on this platform and machine.
      renderLifecycleStatus();
      dropEarlierResult(status);
      confirmAssistantUpdateHealth();
    },
    locked: () => renderAssistantUpdateStatus(),
  };
}
