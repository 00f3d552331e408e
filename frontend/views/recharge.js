// The credit top-up inside the platform account view: tiers or a custom amount, a payment order
// with its QR code, and a poll every 3 s until the platform reports the order paid. It mounts
// beside the account view's "充值积分" button and has a message line of its own. An order runs only
// while the panel is open: closing it or cancelling drops an order still being created.
import { $, show } from '../shell/dom.js';
import { errorEnvelope, friendlyError } from '../shell/errors.js';

const INITIAL_TIERS = Object.freeze({ tiersCents: [1000, 5000, 10000, 50000], minCents: 1000, creditsPerYuan: 100 });
const DEFAULT_MIN_CENTS = 1000;
const DEFAULT_CREDITS_PER_YUAN = 100;
const POLL_MS = 3000;
const PAID_CLOSE_MS = 1500;

const MARKUP = `
  <div class="recharge-panel hidden" id="platformRechargePanel">
    <h3>微信扫码充值</h3>
    <div class="recharge-tiers" id="rechargeTiers"></div>
    <input type="number" id="rechargeCustomAmount" step="1" min="10" placeholder="自定义金额（元，最低 10）">
    <div><button type="button" class="primary" id="rechargeCreateButton">生成支付二维码</button></div>
    <p class="recharge-message hidden" id="rechargeMessage"></p>
    <div class="recharge-qr hidden" id="rechargeQrPanel">
      <div class="recharge-qr-box" id="rechargeQrBox"></div>
      <div class="recharge-qr-text">
        <p class="recharge-qr-desc" id="rechargeQrDesc">--</p>
        <p class="recharge-qr-status" id="rechargeQrStatus">等待支付…</p>
        <div><button type="button" class="secondary" id="rechargeCancelButton">取消订单</button></div>
      </div>
    </div>
  </div>`;

let shell;
let account = null; // the account view's service: refresh
let rechargeTiers = { ...INITIAL_TIERS };
let rechargeOrder = null;
let rechargePollTimer = null;
let rechargeAttempt = 0; // bumped by cancel and close: an order created for an earlier attempt is dropped

// Yuan of an amount in cents with as many decimals as it has: 10, 0.5.
const yuan = (cents) => String(cents / 100);

function setMessage(text, error = false) {
  const line = $('rechargeMessage');
  line.textContent = text || '';
  line.classList.toggle('error', Boolean(error));
  show(line, Boolean(text));
}

const panelOpen = () => !$('platformRechargePanel').classList.contains('hidden');

// An envelope's message alone, else the failure's text.
function failureText(error) {
  const envelope = errorEnvelope(error);
  if (envelope && envelope.message) return envelope.message;
  return friendlyError(error);
}

function minCents() {
  return rechargeTiers.minCents || DEFAULT_MIN_CENTS;
}

// ---- tiers --------------------------------------------------------------------------------------

function renderRechargeTiers() {
  const list = $('rechargeTiers');
  const active = list.querySelector('.recharge-tier.active');
  const activeCents = active ? Number(active.dataset.cents) : null;
  list.replaceChildren();
  for (const cents of rechargeTiers.tiersCents) {
    const button = document.createElement('button');
    button.type = 'button';
    button.className = 'recharge-tier';
    button.dataset.cents = String(cents);
    const amount = document.createElement('strong');
    amount.textContent = `¥${yuan(cents)}`;
    const credits = document.createElement('span');
    credits.textContent = `${(cents * rechargeTiers.creditsPerYuan) / 100} 积分`;
    button.append(amount, credits);
    button.classList.toggle('active', cents === activeCents);
    button.addEventListener('click', () => selectRechargeTier(button));
    list.append(button);
  }
  const input = $('rechargeCustomAmount');
  input.min = yuan(minCents());
  input.placeholder = `自定义金额（元，最低 ${yuan(minCents())}）`;
}

function selectRechargeTier(button) {
  for (const tier of $('rechargeTiers').querySelectorAll('.recharge-tier'))
    tier.classList.toggle('active', tier === button);
  $('rechargeCustomAmount').value = '';
}

// A typed amount replaces the chosen tier.
function typedRechargeAmount() {
  if ($('rechargeCustomAmount').value.trim() === '') return;
  for (const tier of $('rechargeTiers').querySelectorAll('.recharge-tier.active')) tier.classList.remove('active');
}

async function loadRechargeTiers() {
  if (!shell.hasBridge) return;
  try {
    const tiers = await shell.invoke('platform_list_recharge_tiers');
    if (!tiers || !Array.isArray(tiers.tiersCents) || tiers.tiersCents.length === 0) return;
    rechargeTiers = {
      tiersCents: tiers.tiersCents,
      minCents: tiers.minCents || DEFAULT_MIN_CENTS,
      creditsPerYuan: tiers.creditsPerYuan || DEFAULT_CREDITS_PER_YUAN,
    };
    renderRechargeTiers();
  } catch {
    // The tiers in place stay.
  }
}

// A custom amount above 0 wins over the active tier.
function rechargeAmountCents() {
  const typed = $('rechargeCustomAmount').value.trim();
  const custom = Number(typed);
  if (typed !== '' && Number.isFinite(custom) && custom > 0) return Math.round(custom * 100);
  const active = $('rechargeTiers').querySelector('.recharge-tier.active');
  return active ? Number(active.dataset.cents) : 0;
}

// ---- the order ----------------------------------------------------------------------------------

async function createRechargeOrder() {
  const amountCents = rechargeAmountCents();
  if (amountCents < minCents()) {
    setMessage(`请选择充值档位或输入自定义金额（最低 ${yuan(minCents())} 元）`, true);
    return;
  }
  const button = $('rechargeCreateButton');
  button.disabled = true;
  setMessage('');
  const attempt = rechargeAttempt;
  const dropped = () => attempt !== rechargeAttempt || !panelOpen();
  try {
    const order = await shell.invoke('platform_create_payment', { amountCents });
    if (dropped()) return;
    const svg = await shell.invoke('platform_payment_qr', { content: order.codeUrl });
    if (dropped()) return;
    stopRechargePolling();
    rechargeOrder = order;
    // The backend's SVG holds only fixed text and numbers.
    $('rechargeQrBox').innerHTML = svg;
    $('rechargeQrDesc').textContent = `¥${(order.amountCents / 100).toFixed(2)} → ${order.credits} 积分`;
    $('rechargeQrStatus').textContent = '请用微信扫码支付';
    show($('rechargeQrPanel'), true);
    // The code may be drawn below the fold: bring it into view.
    $('rechargeQrPanel').scrollIntoView({ block: 'nearest' });
    startRechargePolling();
  } catch (error) {
    if (!dropped()) setMessage(failureText(error), true);
  } finally {
    button.disabled = false;
  }
}

function stopRechargePolling() {
  if (rechargePollTimer !== null) clearInterval(rechargePollTimer);
  rechargePollTimer = null;
}

function startRechargePolling() {
  stopRechargePolling();
  rechargePollTimer = setInterval(pollRechargeOrder, POLL_MS);
}

async function pollRechargeOrder() {
  const order = rechargeOrder;
  if (!order || !panelOpen()) {
    stopRechargePolling();
    return;
  }
  let answer;
  try {
    answer = await shell.invoke('platform_query_payment', { outTradeNo: order.outTradeNo });
  } catch {
    return; // the next tick asks again
  }
  // An answer counts only while the order it asked about is still the page's order: a late
  // answer for an earlier, cancelled or already paid order changes nothing.
  if (rechargeOrder !== order || !answer || answer.status !== 'paid') return;
  stopRechargePolling();
  $('rechargeQrStatus').textContent = '支付成功，积分已到账';
  setMessage(`充值成功：+${answer.credits} 积分`);
  rechargeOrder = null;
  setTimeout(() => {
    // A new order opened meanwhile keeps its QR code.
    if (rechargeOrder === null) show($('rechargeQrPanel'), false);
    if (account) account.refresh();
  }, PAID_CLOSE_MS);
}

function cancelRechargeOrder() {
  rechargeAttempt += 1;
  stopRechargePolling();
  rechargeOrder = null;
  show($('rechargeQrPanel'), false);
}

function toggleRechargePanel() {
  const panel = $('platformRechargePanel');
  if (panel.classList.contains('hidden')) {
    show(panel, true);
    loadRechargeTiers();
  } else {
    show(panel, false);
    cancelRechargeOrder();
  }
}

// ---- wiring -------------------------------------------------------------------------------------

function mount({ button, container }) {
  shell.render(container, MARKUP);
  renderRechargeTiers();
  button.addEventListener('click', toggleRechargePanel);
  $('rechargeCreateButton').addEventListener('click', createRechargeOrder);
  $('rechargeCancelButton').addEventListener('click', cancelRechargeOrder);
  $('rechargeCustomAmount').addEventListener('input', typedRechargeAmount);
  show(button, true);
}

export function init(api) {
  shell = api;
  shell.linkStyle('./views/recharge.css');
  shell.use('platform.account', (service) => {
    account = service;
  });
  shell.use('slot:platform.recharge', mount);
  return {};
}
