// The platform account: its view (profile, plans and upgrade, today's usage, the access key), the
// platform card of the setup view (login, registration, one-click connection) and the sidebar
// card. All of them draw one status record, which other views follow through `platform.account`.
// The card and the account view each have a message line of their own: an operation writes to the
// line of the view it was started from, and the status's own message goes to the card.
import { $, show, setBadge, outside, setWords } from '../shell/dom.js';
import { errorEnvelope, friendlyError, technicalDetail } from '../shell/errors.js';
import { formatTokenCount, isolate, platformPlanLabel } from '../shell/format.js';

const MARKUP = `
  <section class="panel">
    <div class="panel-head">
      <div>
        <h2>助手账号</h2>
        <p>管理 Palvera 账号资料与套餐；邀请码与佣金在「邀请有礼」页。</p>
      </div>
      <span class="badge neutral" id="platformAccountBadge">未登录</span>
    </div>
    <div class="platform-body" id="platformLoggedOutPanel">
      <p>登录助手账号后，可以查看资料与套餐，并在「模型接入」页一键接入平台模型服务。</p>
      <div><button type="button" class="primary" id="platformGotoLoginButton">去登录</button></div>
    </div>
    <div class="platform-body hidden" id="platformProfilePanel">
      <dl class="config-list">
        <div><dt>邮箱</dt><dd id="platformEmail">--</dd></div>
        <div><dt>昵称</dt><dd id="platformName">--</dd></div>
        <div><dt>套餐</dt><dd id="platformPlan">--</dd></div>
        <div><dt>积分余额</dt><dd id="platformBalance">--</dd></div>
      </dl>
      <p class="hint">1 元 = 100 积分；每日免费额度用完后，按模型定价从积分扣费（<span id="platformPriceHint">glm-5.3 输出 3.6 积分/千 token</span>）。</p>
      <div class="platform-plans hidden" id="platformPlansPanel">
        <h3>套餐对比</h3>
        <div class="plan-cards" id="planCards"></div>
      </div>
      <div class="platform-recharge">
        <button type="button" class="primary hidden" id="platformRechargeButton">充值积分</button>
        <div id="platformRechargeSlot"></div>
      </div>
      <div class="platform-usage hidden" id="platformUsagePanel">
        <h3>今日用量</h3>
        <div class="usage-row" id="platformUsageTokensRow">
          <div class="usage-line"><span>Token 消耗</span><span id="platformUsageTokens">--</span></div>
          <div class="usage-track"><div class="usage-bar" id="platformUsageTokensBar"></div></div>
        </div>
        <div class="usage-row" id="platformUsageRequestsRow">
          <div class="usage-line"><span>请求数</span><span id="platformUsageRequests">--</span></div>
          <div class="usage-track"><div class="usage-bar" id="platformUsageRequestsBar"></div></div>
        </div>
        <div class="usage-block hidden" id="platformUsageModelsBlock">
          <h4>今日模型明细</h4>
          <ul class="record-list" id="platformUsageModelList"></ul>
        </div>
        <div class="usage-block hidden" id="platformUsageDailyBlock">
          <h4>近 7 天</h4>
          <ul class="record-list" id="platformUsageDailyList"></ul>
        </div>
      </div>
      <div class="panel-actions platform-actions">
        <button type="button" class="secondary" id="platformCopyKeyButton"><span class="icon" data-icon="copy"></span>复制 Access Key</button>
        <button type="button" class="secondary" id="platformRefreshButton"><span class="icon" data-icon="refresh"></span>刷新</button>
        <button type="button" class="ghost" id="platformLogoutButton">退出登录</button>
      </div>
    </div>
    <p class="platform-message hidden" id="platformAccountMessage"></p>
  </section>`;

const CARD_MARKUP = `
  <div class="panel-head">
    <div>
      <h2>用 Palvera 平台</h2>
      <p>登录助手账号，一键接入平台模型服务，无需手动填写网关与密钥。</p>
    </div>
    <span class="badge neutral">推荐</span>
  </div>
  <div class="platform-auth" id="platformAuthPanel">
    <div class="platform-tabs" role="tablist">
      <button type="button" class="platform-tab active" id="platformLoginTab" role="tab" aria-selected="true">登录</button>
      <button type="button" class="platform-tab" id="platformRegisterTab" role="tab" aria-selected="false">注册</button>
    </div>
    <form class="platform-form" id="platformLoginForm" novalidate>
      <label class="field"><span class="field-label">邮箱</span>
        <span class="input-shell"><input id="platformLoginEmail" type="email" autocomplete="email" spellcheck="false" placeholder="name@example.com"></span>
      </label>
      <label class="field"><span class="field-label">密码</span>
        <span class="input-shell"><input id="platformLoginPassword" type="password" autocomplete="current-password" placeholder="登录密码"></span>
      </label>
      <div><button type="submit" class="primary" id="platformLoginButton">登录</button></div>
    </form>
    <form class="platform-form hidden" id="platformRegisterForm" novalidate>
      <label class="field"><span class="field-label">邮箱</span>
        <span class="input-shell"><input id="platformRegisterEmail" type="email" autocomplete="email" spellcheck="false" placeholder="name@example.com"></span>
      </label>
      <label class="field"><span class="field-label">昵称</span>
        <span class="input-shell"><input id="platformRegisterName" type="text" autocomplete="nickname" placeholder="怎么称呼你"></span>
      </label>
      <label class="field"><span class="field-label">密码</span>
        <span class="input-shell"><input id="platformRegisterPassword" type="password" autocomplete="new-password" placeholder="至少 8 位"></span>
      </label>
      <label class="field"><span class="field-label">邀请码（可选）</span>
        <span class="input-shell"><input id="platformRegisterReferral" type="text" spellcheck="false" placeholder="朋友给你的邀请码"></span>
      </label>
      <div><button type="submit" class="primary" id="platformRegisterButton">注册并登录</button></div>
    </form>
  </div>
  <div class="platform-connect hidden" id="platformConnectPanel">
    <dl class="config-list">
      <div><dt>账号</dt><dd id="platformConnectEmail">--</dd></div>
      <div><dt>套餐</dt><dd id="platformConnectPlan">--</dd></div>
    </dl>
    <div><button type="button" class="primary" id="platformApplyButton"><span class="icon" data-icon="plug"></span>接入平台模型服务</button></div>
  </div>
  <p class="platform-message hidden" id="platformAuthMessage"></p>`;

let shell;
let account = null; // the last PlatformAccountStatusV1 received
let busy = false; // a login, registration or logout is running
let writeTurn = 0; // bumped by every login, registration and logout
let writing = 0; // of those, the ones under way
let plansCache = null; // the plan list last received
let setupForm = null; // the setup view's form, once it offers it
const followers = []; // views drawing the same status

const loggedIn = () => Boolean(account && account.loggedIn);
const profileOf = () => (loggedIn() && account.profile ? account.profile : null);
const usageOf = () => (loggedIn() && account.usage ? account.usage : null);
const number = (value, fallback = 0) => (typeof value === 'number' && Number.isFinite(value) ? value : fallback);

function requestPart(quota) {
  return quota < 0 ? '不限次' : `${quota} 次`;
}

function tokenPart(tokens) {
  return tokens < 0 ? '不限 token' : `${formatTokenCount(tokens)} tokens`;
}

// `text`: words for setWords.
function setMessageLine(id, text, error) {
  const line = $(id);
  if (!line) return;
  setWords(line, text || '');
  line.classList.toggle('error', Boolean(error));
  show(line, Boolean(text));
}

// The setup card's line.
function setPlatformAuthMessage(text, error = false) {
  setMessageLine('platformAuthMessage', text, error);
}

// The account view's line.
function setPlatformAccountMessage(text, error = false) {
  setMessageLine('platformAccountMessage', text, error);
}

// A failure as the message lines show it: the copy, then the technical detail (the client's own
// words for a platform that could not be reached) when the copy does not already say it.
function failureWords(error) {
  const envelope = errorEnvelope(error);
  const detail = technicalDetail(error);
  const text = friendlyError(error);
  if (!envelope || !detail || text.includes(detail)) return text;
  return [text, '（详情：', outside(detail), '）'];
}

const messageLineOf = (where) => (where === 'account' ? setPlatformAccountMessage : setPlatformAuthMessage);

// A login, registration or logout: its answer is drawn.
async function writeStatus(call) {
  writeTurn += 1;
  writing += 1;
  try {
    account = await call();
  } finally {
    writing -= 1;
  }
  renderPlatformAccount();
}

// A status read: its answer is drawn only when no login, registration or logout ran meanwhile, or
// a slow read would draw the state from before it over the newer one.
async function readStatus() {
  if (writing) return;
  const turn = writeTurn;
  const status = await shell.invoke('get_platform_account_status');
  if (turn !== writeTurn || writing) return;
  account = status;
  renderPlatformAccount();
}

// ---- the status ---------------------------------------------------------------------------------

// `where` names the view that asked ('card' or 'account'); a failure shows on its line.
async function refreshPlatformAccountStatus(where = 'card') {
  const say = messageLineOf(where);
  if (!shell.hasBridge) {
    say('请从 Tessaly桌面程序打开以使用助手账号。', true);
    return;
  }
  try {
    await readStatus();
  } catch (error) {
    say(failureWords(error), true);
  }
}

function renderPlatformAccount() {
  const inside = loggedIn();
  setBadge($('platformAccountBadge'), inside ? '已登录' : '未登录', inside ? 'success' : 'neutral');
  show($('platformLoggedOutPanel'), !inside);
  show($('platformProfilePanel'), inside);
  if ($('platformAuthPanel')) {
    show($('platformAuthPanel'), !inside);
    show($('platformConnectPanel'), inside);
  }
  const profile = profileOf();
  if (profile) {
    const label = platformPlanLabel(profile.plan) || '--';
    $('platformEmail').textContent = profile.email || '--';
    $('platformName').textContent = profile.name || '--';
    $('platformPlan').textContent = label;
    if ($('platformConnectEmail')) {
      $('platformConnectEmail').textContent = profile.email || '--';
      $('platformConnectPlan').textContent = label;
    }
  }
  renderPlatformPlanSummary();
  renderSidebarAccount();
  loadPlatformPlans();
  const usage = usageOf();
  $('platformBalance').textContent =
    usage && typeof usage.balance === 'number' ? `${formatTokenCount(usage.balance)} 积分` : '--';
  renderPlatformUsage(usage);
  setPlatformAuthMessage(account ? account.message : '', false);
  for (const follower of followers) follower(account);
}

function renderPlatformPlanSummary() {
  const profile = profileOf();
  if (!profile) return;
  const parts = [outside(platformPlanLabel(profile.plan) || '--')];
  const usage = usageOf();
  if (usage) {
    const requests = number(usage.limit) < 0 ? '不限次' : `${number(usage.limit)} 次`;
    const tokens = number(usage.tokensLimit) < 0 ? '不限 token' : `${formatTokenCount(usage.tokensLimit)} tokens`;
    parts.push(`每日 ${requests} / ${tokens} 免费`);
  }
  if (profile.planExpiresAt) {
    const expiry = new Date(profile.planExpiresAt);
    if (!Number.isNaN(expiry.getTime())) parts.push(`${expiry.toLocaleDateString()} 到期`);
  }
  setWords(
    $('platformPlan'),
    parts.flatMap((part, at) => (at ? [' · ', part] : [part])),
  );
}

function renderSidebarAccount() {
  if (!loggedIn()) {
    $('sidebarAccountPlan').textContent = '平台账号';
    $('sidebarAccountUsage').textContent = '未登录';
    $('sidebarAccountBalance').textContent = '点击查看';
    return;
  }
  const profile = profileOf();
  const usage = usageOf() || {};
  const tokensLimit = number(usage.tokensLimit);
  $('sidebarAccountPlan').textContent = platformPlanLabel(profile && profile.plan) || '免费版';
  $('sidebarAccountUsage').textContent =
    `今日 ${formatTokenCount(number(usage.tokensUsed))}/${tokensLimit < 0 ? '不限' : formatTokenCount(tokensLimit)}`;
  $('sidebarAccountBalance').textContent = `积分 ${formatTokenCount(number(usage.balance))}`;
}

// ---- usage --------------------------------------------------------------------------------------

function renderUsageRow(prefix, used, limit, form) {
  const row = $(`${prefix}Row`);
  const bar = $(`${prefix}Bar`);
  if (limit < 0) {
    $(prefix).textContent = `${form(used)} / 不限`;
    bar.style.width = '0%';
    row.classList.remove('limit-reached');
    return;
  }
  $(prefix).textContent = `${form(used)} / ${form(limit)}`;
  bar.style.width = `${limit === 0 ? 100 : Math.min(100, (used / limit) * 100)}%`;
  row.classList.toggle('limit-reached', limit > 0 && used >= limit);
}

function fillRecords(list, items, line) {
  list.replaceChildren(
    ...items.map((item) => {
      const [title, detail] = line(item);
      const entry = document.createElement('li');
      const strong = document.createElement('strong');
      strong.textContent = title;
      const span = document.createElement('span');
      span.textContent = detail;
      entry.append(strong, span);
      return entry;
    }),
  );
}

function renderPlatformUsage(usage) {
  show($('platformUsagePanel'), Boolean(usage));
  if (!usage) return;
  renderUsageRow('platformUsageTokens', number(usage.tokensUsed), number(usage.tokensLimit, -1), formatTokenCount);
  renderUsageRow('platformUsageRequests', number(usage.used), number(usage.limit, -1), (n) => `${n} 次`);
  const models = Array.isArray(usage.models) ? usage.models : [];
  show($('platformUsageModelsBlock'), models.length > 0);
  fillRecords($('platformUsageModelList'), models, (m) => [
    String(m.model ?? ''),
    `${formatTokenCount(number(m.inputTokens) + number(m.outputTokens))} tokens · ${number(m.requests)} 次`,
  ]);
  const daily = Array.isArray(usage.daily) ? usage.daily : [];
  show($('platformUsageDailyBlock'), daily.length > 0);
  fillRecords($('platformUsageDailyList'), daily, (d) => [
    String(d.day ?? ''),
    `${formatTokenCount(number(d.tokens))} tokens · ${number(d.requests)} 次`,
  ]);
}

// ---- plans --------------------------------------------------------------------------------------

async function loadPlatformPlans() {
  if (!shell.hasBridge) return;
  try {
    const plans = await shell.invoke('platform_list_plans');
    plansCache = Array.isArray(plans) ? plans : null;
  } catch {
    plansCache = null;
  }
  renderPlatformPlans();
}

function planName(plan) {
  return String(plan.name || plan.id || '');
}

function renderPlatformPlans() {
  const plans = plansCache || [];
  show($('platformPlansPanel'), plans.length > 0);
  if (!plans.length) {
    $('planCards').replaceChildren();
    return;
  }
  const profile = profileOf();
  const current = (profile && profile.plan) || 'free';
  const balance = number(usageOf() && usageOf().balance);
  $('planCards').replaceChildren(
    ...plans.map((plan) => {
      const credits = number(plan.monthlyCredits);
      const card = document.createElement('div');
      card.className = plan.id === current ? 'plan-card current' : 'plan-card';
      const name = document.createElement('strong');
      name.textContent = planName(plan);
      name.title = planName(plan);
      const quota = document.createElement('span');
      quota.className = 'plan-quota';
      quota.textContent = `每日 ${requestPart(number(plan.dailyQuota))} · ${tokenPart(number(plan.dailyTokens))}`;
      const price = document.createElement('span');
      price.className = 'plan-price';
      price.textContent =
        credits > 0 ? `${formatTokenCount(credits)} 积分/月（¥${Math.round(credits / 100)}）` : '免费';
      const button = document.createElement('button');
      button.type = 'button';
      if (plan.id === current) {
        button.className = 'secondary';
        button.disabled = true;
        button.textContent = '当前套餐';
      } else if (credits > 0) {
        button.className = 'primary';
        button.textContent = balance >= credits ? '升级' : '积分不足';
        button.addEventListener('click', () => upgradePlatformPlan(plan));
      } else {
        button.className = 'secondary';
        button.disabled = true;
        button.textContent = '—';
      }
      card.append(name, quota, price, button);
      return card;
    }),
  );
}

async function upgradePlatformPlan(plan) {
  const credits = number(plan.monthlyCredits);
  const question =
    `订阅 ${isolate(planName(plan))} 套餐 30 天，扣 ${formatTokenCount(credits)} 积分（¥${Math.round(credits / 100)}）？\n` +
    `每日免费额度：${requestPart(number(plan.dailyQuota))} / ${tokenPart(number(plan.dailyTokens))}`;
  if (!window.confirm(question)) return;
  try {
    const result = (await shell.invoke('platform_upgrade_plan', { plan: plan.id })) || {};
    setPlatformAccountMessage([
      '已升级 ',
      outside(planName(plan)),
      `，扣 ${formatTokenCount(number(result.charged))} 积分，剩余 ${formatTokenCount(number(result.balance))} 积分`,
    ]);
    await refreshPlatformAccountStatus('account');
  } catch (error) {
    setPlatformAccountMessage(failureWords(error), true);
  }
}

// ---- login, registration, logout ----------------------------------------------------------------

function selectPlatformAuthTab(tab) {
  const login = tab === 'login';
  show($('platformLoginForm'), login);
  show($('platformRegisterForm'), !login);
  for (const [id, active] of [
    ['platformLoginTab', login],
    ['platformRegisterTab', !login],
  ]) {
    $(id).classList.toggle('active', active);
    $(id).setAttribute('aria-selected', active ? 'true' : 'false');
  }
  setPlatformAuthMessage('');
}

async function platformAuthSubmit(mode) {
  if (!shell.hasBridge || busy) return;
  const register = mode === 'register';
  const prefix = register ? 'platformRegister' : 'platformLogin';
  const email = $(`${prefix}Email`).value.trim();
  const password = $(`${prefix}Password`).value;
  const request = { email, password };
  if (register) {
    request.name = $('platformRegisterName').value.trim();
    request.referralCode = $('platformRegisterReferral').value.trim() || null;
  }
  if (!email || !password || (register && !request.name)) {
    setPlatformAuthMessage(register ? '请填写邮箱、昵称与密码。' : '请填写邮箱与密码。', true);
    return;
  }
  busy = true;
  const button = $(`${prefix}Button`);
  button.disabled = true;
  setPlatformAuthMessage(register ? '正在注册…' : '正在登录…');
  try {
    await writeStatus(() => shell.invoke(register ? 'platform_register' : 'platform_login', { request }));
    if (loggedIn()) shell.toast(register ? '注册成功' : '登录成功');
  } catch (error) {
    setPlatformAuthMessage(failureWords(error), true);
  } finally {
    button.disabled = false;
    busy = false;
  }
}

async function platformLogout() {
  if (!shell.hasBridge || busy) return;
  busy = true;
  setPlatformAccountMessage('');
  try {
    await writeStatus(() => shell.invoke('platform_logout'));
  } catch (error) {
    setPlatformAccountMessage(failureWords(error), true);
  } finally {
    busy = false;
  }
}

// ---- the key and the one-click connection -------------------------------------------------------

async function copyText(text, done) {
  try {
    await navigator.clipboard.writeText(text);
    shell.toast(done);
  } catch {
    shell.toast('复制失败', true);
  }
}

function copyPlatformAccessKey() {
  const token = account && account.token;
  if (!token) {
    shell.toast('未获取到 Access Key，请先登录平台账号', true);
    return;
  }
  copyText(token, 'Access Key 已复制，可粘贴到网络自测页或第三方工具');
}

async function applyPlatformGateway() {
  if (!loggedIn() || !account.token || !setupForm) return;
  setupForm.fill(account.gatewayBase || '', account.token);
  shell.toast('已填入平台服务地址与密钥，正在测试连接…');
  await setupForm.test();
}

// ---- wiring -------------------------------------------------------------------------------------

function mountSetupCard(card) {
  shell.render(card, CARD_MARKUP);
  $('platformLoginTab').addEventListener('click', () => selectPlatformAuthTab('login'));
  $('platformRegisterTab').addEventListener('click', () => selectPlatformAuthTab('register'));
  $('platformLoginForm').addEventListener('submit', (event) => {
    event.preventDefault();
    platformAuthSubmit('login');
  });
  $('platformRegisterForm').addEventListener('submit', (event) => {
    event.preventDefault();
    platformAuthSubmit('register');
  });
  $('platformApplyButton').addEventListener('click', applyPlatformGateway);
  if (account) renderPlatformAccount();
}

export function init(api) {
  shell = api;
  shell.linkStyle('./views/platform.css');
  shell.render(shell.panel('platform'), MARKUP);
  $('platformGotoLoginButton').addEventListener('click', () => shell.navigate('setup'));
  $('platformCopyKeyButton').addEventListener('click', copyPlatformAccessKey);
  $('platformRefreshButton').addEventListener('click', () => refreshPlatformAccountStatus('account'));
  $('platformLogoutButton').addEventListener('click', platformLogout);
  shell.use('slot:setup.platformCard', mountSetupCard);
  shell.use('setup.form', (form) => {
    setupForm = form;
  });
  shell.provide('platform.setupShown', () => refreshPlatformAccountStatus('card'));
  // The top-up (its own module) mounts beside the recharge button and re-reads after a payment.
  shell.provide('slot:platform.recharge', {
    button: $('platformRechargeButton'),
    container: $('platformRechargeSlot'),
  });
  shell.provide('platform.account', {
    current: () => account,
    refresh: () => refreshPlatformAccountStatus('account'),
    follow(draw) {
      followers.push(draw);
      draw(account);
    },
  });
  refreshPlatformAccountStatus();
  return { shown: () => refreshPlatformAccountStatus('account') };
}
