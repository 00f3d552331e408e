// The overview: readiness from the system status, the three checks, the current settings with
// disconnect and restore, and the guide for a first start.
import { $, show, setBadge, outside, setStatusPanel } from '../shell/dom.js';
import { friendlyError } from '../shell/errors.js';

const MARKUP = `
  <div class="guide hidden" id="overviewGuide">
    <h2>你想怎么接入模型？</h2>
    <p>Codex 需要一个 OpenAI 兼容的模型服务。两种方式任选，之后随时可以更换。</p>
    <div class="guide-options">
      <button type="button" class="guide-option" id="guidePlatformButton">
        <span class="icon" data-icon="cloud"></span>
        <strong>用 Palvera 平台</strong>
        <span>登录即接入，新用户最快的方式</span>
        <span class="badge neutral corner">推荐</span>
      </button>
      <button type="button" class="guide-option" id="guideCustomButton">
        <span class="icon" data-icon="link"></span>
        <strong>用我自己的模型服务</strong>
        <span>已有网关地址与访问密钥</span>
      </button>
    </div>
  </div>

  <div class="readiness loading" id="readinessPanel">
    <span class="readiness-icon" id="readinessIcon"><span class="icon spin" data-icon="loader"></span></span>
    <div class="readiness-text">
      <h2 id="readinessTitle">正在检查本机状态</h2>
      <p id="readinessText">正在检查 Codex、模型服务和 Codex 设置</p>
    </div>
    <button type="button" class="primary" id="overviewAction" disabled>请稍候</button>
    <span class="readiness-note hidden" id="overviewActionNote"></span>
  </div>

  <section class="panel">
    <div class="panel-head">
      <div>
        <h2>环境检查</h2>
        <p>检查结果仅针对当前登录用户。</p>
      </div>
      <span class="badge pending" id="overallStatusBadge">检查中</span>
    </div>
    <div class="check-row" id="appStatusCard">
      <span class="icon" data-icon="appWindow"></span>
      <div class="check-text"><strong id="appStatusTitle">正在检测 Codex</strong><span id="appStatusDetail">请稍候</span></div>
      <button type="button" class="secondary hidden" id="appInstallButton"><span class="icon" data-icon="download"></span>下载安装</button>
      <span class="badge pending" id="appStatusBadge">检查中</span>
    </div>
    <div class="install-guide hidden" id="appInstallGuide" tabindex="-1">
      <p>在终端运行下面的命令安装 Codex CLI。安装后回到这里，助手下次检查状态时就能找到它。</p>
      <code class="mono" id="appInstallCommand">npm install -g @openai/codex</code>
    </div>
    <div class="check-row" id="routerStatusCard">
      <span class="icon" data-icon="route"></span>
      <div class="check-text"><strong id="routerStatusTitle">正在检测模型服务</strong><span id="routerStatusDetail">请稍候</span></div>
      <span class="badge pending" id="routerStatusBadge">检查中</span>
    </div>
    <div class="check-row" id="configStatusCard">
      <span class="icon" data-icon="fileCheck"></span>
      <div class="check-text"><strong id="configStatusTitle">正在检测 Codex 设置</strong><span id="configStatusDetail">请稍候</span></div>
      <span class="badge pending" id="configStatusBadge">检查中</span>
    </div>
  </section>

  <section class="panel hidden" id="overviewCurrentConfig">
    <div class="panel-head">
      <div>
        <h2 id="currentConfigTitle">当前设置</h2>
        <p id="currentConfigScope">这些设置只对 Codex 应用生效。</p>
      </div>
      <div class="panel-actions">
        <button type="button" class="ghost hidden" id="disconnectRouterButton"><span class="icon" data-icon="unplug"></span>断开模型服务</button>
        <button type="button" class="ghost hidden" id="restoreConfigButton"><span class="icon" data-icon="rotateCcw"></span>恢复上次设置</button>
        <button type="button" class="secondary" id="editConfigButton">修改设置</button>
      </div>
    </div>
    <dl class="config-list">
      <div><dt>模型服务</dt><dd class="mono" id="currentGateway">未设置</dd></div>
      <div><dt>默认模型</dt><dd class="mono" id="currentModel">未设置</dd></div>
      <div><dt>访问密钥</dt><dd class="mono" id="currentKeyState">未设置</dd></div>
    </dl>
  </section>
`;

let shell;

// No desktop app (only the Codex CLI, or nothing where only the CLI installs): none to open or restart.
const CLI_ACTION = 'run_codex_cli';
function cliOnly() {
  return Boolean(shell.state.status?.withoutApp);
}

const READINESS = { panel: 'readinessPanel', icon: 'readinessIcon', title: 'readinessTitle', text: 'readinessText' };

function setReadiness(kind, title, detail, action) {
  setStatusPanel(READINESS, kind, title, detail);
  $('overviewAction').textContent = action;
}

// A check row: `ok`, its title and detail, and its badge (by default "正常", or "待处理" in `look`).
function setStatusCard(row, { ok, title, detail, look = 'warning', badge }) {
  const ids = `${row}Status`;
  $(`${ids}Title`).textContent = title;
  $(`${ids}Detail`).textContent = detail;
  $(`${ids}Detail`).title = detail;
  setBadge($(`${ids}Badge`), ...(badge ?? (ok ? ['正常', 'success'] : ['待处理', look])));
  $(`${ids}Card`).classList.toggle('ok', ok);
}

function recommendedAction(status) {
  if (status.recommendedAction && status.recommendedAction.id) return status.recommendedAction;
  return status.ready ? { id: 'open_chatgpt', label: '打开 Codex' } : { id: 'configure_router', label: '开始设置' };
}

// What the settings in config.toml are: a key of SETTINGS. The states behind the first three
// exclude one another; a provider of the user's own counts only while no settings of ours are there.
function settingsCase(status) {
  if (status.configUnloadable) return 'unloadable';
  if (status.configBroken) return 'broken';
  if (status.userProvider && !status.configPresent) return 'own';
  return status.userModel ? 'userModel' : 'plain';
}

// Where the settings are the program's own, or none yet, the readiness says how far the setup got.
function progressReadiness(status, action, stuck) {
  if (status.ready) {
    const next =
      action.id === CLI_ACTION ? ' 已连接，可以在终端运行 codex 开始使用。' : ' 已连接，可以打开 Codex 开始使用。';
    return ['ready', '一切就绪', [outside(status.configuredModel ?? ''), next]];
  }
  const needsRepair = status.appState === 'needs_repair';
  const blocked = status.overall === 'blocked' ? '模型服务当前不可用' : '还需要完成设置';
  const missing = [];
  if (needsRepair) missing.push('Codex 安装需要修复');
  else if (!status.appInstalled) missing.push(status.withoutApp ? 'Codex CLI' : 'Codex 应用');
  if (stuck) missing.push(stuck.todo);
  else {
    if (!status.configPresent) missing.push('Codex 设置');
    if (!status.routerReachable) missing.push('模型服务连接');
  }
  const title = needsRepair ? 'Codex 安装需要修复' : (stuck?.title ?? blocked);
  return ['attention', title, `待处理：${missing.length ? missing.join('、') : '重新检查状态'}`];
}

// Per settings case: `settled` (not a first start: no guide), the readiness [look, title, words],
// the settings row, and where the case has its own, the service row and the overall badge (null
// where the common one holds).
const BROKEN = { title: 'Codex 设置已失效', todo: '修复失效的 Codex 设置' };
const SETTINGS = {
  // A file Codex will not load: the sentence says where and what to edit.
  unloadable: {
    settled: true,
    readiness: (s) => ['attention', 'Codex 无法加载 config.toml', [outside(s.configDetail)]],
    config: (s) => ({ ok: false, title: 'Codex 无法加载设置', detail: s.configDetail, look: 'error' }),
  },
  broken: {
    settled: true,
    readiness: (s, action) => progressReadiness(s, action, BROKEN),
    config: (s) => ({ ok: false, title: '设置已失效', detail: s.configPath, look: 'error' }),
    router: (s) =>
      s.routerReachable
        ? null
        : {
            ok: false,
            title: '模型服务设置已失效',
            detail: 'Codex 设置仍指向助手的模型服务，但助手保存的服务设置已不存在或与它不一致',
            look: 'error',
          },
  },
  own: {
    settled: true,
    readiness: (s) => [
      'attention',
      'Codex 正在使用你自己的模型服务',
      [
        'Codex 现在使用 config.toml 中你自己的模型服务 ',
        outside(s.userProvider),
        '。开始设置后，Codex 会改用助手设置的模型服务，你的 ',
        outside(s.userProvider),
        ' 设置保留在文件中，断开后恢复使用。',
      ],
    ],
    config: (s) => ({ ok: true, title: `使用你自己的设置（${s.userProvider}）`, detail: s.configPath }),
    // Not this program's service, so not checked here: nothing to do, nothing claimed.
    router: (s) =>
      s.configuredGateway
        ? null
        : { ok: true, title: '使用你自己的模型服务', detail: s.userProvider, badge: ['你的服务', 'neutral'] },
    overall: (s) => (s.appInstalled ? ['使用自己的服务', 'neutral'] : null),
  },
  // A model changed by hand over the saved service is the one Codex uses.
  userModel: {
    readiness: progressReadiness,
    config: (s) => ({ ok: true, title: `设置有效（你选的模型 ${s.userModel}）`, detail: s.configPath }),
  },
  // Without settings the backend still names the file Codex would read; the row says what is missing.
  plain: {
    readiness: progressReadiness,
    config: (s) =>
      s.configPresent
        ? { ok: true, title: '设置有效', detail: s.configPath }
        : { ok: false, title: '设置未完成', detail: '还没有设置模型服务' },
  },
};

function serviceRow(status) {
  if (status.routerNotInUse) {
    const detail = '服务可以连接，但 Codex 设置中已没有它；重新设置或恢复上次设置后生效';
    return { ok: false, title: '已保存的模型服务未生效', detail };
  }
  const title = status.routerReachable ? '模型服务正常' : status.configuredGateway ? '模型服务不可用' : '尚未设置';
  return { ok: status.routerReachable, title, detail: status.routerDetail };
}

function appRow(status) {
  const needsRepair = status.appState === 'needs_repair';
  const title = status.appInstalled ? 'Codex 已安装' : needsRepair ? 'Codex 安装异常' : '未检测到 Codex';
  return { ok: status.appInstalled, title, detail: status.appDetail, look: needsRepair ? 'error' : 'warning' };
}

function renderSystemStatus(status) {
  const settings = SETTINGS[settingsCase(status)];
  // Only a start without settings of any kind shows the guide in place of the readiness.
  const firstStart = !settings.settled && !status.configPresent;
  show($('overviewGuide'), firstStart);
  show($('readinessPanel'), !firstStart);

  const action = recommendedAction(status);
  const [look, title, words] = settings.readiness(status, action);
  setReadiness(look, title, words, action.label ?? '');
  // What a CLI user does next happens in a terminal: a plain text names it, no button.
  const inTerminal = action.id === CLI_ACTION;
  show($('overviewAction'), !inTerminal);
  $('overviewAction').disabled = inTerminal;
  show($('overviewActionNote'), inTerminal);
  $('overviewActionNote').textContent = inTerminal ? (action.label ?? '') : '';

  const overall = status.ready ? ['全部正常', 'success'] : (settings.overall?.(status) ?? ['需要处理', 'warning']);
  setBadge($('overallStatusBadge'), ...overall);
  setStatusCard('app', appRow(status));
  show($('appInstallButton'), status.platform === 'Windows');
  // Where nothing installs Codex for the user, the row says how: the detail names where the
  // command was looked for, the guide the official install command.
  const notFound = !status.appInstalled && status.appState !== 'needs_repair';
  show($('appInstallGuide'), notFound && status.platform !== 'Windows');
  setStatusCard('router', settings.router?.(status) ?? serviceRow(status));
  setStatusCard('config', settings.config(status));
  renderCurrentSettings(status);
}

function renderCurrentSettings(status) {
  const present = status.configPresent;
  // The restore stays offered while a backup exists, settings or not.
  show($('overviewCurrentConfig'), present || Boolean(status.backupAvailable));
  // Saved settings that Codex does not read (after a disconnect, say) are not called current.
  $('currentConfigTitle').textContent = present ? '当前设置' : '已保存的设置（未生效）';
  $('currentConfigScope').textContent = cliOnly()
    ? '这些设置对 Codex CLI 生效：下次在终端运行 codex 时读取。'
    : '这些设置只对 Codex 应用生效。';
  show($('currentConfigScope'), present);
  $('currentGateway').textContent = status.configuredGateway || '未设置';
  $('currentModel').textContent = status.configuredModel || '未设置';
  // A model changed by hand in config.toml is the one Codex uses; the saved one is named beside it.
  $('currentModel').title = status.userModel
    ? `你在 config.toml 中选的模型；助手保存的是 ${status.savedModel ?? ''}`
    : '';
  $('currentKeyState').textContent = status.keyConfigured ? '已保存（仅本用户可读）' : present ? '无需密钥' : '未设置';
  show($('restoreConfigButton'), Boolean(status.backupAvailable));
  show($('disconnectRouterButton'), Boolean(present));
}

function renderStatusFailure(error) {
  const text = friendlyError(error);
  // A guide shown before any status gives way to the failure.
  if (!shell.state.status) {
    show($('overviewGuide'), false);
    show($('readinessPanel'), true);
  }
  setReadiness('attention', '状态检查失败', text, '重新检查');
  $('overviewAction').disabled = false;
  show($('overviewAction'), true);
  show($('overviewActionNote'), false);
  for (const row of ['app', 'router', 'config']) {
    const ids = `${row}Status`;
    $(`${ids}Title`).textContent = '检查失败';
    $(`${ids}Detail`).textContent = text;
    setBadge($(`${ids}Badge`), '待处理', 'warning');
  }
  show($('appInstallButton'), false);
  show($('appInstallGuide'), false);
  setBadge($('overallStatusBadge'), '检查失败', 'error');
}

async function runRecommendedAction() {
  const { status, statusReadFailed } = shell.state;
  if (statusReadFailed || !status) {
    if (shell.hasBridge) await shell.refreshStatus();
    return;
  }
  const id = recommendedAction(status).id;
  if (id === CLI_ACTION) return;
  if (id === 'open_chatgpt') await openCodex();
  else if (
    id === 'open_install_guide' &&
    !status.appInstalled &&
    status.appState !== 'needs_repair' &&
    status.platform !== 'Windows'
  )
    showInstallGuide();
  else if (id === 'open_install_guide' || id === 'open_diagnostics') shell.navigate('diagnostics');
  else shell.navigate('setup');
}

function showInstallGuide() {
  const guide = $('appInstallGuide');
  guide.scrollIntoView({ block: 'center' });
  guide.focus({ preventScroll: true });
}

async function openCodex() {
  if (!shell.hasBridge) return;
  const button = $('overviewAction');
  button.disabled = true;
  try {
    await shell.invoke('launch_chatgpt');
    shell.toast('正在打开 Codex');
  } catch (error) {
    shell.toast(friendlyError(error), true);
  } finally {
    button.disabled = false;
  }
}

// Runs `change` (which answers the command's reply, or throws), then restarts Codex when the
// change says so, and reads the status again. With the CLI alone nothing is restarted: the toast
// says `cliText`, as the dialog did. The reply may name texts of its own (`restartedText`, `cliText`).
async function changeSettings(button, change, restartedText, cliText) {
  button.disabled = true;
  try {
    let answer;
    try {
      answer = await change();
    } catch (error) {
      shell.toast(friendlyError(error), true);
      return;
    }
    if (cliOnly()) {
      shell.toast(answer.restart ? (answer.cliText ?? cliText) : (answer.message ?? ''));
    } else if (answer.restart) {
      try {
        await shell.invoke('restart_chatgpt');
        shell.toast(answer.restartedText ?? restartedText);
      } catch (error) {
        shell.toast(`${answer.message ?? ''}；${friendlyError(error)}`, true);
      }
    } else {
      shell.toast(answer.message ?? '');
    }
    shell.settingsChanged();
    await shell.refreshStatus();
  } finally {
    button.disabled = false;
  }
}

async function restoreConfig() {
  const { status } = shell.state;
  if (!shell.hasBridge || !status || !status.backupAvailable) return;
  const accepted = cliOnly()
    ? await shell.confirm(
        '恢复上次的设置？',
        '助手会先备份当前设置，再恢复最近一次备份。Codex CLI 在下次运行时读取恢复后的设置。',
        '恢复',
      )
    : await shell.confirm(
        '恢复上次的设置？',
        '助手会先备份当前设置，再恢复最近一次备份并重启 Codex。请先保存尚未发送的内容。',
        '恢复并重启',
      );
  if (!accepted) return;
  await changeSettings(
    $('restoreConfigButton'),
    async () => {
      const answer = await shell.invoke('restore_codex_config');
      // The answer says what was restored: an older backup where the newest was damaged, say.
      const said = typeof answer?.message === 'string' && answer.message ? answer.message : undefined;
      return { restart: true, message: said, restartedText: said, cliText: said };
    },
    '已恢复上次的设置，Codex 已重新打开',
    '已恢复最近一次的完整设置；Codex CLI 在下次运行时生效',
  );
}

async function disconnectRouter() {
  const { status } = shell.state;
  if (!shell.hasBridge || !status || !status.configPresent || shell.isBusy()) return;
  const accepted = cliOnly()
    ? await shell.confirm(
        '断开模型服务？',
        '将从 Codex 设置中移除助手添加的模型服务，恢复官方默认；Codex CLI 在下次运行时生效。已保存的服务地址、密钥和设置备份都会保留，可随时重新设置或恢复。',
        '断开',
      )
    : await shell.confirm(
        '断开模型服务？',
        '将从 Codex 设置中移除助手添加的模型服务并重启 Codex 应用，恢复官方默认。已保存的服务地址、密钥和设置备份都会保留，可随时重新设置或恢复。',
        '断开并重启',
      );
  if (!accepted) return;
  await changeSettings(
    $('disconnectRouterButton'),
    async () => {
      const answer = await shell.invoke('disconnect_router');
      const reply = { restart: Boolean(answer && answer.changed === true), message: answer?.message };
      // Codex goes back to the user's own provider, not to the official default.
      const own = typeof answer?.provider === 'string' ? answer.provider : '';
      if (own) {
        reply.restartedText = `已断开模型服务，Codex 已恢复使用你自己的模型服务 ${own} 并重新打开`;
        reply.cliText = `已从 Codex 设置中移除模型服务，Codex 恢复使用你自己的模型服务 ${own}；Codex CLI 在下次运行时生效`;
      }
      return reply;
    },
    '已断开模型服务，Codex 已恢复官方设置并重新打开',
    '已从 Codex 设置中移除模型服务，恢复官方默认；Codex CLI 在下次运行时生效',
  );
}

export function init(api) {
  shell = api;
  shell.render(shell.panel('overview'), MARKUP);
  $('guidePlatformButton').addEventListener('click', () => shell.navigate('setup'));
  $('guideCustomButton').addEventListener('click', () => shell.navigate('setup', { focus: 'service' }));
  $('overviewAction').addEventListener('click', runRecommendedAction);
  $('editConfigButton').addEventListener('click', () => shell.navigate('setup'));
  $('restoreConfigButton').addEventListener('click', restoreConfig);
  $('disconnectRouterButton').addEventListener('click', disconnectRouter);
  // Before any setup the page opens marked as a first start (index.html): the first frame shows the
  // guide, which the first status read confirms or replaces.
  const root = document.documentElement;
  if ('firstStart' in root.dataset) {
    show($('overviewGuide'), true);
    show($('readinessPanel'), false);
    delete root.dataset.firstStart;
  }
  if (!shell.hasBridge) {
    $('overviewAction').disabled = true;
    setReadiness('attention', '请从桌面程序打开', '当前页面只显示界面预览，无法读取系统状态。', '不可用');
  }
  return {
    status: renderSystemStatus,
    statusFailed: renderStatusFailure,
    statusReading: () =>
      setReadiness('loading', '正在检查本机状态', '正在检查 Codex、Codex 设置和模型服务。', '请稍候'),
  };
}
