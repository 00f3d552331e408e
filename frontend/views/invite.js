// The invitation view (code, invitees) and the commission records that the help view hosts. Both
// draw the platform account's status, which the platform view reads and shares.
import { $, show, outside, setWords } from '../shell/dom.js';
import { formatLocalTime, formatPlatformAmount, platformPlanLabel } from '../shell/format.js';

const MARKUP = `
  <section class="readiness" id="inviteLoggedOutPanel">
    <span class="readiness-icon"><span class="icon" data-icon="gift"></span></span>
    <div class="readiness-text">
      <h2>登录后查看邀请码与邀请记录</h2>
      <p>邀请好友注册 Palvera，好友每笔充值你都获得佣金返利。</p>
    </div>
    <button type="button" class="primary" id="inviteGotoLoginButton">去登录</button>
  </section>
  <div class="invite-content hidden" id="inviteContent">
    <section class="panel">
      <div class="panel-head"><div><h2>我的邀请码</h2><p id="inviteCodeHint"></p></div></div>
      <div class="invite-code">
        <span class="mono" id="inviteCodeText">--</span>
        <button type="button" class="secondary" id="copyInviteCodeButton" disabled><span class="icon" data-icon="copy"></span>复制邀请码</button>
      </div>
    </section>
    <section class="panel">
      <div class="panel-head"><div><h2>邀请成果</h2><p id="inviteStatsHint"></p></div></div>
      <dl class="config-list"><div><dt>已邀请</dt><dd id="inviteCount">--</dd></div></dl>
    </section>
    <section class="panel">
      <div class="panel-head"><div><h2>邀请记录</h2><p>好友注册明细。</p></div></div>
      <ul class="record-list" id="inviteRecordList"></ul>
      <p class="record-empty" id="inviteRecordEmpty">暂无邀请记录</p>
    </section>
  </div>`;

const COMMISSION_MARKUP = `
  <div class="panel-head">
    <div>
      <h2>返佣记录</h2>
      <p>好友充值的佣金返利明细，结算后发放到账户。</p>
    </div>
  </div>
  <p class="record-empty" id="commissionLoginHint">登录平台账号后查看返佣记录</p>
  <div class="hidden" id="commissionContent">
    <dl class="config-list">
      <div><dt>返佣比例</dt><dd id="commissionRate">--</dd></div>
      <div><dt>待结算佣金</dt><dd id="commissionPendingAmount">--</dd></div>
      <div><dt>已结算佣金</dt><dd id="commissionSettledAmount">--</dd></div>
    </dl>
    <ul class="record-list" id="commissionRecordList"></ul>
    <p class="record-empty" id="commissionRecordEmpty">暂无返佣记录</p>
  </div>`;

let shell;
let platform = null; // the platform account's shared status
let account = null;
let commissionsMounted = false;

const loggedIn = () => Boolean(account && account.loggedIn);
const referralsOf = () => (loggedIn() && account.referrals ? account.referrals : null);
const list = (value) => (Array.isArray(value) ? value : []);

// The commission share in whole per cent, or none.
function ratePercent(referrals) {
  const rate = referrals && referrals.rebateRate;
  return typeof rate === 'number' && rate > 0 ? Math.round(rate * 100) : null;
}

function inviteCode() {
  const profile = loggedIn() ? account.profile : null;
  const referrals = referralsOf();
  return String((profile && profile.referralCode) || (referrals && referrals.code) || '').trim();
}

// Words for setWords.
function personLabel(person) {
  if (person.name) return [outside(person.name), '（', outside(person.email ?? ''), '）'];
  return String(person.email || person.id || '');
}

// One item: a title line (words for setWords) and its detail lines, all as text.
function record(title, ...lines) {
  const item = document.createElement('li');
  const strong = document.createElement('strong');
  setWords(strong, title);
  item.append(strong);
  for (const line of lines) {
    if (!line) continue;
    const span = document.createElement('span');
    span.textContent = line;
    item.append(span);
  }
  return item;
}

const localTime = (value) => (value ? formatLocalTime(value) : '');

function renderInvite() {
  show($('inviteLoggedOutPanel'), !loggedIn());
  show($('inviteContent'), loggedIn());
  if (!loggedIn()) return;
  const code = inviteCode();
  $('inviteCodeText').textContent = code || '--';
  $('copyInviteCodeButton').disabled = !code;
  const referrals = referralsOf();
  $('inviteCount').textContent = referrals ? `${referrals.inviteeCount ?? 0} 人` : '--';
  const rate = ratePercent(referrals);
  $('inviteCodeHint').textContent =
    rate !== null
      ? `好友注册时填写你的邀请码，TA 每笔充值你都获得 ${rate}% 佣金。`
      : '好友注册时填写你的邀请码，TA 每笔充值你都获得佣金。';
  $('inviteStatsHint').textContent =
    rate !== null
      ? `好友每笔充值，你都获得充值金额 ${rate}% 的佣金，多充多返，结算后发放。`
      : '好友每笔充值你都获得佣金，多充多返。';
  renderInviteRecords(referrals);
}

function renderInviteRecords(referrals) {
  const invitees = list(referrals && referrals.invitees);
  $('inviteRecordList').replaceChildren(
    ...invitees.map((invitee) =>
      record(personLabel(invitee), platformPlanLabel(invitee.plan) || '免费版', localTime(invitee.createdAt)),
    ),
  );
  show($('inviteRecordEmpty'), invitees.length === 0);
}

function renderCommissions() {
  if (!commissionsMounted) return;
  show($('commissionLoginHint'), !loggedIn());
  show($('commissionContent'), loggedIn());
  if (!loggedIn()) return;
  const referrals = referralsOf();
  const rate = ratePercent(referrals);
  $('commissionRate').textContent = rate !== null ? `${rate}%` : '--';
  $('commissionPendingAmount').textContent = referrals ? formatPlatformAmount(referrals.pendingAmountCents) : '--';
  $('commissionSettledAmount').textContent = referrals ? formatPlatformAmount(referrals.settledAmountCents) : '--';
  const invitees = list(referrals && referrals.invitees);
  const commissions = list(referrals && referrals.commissions);
  $('commissionRecordList').replaceChildren(
    ...commissions.map((commission) => {
      const invitee = invitees.find((person) => person.id === commission.inviteeId);
      const who = invitee
        ? invitee.name
          ? personLabel(invitee)
          : String(invitee.email ?? '')
        : String(commission.inviteeId || '好友');
      const state = commission.status === 'settled' ? '已结算' : '待结算';
      return record(
        who,
        `充值 ${formatPlatformAmount(commission.rechargeAmountCents)} · 佣金 ${formatPlatformAmount(commission.amountCents)} · ${state}`,
        localTime(commission.createdAt),
      );
    }),
  );
  show($('commissionRecordEmpty'), commissions.length === 0);
}

async function copyInviteCode() {
  const code = $('inviteCodeText').textContent;
  if (!code || code === '--') return;
  try {
    await navigator.clipboard.writeText(code);
    shell.toast('邀请码已复制');
  } catch {
    shell.toast('复制失败', true);
  }
}

function draw(status) {
  account = status;
  renderInvite();
  renderCommissions();
}

export function init(api) {
  shell = api;
  shell.linkStyle('./views/platform.css');
  shell.render(shell.panel('invite'), MARKUP);
  $('inviteGotoLoginButton').addEventListener('click', () => shell.navigate('setup'));
  $('copyInviteCodeButton').addEventListener('click', copyInviteCode);
  // The help view offers its place for the commission records while the views start; without
  // one, once every view has started, they stand at the foot of its section.
  const mountCommissions = (container) => {
    if (commissionsMounted) return;
    commissionsMounted = true;
    const holder = document.createElement('section');
    holder.className = 'panel commission-panel';
    container.append(holder);
    shell.render(holder, COMMISSION_MARKUP);
    renderCommissions();
  };
  shell.use('slot:diagnostics.commission', mountCommissions);
  shell.use('views.started', () => mountCommissions(shell.panel('diagnostics')));
  shell.use('platform.account', (shared) => {
    platform = shared;
    platform.follow(draw);
  });
  return { shown: () => platform && platform.refresh() };
}
