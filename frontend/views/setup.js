// The setup view: the connection test and the model list, the guided steps, the run with its
// progress and log, and the result panel.
import { $, show, setIcon, setBadge, outside, setWords } from '../shell/dom.js';
import { errorCode, errorEnvelope, friendlyError, technicalDetail } from '../shell/errors.js';
import { formatTimestamp, isolate, safeGateway, sameServiceAddress } from '../shell/format.js';

const MARKUP = `
  <ol class="stepper" id="setupStepper" aria-label="设置步骤">
    <li class="step active" data-step="service" tabindex="0" title="点击查看此步骤" aria-current="step"><span class="step-number">1</span><span>连接服务</span></li>
    <li class="step-line" aria-hidden="true"></li>
    <li class="step" data-step="verify" tabindex="0" title="点击查看此步骤"><span class="step-number">2</span><span>验证完成</span></li>
  </ol>

  <div class="banner warning hidden" id="setupAppNotice"><span class="icon" data-icon="alert"></span><span id="setupAppNoticeText"></span></div>
  <div class="banner warning hidden" id="setupConfigNotice"><span class="icon" data-icon="alert"></span><span id="setupConfigNoticeText"></span></div>

  <div id="setupFormPanel">
    <section class="panel platform-card" id="setupPlatformCard" data-step-pane="service"></section>
    <div class="divider" data-step-pane="service"><span>或使用自己的模型服务</span></div>

    <form class="panel" id="routerForm" data-step-pane="service" novalidate>
      <div class="form-section">
        <span class="kicker">模型服务</span>
        <h2>连接你的模型服务</h2>
        <p>填写服务提供方给你的接口地址，助手会自动补全所需路径。</p>
        <label class="field"><span class="field-label">服务地址</span>
          <span class="input-shell"><span class="icon" data-icon="link"></span>
            <input id="gatewayInput" type="url" inputmode="url" autocomplete="url" spellcheck="false" placeholder="https://api.example.com/v1">
          </span>
        </label>
        <label class="field"><span class="field-label">访问密钥</span>
          <span class="input-shell"><span class="icon" data-icon="key"></span>
            <input id="keyInput" type="password" autocomplete="off" spellcheck="false" placeholder="输入访问密钥">
            <button type="button" class="icon-button" id="toggleKeyButton" title="显示访问密钥" aria-label="显示访问密钥"><span class="icon" data-icon="eye"></span></button>
          </span>
        </label>
        <div class="form-actions">
          <button type="button" class="secondary" id="testRouterButton"><span class="icon" data-icon="plug"></span><span>测试连接</span></button>
        </div>
        <div class="connection-result hidden" id="connectionResult"><span class="icon" id="connectionResultIcon"></span><span class="connection-result-words"><span id="connectionResultText"></span><span class="connection-result-detail hidden" id="connectionResultDetail"></span></span></div>
      </div>
      <div class="form-section locked" id="modelSection">
        <div class="section-head">
          <div>
            <span class="kicker">模型选择</span>
            <h2>选择默认模型</h2>
            <p id="modelSectionHelp">连接成功后，这里会列出服务中可用的模型。</p>
          </div>
          <span class="badge neutral" id="modelCountBadge">尚未连接</span>
        </div>
        <label class="field"><span class="field-label">默认模型</span>
          <span class="input-shell"><span class="icon" data-icon="cpu"></span>
            <select id="modelInput" disabled><option value="">请先测试连接</option></select>
          </span>
        </label>
        <p class="note">Codex 会默认使用这个模型。</p>
        <p class="hint hidden" id="modelModalityHint"></p>
        <p class="hint hidden" id="modelPriceHint">括号后为积分价格：输入/输出 积分每千 token；每日免费额度内不扣积分。</p>
      </div>
    </form>

    <section class="panel hidden" id="verifyStepPane" data-step-pane="verify">
      <div class="form-section">
        <span class="kicker">验证完成</span>
        <h2>保存并验证全部设置</h2>
        <p id="verifyStepText">连接服务并选择默认模型后，点击“保存并验证”。助手会写入 Codex 设置、发送一次测试请求，并再次检查 Codex 应用与模型服务。</p>
        <dl class="config-list">
          <div><dt>模型服务</dt><dd class="mono" id="verifySummaryGateway">未设置</dd></div>
          <div><dt>默认模型</dt><dd class="mono" id="verifySummaryModel">未选择</dd></div>
        </dl>
        <button type="button" class="secondary" id="gotoServiceStepButton"><span class="icon" data-icon="route"></span>前往连接服务</button>
      </div>
    </section>
  </div>

  <section class="panel progress-panel hidden" id="progressPanel" aria-live="polite">
    <div class="progress-head">
      <div>
        <span class="kicker" id="progressKicker">正在设置</span>
        <h2 id="progressTitle">准备 Codex</h2>
        <p id="progressSubtitle">请保持窗口打开，完成前不会打开 Codex。</p>
      </div>
      <strong class="progress-percent" id="progressPercent">0%</strong>
    </div>
    <div class="progress-track"><div class="progress-bar" id="progressBar"></div></div>
    <ul class="task-list" id="taskList"></ul>
    <details class="progress-log" id="progressLog">
      <summary><span class="icon" data-icon="terminal"></span>技术日志<span class="chevron" data-icon="chevronDown"></span></summary>
      <pre class="log-output" id="logOutput"></pre>
      <div class="log-toolbar">
        <span id="logCount">0 行</span>
        <button type="button" class="ghost" id="copyLogButton">复制</button>
        <button type="button" class="ghost" id="exportLogButton">导出</button>
      </div>
    </details>
  </section>

  <section class="panel result-panel hidden" id="resultPanel" aria-live="polite" tabindex="-1">
    <span class="result-mark" id="resultMark"></span>
    <h2 id="resultTitle"></h2>
    <p id="resultText"></p>
    <div class="result-recovery hidden" id="resultRecovery" data-recovery-state="none"><span class="icon" data-icon="rotateCcw"></span><span id="resultRecoveryText"></span></div>
    <dl class="result-summary" id="resultSummary"></dl>
    <div class="result-actions">
      <button type="button" class="primary hidden" id="launchButton"><span class="icon" data-icon="externalLink"></span><span id="launchButtonLabel">重启并打开 Codex</span></button>
      <button type="button" class="secondary" id="resultBackButton">返回修改</button>
      <button type="button" class="ghost hidden" id="resultDiagnosticButton"><span class="icon" data-icon="copy"></span>复制诊断</button>
      <button type="button" class="ghost" id="resultLogButton">查看技术日志</button>
    </div>
    <div class="result-log hidden" id="resultLog"></div>
    <p class="footnote" id="resultFootnote">重启只在点击按钮后执行，尚未发送的对话内容不会被自动处理。</p>
  </section>
`;

const TASKS = [
  { id: 'preflight', label: '检查本机环境', waiting: '检查系统环境和安装条件' },
  { id: 'install_chatgpt', label: '准备 Codex', waiting: '查找 codex 命令或 Codex 应用，缺失时需先用官方安装包安装' },
  { id: 'validate_router', label: '读取可用模型', waiting: '连接服务并获取模型列表' },
  { id: 'validate_router_response', label: '验证模型可用', waiting: '发送一次测试请求，确认模型能正常回复' },
  { id: 'configure_codex', label: '保存 Codex 设置', waiting: '把密钥存入仅本用户可读的文件，并更新 Codex 配置文件' },
  { id: 'verify', label: '最终检查', waiting: '再次检查应用、设置和模型服务' },
];
const GUIDED_STEPS = ['service', 'verify'];
const STAGE_GUIDED_STEP = {
  preflight: 'service',
  install_chatgpt: 'service',
  validate_router: 'service',
  validate_router_response: 'service',
  configure_codex: 'verify',
  verify: 'verify',
  rollback: 'verify',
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
// The key field's placeholder: a saved key is kept for its own address only.
const SAVED_KEY_PLACEHOLDER = '已保存（仅本用户可读）；留空保持不变';
const NEW_ADDRESS_PLACEHOLDER = '已保存的密钥只用于原地址，新地址请输入访问密钥';
const NO_KEY_PLACEHOLDER = '服务没有密钥可留空';

let shell;
let platformShown = null; // the platform card's status read, once offered
const state = {
  running: false,
  tasks: new Map(),
  messages: new Map(),
  models: [],
  modelModalities: {},
  modelPrices: {},
  testedGateway: '',
  testedWithKeyState: '',
  formDirty: false,
  keyVisible: false,
  lineCount: 0,
  finishedHandled: false,
  currentOperationId: '',
  finishedOperationId: '',
  lastResultPayload: null,
  retryAsIs: false, // the result's button runs the same setup again
  settingsBefore: false, // the program's settings were in effect when the run started
};

// Operation ids whose end was handled: their late events and end records are dropped.
const handledOperationIds = new Set();
// Counts setup runs started here, so that the reply of an earlier start_setup is dropped.
let runSequence = 0;

function authFingerprint() {
  if ($('keyInput').value.trim()) return 'new-key';
  if (shell.state.status && shell.state.status.keyConfigured) return 'saved-key';
  return 'no-auth';
}

// A key the backend takes for the platform's: it names the prefix in the status.
function isPlatformKey(key) {
  const prefix = shell.state.status?.platformKeyPrefix;
  return Boolean(prefix) && key.startsWith(prefix);
}

function usesSavedKey(gateway, key) {
  return (
    !key &&
    Boolean(shell.state.status && shell.state.status.keyConfigured) &&
    sameServiceAddress(gateway, shell.state.status.configuredGateway)
  );
}

function keyPlaceholder(status) {
  if (!status.keyConfigured) return NO_KEY_PLACEHOLDER;
  return sameServiceAddress($('gatewayInput').value, status.configuredGateway)
    ? SAVED_KEY_PLACEHOLDER
    : NEW_ADDRESS_PLACEHOLDER;
}

function updateKeyPlaceholder() {
  if (shell.state.status) $('keyInput').placeholder = keyPlaceholder(shell.state.status);
}

// A service that refuses a request sent without a key: the page says that none was sent.
function keylessRefusal() {
  const status = shell.state.status;
  return status && status.keyConfigured
    ? '未发送访问密钥：服务拒绝了不带密钥的请求。已保存的密钥只用于原来的服务地址，请填写这个地址的访问密钥。'
    : '未发送访问密钥：服务拒绝了不带密钥的请求，请填写访问密钥。';
}

function renderSetupGate(status) {
  const appMissing = Boolean(status) && !status.appInstalled;
  show($('setupAppNotice'), appMissing);
  if (appMissing) {
    $('setupAppNoticeText').textContent = status.withoutApp
      ? '尚未安装 Codex CLI。可以先配置模型服务，但“保存并验证”前需要先在终端运行 npm install -g @openai/codex 安装 Codex CLI。'
      : '尚未安装 Codex。可以先配置模型服务，但“保存并验证”前需要先用 OpenAI 官方安装包安装 Codex。';
  }
  // What keeps a setup from writing config.toml while Codex itself loads it (model_providers as an
  // inline table): said before the form, in the setup's own words, not after a refused run.
  const refusal =
    status && status.config && typeof status.config.setupRefusal === 'string' ? status.config.setupRefusal : '';
  show($('setupConfigNotice'), Boolean(refusal));
  if (refusal) $('setupConfigNoticeText').textContent = `开始设置前请先处理：${refusal}`;
  if (status) {
    $('verifyStepText').textContent =
      `连接服务并选择默认模型后，点击“保存并验证”。助手会写入 Codex 设置、发送一次测试请求，并再次检查 ${
        status.withoutApp ? 'Codex CLI ' : 'Codex 应用'
      }与模型服务。`;
  }
  if (!state.running && $('resultPanel').classList.contains('hidden')) setGuidedStep('service');
}

function hydrateRouterForm(status) {
  $('gatewayInput').value = status.configuredGateway || '';
  $('keyInput').value = '';
  $('keyInput').placeholder = keyPlaceholder(status);
  state.modelModalities = {};
  state.models = status.configuredModel ? [status.configuredModel] : [];
  populateModels(state.models, status.configuredModel);
  if (status.routerReachable) {
    state.testedGateway = status.configuredGateway || '';
    state.testedWithKeyState = authFingerprint();
    // The status names the saved service's models by their number only; the list holds the saved
    // model, and the badge says so rather than count it. Settings Codex no longer reads (after a
    // disconnect) are not called verified.
    setConnectionResult(
      'success',
      status.configPresent ? status.routerDetail : '已保存的服务可以连接，但 Codex 设置中已没有它；保存并验证后生效。',
    );
    setModelReady(true, null);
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
  updateKeyPlaceholder();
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

// `detail`: a failure's masked technical detail, shown as one line under the message.
function setConnectionResult(kind, message, detail = '') {
  const line = $('connectionResult');
  line.className = `connection-result ${kind}`;
  const icons = { success: 'check', error: 'alert', testing: 'loader', neutral: 'info' };
  setIcon($('connectionResultIcon'), icons[kind], kind === 'testing');
  $('connectionResultText').textContent = message;
  setWords($('connectionResultDetail'), detail ? [outside(detail)] : '');
  show($('connectionResultDetail'), Boolean(detail));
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

// An option's text: the model's id from the service, isolated from the words that follow it.
function modelLabel(id) {
  let words = '';
  const modalities = state.modelModalities[id];
  if (Array.isArray(modalities)) {
    const extra = modalities.filter((m) => m !== 'text').map(modalityLabel);
    if (extra.length) words += `（支持${extra.join('、')}）`;
  }
  const price = state.modelPrices[id];
  if (price && typeof price === 'object') {
    words += ` · ${formatPrice(price.inputPerK)}/${formatPrice(price.outputPerK)} 积分/K`;
  }
  return words ? isolate(id) + words : String(id);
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
  if (!ready) setBadge($('modelCountBadge'), '尚未连接', 'neutral');
  else setBadge($('modelCountBadge'), count === null ? '已保存' : `${count} 个模型`, 'success');
  $('modelSectionHelp').textContent = !ready
    ? '连接成功后，这里会列出服务中可用的模型。'
    : count === null
      ? '这里是已保存的默认模型；测试连接后可选择服务中的其他模型。'
      : '连接成功，请选择一个默认模型。';
  setGuidedStep('service');
}

async function testRouter(announce = false) {
  if (!shell.hasBridge || state.running) return false;
  const gateway = $('gatewayInput').value.trim();
  const key = $('keyInput').value.trim();
  const useSavedKey = usesSavedKey(gateway, key);
  if (!gateway && !isPlatformKey(key)) {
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
    const answer = (await shell.invoke('discover_models', { request: { gateway, key, useSavedKey } })) || {};
    state.models = Array.isArray(answer.models) ? answer.models.map(String) : [];
    state.modelModalities =
      answer.modelInputModalities && typeof answer.modelInputModalities === 'object' ? answer.modelInputModalities : {};
    state.modelPrices = answer.modelPrices && typeof answer.modelPrices === 'object' ? answer.modelPrices : {};
    state.testedGateway = answer.gateway ?? '';
    $('gatewayInput').value = state.testedGateway;
    updateKeyPlaceholder();
    state.testedWithKeyState = authFingerprint();
    const configured =
      shell.state.status && answer.gateway === shell.state.status.configuredGateway
        ? shell.state.status.configuredModel
        : null;
    populateModels(state.models, configured);
    setModelReady(true, state.models.length);
    setConnectionResult('success', answer.message ?? '');
    if (announce) shell.toast('连接成功');
    return true;
  } catch (error) {
    state.models = [];
    state.modelModalities = {};
    state.modelPrices = {};
    state.testedGateway = '';
    state.testedWithKeyState = '';
    populateModels([], null);
    setModelReady(false, 0);
    const code = errorCode(error);
    const keyless = !key && !useSavedKey && code === 'ROUTER_AUTH_FAILED';
    setConnectionResult('error', keyless ? keylessRefusal() : friendlyError(error), technicalDetail(error));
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
    ['complete', 'skipped', 'restored'].includes(state.tasks.get(id)),
  );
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
    shell.updateTopbar();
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

// The log is the run's: under the progress while it runs, under its result once it has ended.
function placeLog(underResult) {
  const log = $('progressLog');
  if (underResult) $('resultLog').append(log);
  else $('progressPanel').append(log);
  show($('resultLog'), false);
}

function showFinishedLog() {
  show($('resultLog'), true);
  $('progressLog').open = true;
  $('resultLog').scrollIntoView({ block: 'nearest' });
}

function showProgressPanel() {
  shell.navigate('setup');
  show($('setupFormPanel'), false);
  show($('resultPanel'), false);
  show($('progressPanel'), true);
  shell.updateTopbar();
}

function showSetupForm() {
  show($('progressPanel'), false);
  show($('resultPanel'), false);
  show($('setupFormPanel'), true);
  renderSetupGate(shell.state.status);
  shell.navigate('setup');
  shell.updateTopbar();
}

async function applyConfiguration(event) {
  if (event) event.preventDefault();
  if (state.running || !shell.hasBridge) return;
  if (
    $('gatewayInput').value.trim() !== state.testedGateway ||
    authFingerprint() !== state.testedWithKeyState ||
    !$('modelInput').value
  ) {
    if (!(await testRouter(false))) return;
  }
  runSequence += 1;
  const run = runSequence;
  state.settingsBefore = Boolean(shell.state.status?.configPresent);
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
  placeLog(false);
  setGuidedStep('service');
  // Without a desktop app there is none to keep closed while the run goes on.
  $('progressSubtitle').textContent = shell.state.status?.withoutApp
    ? '请保持窗口打开，直到设置完成。'
    : '请保持窗口打开，完成前不会打开 Codex。';
  showProgressPanel();
  shell.lock('setup');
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
    result = await shell.invoke('start_setup', { options });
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
  if (Array.isArray(payload.stages)) {
    for (const stage of payload.stages) {
      if (stage && stage.stage) storeStage(stage);
    }
    renderTasks();
  }
  shell.unlock();
  await shell.refreshStatus();
  if (payload.success === true) leaveTypedKey();
  showResult(payload);
}

// A typed key the run has stored is the saved key from now on: the field empties, so that the rule
// of the saved key (its own address only) governs, and a key typed for one address never goes to
// another typed after the save.
function leaveTypedKey() {
  const status = shell.state.status;
  if (!$('keyInput').value || !status || !status.keyConfigured) return;
  const tested = state.testedGateway && state.testedWithKeyState;
  $('keyInput').value = '';
  updateKeyPlaceholder();
  if (tested) state.testedWithKeyState = authFingerprint();
}

function failedStageOf(payload) {
  const stages = Array.isArray(payload.stages) ? payload.stages : [];
  return (
    stages.find((s) => s && s.stage === 'rollback' && normaliseStatus(s.status) === 'failed') ||
    stages.find((s) => s && normaliseStatus(s.status) === 'failed') ||
    null
  );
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

// What to do next after a failed run, by the action its error suggests; the connection's own
// failures keep the advice to correct the form.
const FAILURE_ADVICE = {
  install_app: '在终端运行 npm install -g @openai/codex 安装 Codex CLI，然后重新保存并验证',
  repair_permissions: '检查 ~/.codex 及其中文件的权限（当前用户需要可写），然后重试',
  retry: '稍后重试',
  retry_router: '稍后重新验证；问题持续时请联系服务管理员',
  open_diagnostics: '查看技术日志，或在“帮助”中导出诊断包',
  edit_codex_config: '按技术细节中的原因修改 ~/.codex/config.toml 中对应的表，保存后重新检查',
};
const CODE_ADVICE = {
  CONFIG_PARSE_FAILED: '按技术细节中的行号和列号改正 ~/.codex/config.toml 的这一行，保存后重新检查',
  ROUTER_MODELS_TOO_MANY: '在服务端减少提供的模型（最多 2000 个），或换用其他服务地址',
  FOLDER_PATH_NOT_UTF8: '改用路径是有效 UTF-8 文本的主目录（HOME）和 Codex 目录，再重新打开助手',
};
function failureAdvice(error) {
  const envelope = errorEnvelope(error);
  return CODE_ADVICE[envelope?.code] ?? FAILURE_ADVICE[envelope?.suggestedAction] ?? '修改连接信息后重新验证';
}

function showResult(payload) {
  state.lastResultPayload = payload;
  // A success holds for the settings it wrote: the status read after the run names them.
  const written = shell.state.status;
  state.successFor =
    payload.success === true
      ? { gateway: written?.configuredGateway ?? null, model: written?.configuredModel ?? null }
      : null;
  show($('setupFormPanel'), false);
  show($('progressPanel'), false);
  show($('resultPanel'), true);
  shell.updateTopbar();

  const success = payload.success === true;
  const mark = $('resultMark');
  mark.className = `result-mark ${success ? 'success' : 'error'}`;
  setIcon(mark, success ? 'check' : 'alert');
  $('resultTitle').textContent = success ? '设置完成' : '设置未完成';
  // Only a desktop app can be restarted; the Codex CLI reads the settings at its next start.
  const cliOnly = Boolean(shell.state.status?.withoutApp);
  $('resultText').textContent = !success
    ? `${payload.summary || '请根据失败步骤修正后重试。'}，日志中没有保存密钥明文。`
    : cliOnly
      ? '设置已保存并通过验证。在终端运行 codex，新的模型服务就会生效。'
      : '设置已保存并通过验证。重启 Codex 后，新的模型服务就会生效。';
  show($('launchButton'), success && !cliOnly);
  show($('resultFootnote'), success && !cliOnly);
  const back = $('resultBackButton');
  // A failure on the service's side (5xx, a cut answer, a time-out) leaves nothing to correct.
  state.retryAsIs = !success && serviceSideFailure(payload.error);
  back.textContent = success ? '返回修改' : state.retryAsIs ? '重试' : '修正并重试';
  back.className = success ? 'secondary' : 'primary';
  placeLog(true);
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
  const status = shell.state.status;
  if (success) {
    summary.append(
      cliOnly
        ? summaryRow('app', 'Codex CLI', status.appDetail)
        : summaryRow('app', 'Codex 应用', status && status.appInstalled ? '官方应用已确认' : '安装状态待检查'),
      summaryRow('router', '模型服务', safeGateway($('gatewayInput').value)),
      summaryRow('model', '模型', $('modelInput').value),
      summaryRow(
        'last-verified',
        '最近验证',
        status && status.router && status.router.lastVerifiedAt
          ? formatTimestamp(status.router.lastVerifiedAt)
          : '本次验证通过',
      ),
      summaryRow('recovery', '恢复能力', recoveryText(status)),
    );
  } else {
    summary.append(
      summaryRow('failed-stage', '失败步骤', failedStage ? stageLabel(failedStage) : payload.summary || '开始设置'),
      summaryRow('failure-reason', '原因', (failedStage && failedStage.message) || payload.summary || '未知错误'),
    );
    const detail = technicalDetail(payload.error);
    if (detail) summary.append(summaryRow('technical-detail', '技术细节', detail));
    if (payload.error && payload.error.code)
      summary.append(summaryRow('error-code', '错误代码', String(payload.error.code)));
    summary.append(summaryRow('recommended-action', '建议操作', failureAdvice(payload.error)));
  }
  setTimeout(() => $('resultPanel').focus(), 0);
}

// What "恢复上次设置" would do after this run: before a first setup there were no settings of the
// program to go back to, so a restore removes the ones this run wrote.
function recoveryText(status) {
  if (!status || !status.backupAvailable) return '已记录本次设置备份';
  return state.settingsBefore ? '可恢复到上次设置' : '恢复上次设置会移除助手添加的设置';
}

function serviceSideFailure(envelope) {
  return Boolean(envelope) && envelope.suggestedAction === 'retry_router';
}

// Back to the form; after a failure on the service's side the same settings are tried again.
function leaveResult() {
  const again = state.retryAsIs;
  state.retryAsIs = false;
  showSetupForm();
  if (again) applyConfiguration();
}

async function restartChatGPT() {
  if (!shell.hasBridge) return;
  const accepted = await shell.confirm(
    '重启 Codex？',
    'Codex 将关闭后重新打开，以应用新的设置。请先保存尚未发送的内容。',
    '重启并打开',
  );
  if (!accepted) return;
  const button = $('launchButton');
  button.disabled = true;
  $('launchButtonLabel').textContent = '正在重启…';
  try {
    await shell.invoke('restart_chatgpt');
    shell.toast('Codex 已重新打开');
  } catch (error) {
    shell.toast(friendlyError(error), true);
  } finally {
    button.disabled = false;
    $('launchButtonLabel').textContent = '重启并打开 Codex';
  }
}

async function copyLog() {
  const text = $('logOutput').textContent;
  if (!text.trim()) {
    shell.toast('暂无日志');
    return;
  }
  try {
    await navigator.clipboard.writeText(text);
    shell.toast('日志已复制');
  } catch {
    shell.toast('复制失败', true);
  }
}

function exportLog() {
  const text = $('logOutput').textContent;
  if (!text.trim()) {
    shell.toast('暂无日志');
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
  shell.toast('日志已导出');
}

function setupShown(detail) {
  renderSetupGate(shell.state.status);
  if (platformShown) platformShown();
  if (detail && detail.focus === 'service') {
    $('routerForm').scrollIntoView({ behavior: 'smooth', block: 'start' });
    $('gatewayInput').focus({ preventScroll: true });
  }
}

// A success shown for settings that an action or a status read has since changed is no longer
// true of this machine: the form takes its place.
function dropStaleSuccess(status) {
  if (!state.successFor || $('resultPanel').classList.contains('hidden')) return;
  const same =
    status &&
    status.configPresent &&
    status.configuredGateway === state.successFor.gateway &&
    status.configuredModel === state.successFor.model;
  if (same) return;
  state.successFor = null;
  show($('resultPanel'), false);
  show($('setupFormPanel'), true);
  renderSetupGate(shell.state.status);
  shell.updateTopbar();
}

function statusChanged(status) {
  dropStaleSuccess(status);
  renderSetupGate(status);
  if (!state.formDirty) hydrateRouterForm(status);
}

function bindControls() {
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
  $('resultBackButton').addEventListener('click', leaveResult);
  $('resultLogButton').addEventListener('click', showFinishedLog);
  $('copyLogButton').addEventListener('click', copyLog);
  $('exportLogButton').addEventListener('click', exportLog);
}

export function init(api) {
  shell = api;
  shell.render(shell.panel('setup'), MARKUP);
  renderTasks();
  bindControls();
  if (!shell.hasBridge) {
    $('applyButton').disabled = true;
    $('testRouterButton').disabled = true;
  }
  // "复制诊断" belongs to the help view: shown once that view offers copyDiagnostics, which reads
  // the last result through setup.lastResult.
  shell.provide('setup.lastResult', () => state.lastResultPayload);
  // The platform card is the platform view's: it fills the form and tests it in one click.
  shell.provide('slot:setup.platformCard', $('setupPlatformCard'));
  shell.provide('setup.form', {
    fill(gateway, key) {
      $('gatewayInput').value = gateway;
      $('keyInput').value = key;
      markFormChanged();
    },
    test: () => testRouter(true),
  });
  shell.use('platform.setupShown', (refresh) => {
    platformShown = refresh;
  });
  shell.use('copyDiagnostics', (copyDiagnostics) => {
    const button = $('resultDiagnosticButton');
    button.addEventListener('click', () => copyDiagnostics());
    show(button, true);
  });
  shell.listen('installer-stage', applyStage);
  shell.listen('installer-log', (line) => appendLog(line ?? ''));
  shell.listen('installer-finished', (payload) => finishRun(payload || {}));
  return {
    shown: setupShown,
    status: statusChanged,
    settingsChanged: () => {
      state.formDirty = false;
      dropStaleSuccess(null);
    },
    topbarVisible: () =>
      !state.running &&
      $('progressPanel').classList.contains('hidden') &&
      $('resultPanel').classList.contains('hidden'),
  };
}
