// The help and diagnostics view: the planned repair, a short status list, the copyable report and
// the bundle export, the deep diagnosis, and places where other views mount their sections.
//
// Places offered to other views (plain, empty containers, in page order):
//   'slot:diagnostics.commission'  the commission records (platform view)
//   'slot:diagnostics.updates'     the self-update panel (updates view)
//   'slot:diagnostics.lifecycle'   the lifecycle panel (updates view)
// Offered functions: 'copyDiagnostics' (the setup result's "复制诊断" runs it).
// Read from other views: 'setup.lastResult' (a function answering the last setup result, for the
// report and the export). The repair plan is asked for with the code of the page's last failure,
// `shell.state.lastErrorEnvelope`.
import { $, show, setIcon, setBadge, outside, setWords } from '../shell/dom.js';
import { errorCode, friendlyError } from '../shell/errors.js';
import { flattenStatus, statusKey } from '../shell/status.js';
import { formatArchitecture, formatTimestamp, isolate, redactDiagnosticText, safeGateway } from '../shell/format.js';

const MARKUP = `
  <section class="panel diagnostics-intro">
    <div class="panel-head">
      <div>
        <h2>诊断信息</h2>
        <p>用于自己排查问题，或发给技术支持（已隐去隐私信息）。</p>
      </div>
      <button type="button" class="secondary" id="runDiagnosticsButton"><span class="icon" data-icon="activity"></span>重新检查</button>
    </div>
  </section>

  <section class="panel repair-panel" id="repairPanel">
    <div class="panel-head">
      <div class="repair-text">
        <div class="repair-title-line">
          <h2 id="repairTitle">正在生成修复方案</h2>
          <code class="repair-code hidden" id="repairErrorCode"></code>
        </div>
        <p id="repairDetail">助手会根据当前系统状态选择一个安全的处理动作。</p>
        <p class="repair-result hidden" id="repairResult" role="status" aria-live="polite"></p>
      </div>
      <div class="panel-actions">
        <span class="badge pending" id="repairState">检查中</span>
        <button type="button" class="primary hidden" id="repairActionButton"><span class="icon" data-icon="refresh"></span><span id="repairActionLabel">执行修复</span></button>
      </div>
    </div>
  </section>

  <section class="panel">
    <dl class="config-list diagnostics-list">
      <div><dt>操作系统</dt><dd id="diagPlatform">检查中</dd></div>
      <div><dt id="diagAppLabel">Codex 应用</dt><dd id="diagApp">检查中</dd></div>
      <div><dt>Codex 设置</dt><dd id="diagConfig">检查中</dd></div>
      <div><dt>模型服务</dt><dd id="diagRouter">检查中</dd></div>
      <div><dt>配置文件路径</dt><dd class="mono" id="diagConfigPath">检查中</dd></div>
      <div><dt>外观模式</dt><dd>浅色（当前版本）</dd></div>
    </dl>
    <div class="diagnostics-actions">
      <button type="button" class="secondary" id="diagnosticCopyButton"><span class="icon" data-icon="copy"></span>复制诊断信息</button>
      <button type="button" class="secondary" id="diagnosticExportButton"><span class="icon" data-icon="download"></span>导出诊断包</button>
    </div>
  </section>

  <section class="panel">
    <div class="panel-head">
      <div>
        <h2>深度诊断</h2>
        <p id="deepDiagnosisLead">按 Codex 的真实调用路径逐段检测：配置一致性、服务连通、平台密钥的计费预检、真实请求测试（会向模型服务发送一次极小的推理请求，按该服务的计费方式计入少量用量）。</p>
      </div>
      <button type="button" class="secondary" id="deepDiagnosisButton"><span class="icon" data-icon="activity"></span>开始深度诊断</button>
    </div>
    <p class="deep-summary" id="deepDiagnosisSummary">客户端诊断正常但 Codex 用不了时，用这里定位问题。</p>
    <dl class="deep-list hidden" id="deepDiagnosisList"></dl>
    <p class="deep-stale hidden" id="deepDiagnosisStale" role="status"></p>
  </section>

  <div class="diagnostics-slot" id="diagnosticsCommissionSlot"></div>

  <section class="panel group-panel">
    <img src="./assets/group-qr.png" alt="AI 助手交流群二维码" width="112" height="112">
    <div>
      <h2>AI 助手交流群</h2>
      <p>扫码加入交流群：反馈问题、获取使用技巧与新版本通知。加群时注明你的平台和版本（见页面底部版本号），定位问题更快。</p>
    </div>
  </section>

  <div class="diagnostics-slot" id="diagnosticsUpdatesSlot"></div>
  <div class="diagnostics-slot" id="diagnosticsLifecycleSlot"></div>
`;

const DEEP_DIAG_STATUS_LABEL = { pass: '通过', warn: '警告', fail: '失败', skipped: '跳过' };
const PLAN_BADGE = {
  action_available: ['可自动修复', 'warning'],
  manual_required: ['需人工处理', 'warning'],
  not_needed: ['无需修复', 'success'],
};
const PLAN_STYLES = ['action-available', 'manual-required', 'not-needed'];

let shell;
const state = {
  repairPlan: null,
  repairRequestId: 0,
  repairing: false,
  deepDiagnosedAt: null, // when the report shown was made; null without one, or once marked stale
  resultShownIn: undefined, // the status key of the repair result shown
};
// Names of values other views have offered (read again at each use, so the latest counts).
const offered = new Set();

function peek(name) {
  let value = null;
  if (offered.has(name))
    shell.use(name, (current) => {
      value = current;
    });
  return value;
}

function lastResult() {
  const read = peek('setup.lastResult');
  return typeof read === 'function' ? read() : null;
}

function lastErrorCode() {
  const envelope = shell.state.lastErrorEnvelope;
  return envelope && typeof envelope.code === 'string' ? envelope.code : '';
}

function programVersion() {
  return $('versionLabel').textContent.replace(/^Tessaly\s+/, '');
}

// Repair card ---------------------------------------------------------------------------------

function setPlanStyle(style) {
  const panel = $('repairPanel');
  panel.classList.remove(...PLAN_STYLES);
  if (style) panel.classList.add(style);
}

function showRepairLoading() {
  setPlanStyle('');
  setBadge($('repairState'), '检查中', 'pending');
  $('repairTitle').textContent = '正在生成修复方案';
  $('repairDetail').textContent = '助手会根据当前系统状态选择一个安全的处理动作。';
  show($('repairErrorCode'), false);
  show($('repairActionButton'), false);
}

function showRepairFailure(error) {
  setPlanStyle('manual-required');
  setBadge($('repairState'), '检查失败', 'error');
  $('repairTitle').textContent = '暂时无法生成修复方案';
  $('repairDetail').textContent = friendlyError(error);
  show($('repairErrorCode'), false);
  show($('repairActionButton'), false);
}

function showRepairPlan(plan) {
  setPlanStyle(String(plan.state ?? '').replaceAll('_', '-'));
  const [label, look] = PLAN_BADGE[plan.state] || ['已检查', 'neutral'];
  setBadge($('repairState'), label, look);
  $('repairTitle').textContent = plan.title || '修复方案';
  $('repairDetail').textContent = plan.detail || '暂无可执行动作。';
  // A failure's code goes only with the action for it.
  $('repairErrorCode').textContent = plan.errorCode || '';
  show($('repairErrorCode'), Boolean(plan.errorCode && plan.action));
  const button = $('repairActionButton');
  show(button, Boolean(plan.action));
  button.disabled = state.repairing;
  if (plan.action) $('repairActionLabel').textContent = plan.action.label ?? '';
}

async function refreshRepairPlan() {
  if (!shell.hasBridge || !shell.state.status) return;
  const requestId = ++state.repairRequestId;
  const errorCode = lastErrorCode();
  showRepairLoading();
  try {
    const plan = await shell.invoke('get_repair_plan', { request: { errorCode } });
    if (requestId !== state.repairRequestId) return;
    state.repairPlan = plan;
    // The list beside the plan shows the read the plan was made from: one state, not two.
    if (plan && plan.status) renderStatusList(flattenStatus(plan.status));
    showRepairPlan(plan);
  } catch (error) {
    if (requestId !== state.repairRequestId) return;
    state.repairPlan = null;
    showRepairFailure(error);
  }
}

// A result belongs to the state it was shown in: a status read that finds another state, or the
// user's 重新检查, drops it.
function showRepairResult(text, error) {
  const line = $('repairResult');
  line.textContent = text;
  line.classList.toggle('error', error);
  show(line, true);
  state.resultShownIn = statusKey(shell.state.status);
}

function dropRepairResult(status) {
  if (state.resultShownIn === undefined || (status && statusKey(status) === state.resultShownIn)) return;
  show($('repairResult'), false);
  state.resultShownIn = undefined;
}

async function runRecommendedRepair() {
  const plan = state.repairPlan;
  const action = plan && plan.action;
  if (!shell.hasBridge || !action || state.repairing) return;
  if (action.requiresConfirmation === true) {
    const label = action.label ?? '';
    if (!(await shell.confirm(`${label}？`, action.description ?? '', label, false))) return;
  }
  const button = $('repairActionButton');
  const icon = button.querySelector('.icon');
  state.repairing = true;
  shell.setBusy('repair', true);
  button.disabled = true;
  setIcon(icon, 'loader', true);
  const line = $('repairResult');
  line.textContent = '';
  show(line, false);
  try {
    const result = await shell.invoke('run_repair', {
      request: { actionId: action.id, errorCode: plan.errorCode || '' },
    });
    shell.settingsChanged();
    // Still repairing until the new status is in: the busy rule holds through the read.
    await shell.refreshStatus({ during: 'repair' });
    const changed = Boolean(result && result.changed);
    const summary = result && result.summary ? result.summary : '';
    showRepairResult(`${changed ? '修复完成，状态已更新：' : '检查完成，系统状态未变化：'}${summary}`, false);
    shell.toast(changed ? '修复已完成' : '检查已完成');
  } catch (error) {
    const text = friendlyError(error);
    if (errorCode(error) === 'REPAIR_PLAN_STALE') {
      // No failure: the state moved on; the next read brings the plan that fits it.
      shell.toast(text);
      state.repairPlan = null;
      await shell.refreshStatus({ during: 'repair' });
    } else {
      showRepairResult(text, true);
      shell.toast(text, true);
      await refreshRepairPlan();
    }
  } finally {
    state.repairing = false;
    shell.setBusy('repair', false);
    setIcon(icon, 'refresh', false);
    if (state.repairPlan) showRepairPlan(state.repairPlan);
  }
}

// Status list ---------------------------------------------------------------------------------

// Codex's refusal begins with the words the row's own label says.
function withoutRefusalPrefix(detail) {
  return String(detail ?? '').replace(/^Codex 无法加载 config\.toml：/, '');
}

// The model service's row. "异常" only for a saved service that does not answer: without one the
// row says nothing is set up, or names the user's own provider that Codex uses. The service's own
// detail would call a saved service that Codex no longer reads verified.
function routerWords(status) {
  if (status.routerNotInUse && status.configBroken)
    return '未生效 · 服务可以连接，但 Codex 设置中助手的条目已被改动，不再指向它；修复 Codex 设置后生效';
  if (status.routerNotInUse) return '未生效 · 服务可以连接，但 Codex 设置中已没有它；重新设置或恢复上次设置后生效';
  if (!status.configuredGateway) {
    return status.userProvider
      ? ['使用你自己的模型服务 · ', outside(status.userProvider)]
      : '未设置 · 尚未设置模型服务';
  }
  return [`${status.routerReachable ? '正常' : '异常'} · `, outside(status.routerDetail ?? '')];
}

function renderStatusList(status) {
  $('diagPlatform').textContent = `${status.platform ?? ''} · ${formatArchitecture(status.architecture)}`;
  // Without a desktop app the official Codex is the CLI, and the row names it.
  $('diagAppLabel').textContent = status.withoutApp ? 'Codex CLI' : 'Codex 应用';
  const app = status.appInstalled ? '正常' : status.appState === 'needs_repair' ? '需要修复' : '未安装';
  $('diagApp').textContent = `${app} · ${status.appDetail ?? ''}`;
  setWords(
    $('diagConfig'),
    status.configPresent
      ? ['有效 · ', outside(status.configuredModel ?? '')]
      : status.configUnloadable
        ? ['Codex 无法加载 · ', outside(withoutRefusalPrefix(status.configDetail))]
        : status.configBroken
          ? '失效 · 需要修复'
          : status.userProvider
            ? ['使用你自己的模型服务 · ', outside(status.userProvider)]
            : '未设置',
  );
  setWords($('diagRouter'), routerWords(status));
  $('diagConfigPath').textContent = status.configPath ?? '';
}

// Report --------------------------------------------------------------------------------------

function failedStage(result) {
  const stages = result && Array.isArray(result.stages) ? result.stages : [];
  return (
    stages.find((s) => s && s.stage === 'rollback' && s.status === 'failed') ||
    stages.find((s) => s && s.status === 'failed') ||
    null
  );
}

function diagnosticReport(status, result, version) {
  const config = status.config || {};
  const router = status.router || {};
  const gateway = safeGateway(status.configuredGateway);
  const model = redactDiagnosticText(status.configuredModel);
  const lines = [
    `Tessaly: ${version}`,
    `Status schema: ${status.schemaVersion}`,
    `Platform: ${status.platform} ${formatArchitecture(status.architecture)}`,
    `Overall: ${status.overall}`,
    `Codex app: state=${status.appState} trusted=${status.appTrusted ? 'true' : 'false'} source=${status.appSource} (${redactDiagnosticText(status.appDetail)})`,
    `Codex config: ${config.state}`,
    `Config source: ${config.effectiveSource}`,
    `Router: ${router.state} (${redactDiagnosticText(status.routerDetail)})`,
    `Gateway: ${gateway || 'not configured'}`,
    `Model: ${model || 'not configured'}`,
    `Last verified: ${router.lastVerifiedAt || 'not verified'}`,
    `Config path: ${redactDiagnosticText(status.configPath)}`,
    `Config backup: ${status.backupAvailable ? 'available' : 'missing'}`,
    `Last transaction: ${config.lastTransactionId || 'none'}`,
    `Recommended action: ${(status.recommendedAction || {}).id}`,
    'Appearance: light',
  ];
  const stage = failedStage(result);
  if (stage) {
    lines.push(`Last failed stage: ${stage.stage}`);
    const failure = stage.message || (result && result.summary) || '';
    lines.push(`Last failure: ${failure ? redactDiagnosticText(failure) : 'unknown'}`);
  }
  return lines.join('\n');
}

async function copyDiagnostics() {
  const status = shell.state.status;
  if (!status) {
    shell.toast('请先运行诊断', true);
    return;
  }
  const text = diagnosticReport(status, lastResult(), programVersion());
  try {
    await navigator.clipboard.writeText(text);
    shell.toast('诊断信息已复制');
  } catch {
    shell.toast('复制失败', true);
  }
}

// Bundle export -------------------------------------------------------------------------------

// The folder a file was written to: the download folder the system names (~/下载 on a Chinese
// desktop), not a fixed name.
function folderOf(filePath) {
  const text = String(filePath);
  const at = text.lastIndexOf('/');
  return at > 0 ? text.slice(0, at) : at === 0 ? '/' : text;
}

async function exportDiagnosticBundle() {
  if (!shell.hasBridge) {
    shell.toast('当前环境无法导出诊断包', true);
    return;
  }
  const result = lastResult();
  const error = (result && result.error) || {};
  const button = $('diagnosticExportButton');
  const icon = button.querySelector('.icon');
  button.disabled = true;
  setIcon(icon, 'loader', true);
  try {
    const bundle = await shell.invoke('export_diagnostics', {
      request: {
        supportId: error.supportId ?? '',
        errorCode: error.code ?? '',
        errorStage: error.stage ?? '',
        suggestedAction: error.suggestedAction ?? '',
      },
    });
    if (!bundle || !bundle.savedPath) throw new Error('诊断包未写入下载目录');
    shell.toast(`诊断包已保存到 ${isolate(folderOf(bundle.savedPath))} · ${bundle.supportId ?? ''}`);
  } catch (failure) {
    shell.toast(friendlyError(failure), true);
  } finally {
    button.disabled = false;
    setIcon(icon, 'download', false);
  }
}

// Deep diagnosis ------------------------------------------------------------------------------

// A report shown stays a report of its time: a later status read or a settings change marks it as
// possibly out of date, with that time.
function markDeepDiagnosisStale() {
  if (!state.deepDiagnosedAt) return;
  const at = formatTimestamp(state.deepDiagnosedAt.toISOString());
  state.deepDiagnosedAt = null;
  $('deepDiagnosisStale').textContent =
    `以上是 ${at} 的诊断结果；之后状态已重新读取或设置已更改，结果可能已过期，请重新诊断。`;
  show($('deepDiagnosisStale'), true);
  $('deepDiagnosisList').classList.add('stale');
  $('deepDiagnosisSummary').classList.add('stale');
}

function clearDeepDiagnosisStale() {
  show($('deepDiagnosisStale'), false);
  $('deepDiagnosisList').classList.remove('stale');
  $('deepDiagnosisSummary').classList.remove('stale');
}

function renderDeepDiagnosis(report) {
  const list = $('deepDiagnosisList');
  list.replaceChildren();
  const items = Array.isArray(report.items) ? report.items : [];
  for (const item of items) {
    const row = document.createElement('div');
    row.className = `deep-item ${item.status ?? ''}`;
    const term = document.createElement('dt');
    term.textContent = `${item.name ?? ''}（${DEEP_DIAG_STATUS_LABEL[item.status] ?? item.status ?? ''}）`;
    const definition = document.createElement('dd');
    definition.textContent = item.detail ?? '';
    row.append(term, definition);
    list.append(row);
  }
  show(list, items.length > 0);
}

async function runDeepDiagnosis() {
  if (!shell.hasBridge) {
    shell.toast('当前环境无法运行深度诊断', true);
    return;
  }
  const button = $('deepDiagnosisButton');
  const summary = $('deepDiagnosisSummary');
  button.disabled = true;
  summary.textContent = '正在按 Codex 真实调用路径逐段检测，请稍候（最长约 90 秒）…';
  try {
    const report = await shell.invoke('run_deep_diagnosis');
    clearDeepDiagnosisStale();
    state.deepDiagnosedAt = new Date();
    summary.textContent = report.summary ?? '';
    renderDeepDiagnosis(report);
    if (report.ok) shell.toast('深度诊断通过');
    else shell.toast('深度诊断发现问题', true);
  } catch (error) {
    const text = friendlyError(error);
    summary.textContent = text;
    shell.toast(text, true);
  } finally {
    button.disabled = false;
  }
}

// ---------------------------------------------------------------------------------------------

export function init(theShell) {
  shell = theShell;
  shell.render(shell.panel('diagnostics'), MARKUP);
  shell.linkStyle('./views/diagnostics.css');

  shell.use('setup.lastResult', () => offered.add('setup.lastResult'));

  $('runDiagnosticsButton').addEventListener('click', () => {
    dropRepairResult(null);
    shell.refreshStatus();
  });
  $('repairActionButton').addEventListener('click', runRecommendedRepair);
  $('diagnosticCopyButton').addEventListener('click', copyDiagnostics);
  $('diagnosticExportButton').addEventListener('click', exportDiagnosticBundle);
  $('deepDiagnosisButton').addEventListener('click', runDeepDiagnosis);

  shell.provide('slot:diagnostics.commission', $('diagnosticsCommissionSlot'));
  shell.provide('slot:diagnostics.updates', $('diagnosticsUpdatesSlot'));
  shell.provide('slot:diagnostics.lifecycle', $('diagnosticsLifecycleSlot'));
  shell.provide('copyDiagnostics', copyDiagnostics);

  return {
    shown() {
      if (shell.state.status) refreshRepairPlan();
    },
    status(status) {
      dropRepairResult(status);
      renderStatusList(status);
      markDeepDiagnosisStale();
      refreshRepairPlan();
    },
    settingsChanged: markDeepDiagnosisStale,
    statusFailed(error) {
      state.repairPlan = null;
      showRepairFailure(error);
    },
  };
}
