// Navigation: the sidebar, the account group, the top bar's title and actions, and the lock that
// keeps the window on one view while it runs something.
import { $, show } from './dom.js';
import { state } from './state.js';
import { each, hooksOf, report, wantView } from './views.js';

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

// The detail of the last navigation, for a view that is rendered after the page went to it.
let lastDetail;

// Shows `view` from its top; its `shown(detail)` hook follows (for a view not rendered yet, once it
// is: viewRendered). Ignored while the window is locked to another view.
export function navigate(view, detail) {
  if (state.lockedView && view !== state.lockedView) return;
  if (!VIEW_COPY[view]) return;
  if (view !== state.currentView) document.querySelector('.workspace').scrollTop = 0;
  state.currentView = view;
  for (const entry of document.querySelectorAll('.nav-item[data-view]')) {
    entry.classList.toggle('active', entry.dataset.view === view);
  }
  for (const panel of document.querySelectorAll('[data-view-panel]')) {
    panel.classList.toggle('active', panel.dataset.viewPanel === view);
  }
  const inGroup = ACCOUNT_VIEWS.includes(view);
  $('accountNavGroup').classList.toggle('holds-active', inGroup);
  if (inGroup) setAccountGroupOpen(true);
  const [title, subtitle] = VIEW_COPY[view];
  $('pageTitle').textContent = title;
  $('pageSubtitle').textContent = subtitle;
  updateTopbar();
  lastDetail = detail;
  wantView(view);
  callShown(view, detail);
}

function callShown(view, detail) {
  const { shown } = hooksOf(view);
  if (typeof shown !== 'function') return;
  try {
    shown(detail);
  } catch (error) {
    report(error);
  }
}

// `view` has been rendered: when the page went to it before, it is shown now.
export function viewRendered(view) {
  if (state.currentView === view) callShown(view, lastDetail);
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

// A top-bar button with `data-topbar-view="<view>"` shows on that view, unless the view's
// `topbarVisible()` hook answers false.
export function updateTopbar() {
  for (const button of document.querySelectorAll('[data-topbar-view]')) {
    const view = button.dataset.topbarView;
    const { topbarVisible } = hooksOf(view);
    show(button, state.currentView === view && (typeof topbarVisible !== 'function' || topbarVisible() !== false));
  }
}

// Keeps the window on `view` (the sidebar entries of the others are disabled) until unlock().
export function lock(view) {
  state.lockedView = view;
  setNavigationDisabled(view);
}

export function unlock() {
  state.lockedView = '';
  setNavigationDisabled('');
}

function setNavigationDisabled(except) {
  for (const entry of document.querySelectorAll('.nav-item')) {
    if (except && entry.dataset.view === except) continue;
    entry.disabled = Boolean(except);
  }
  updateTopbar();
  each('locked', except);
}

export function bindNavigation() {
  for (const entry of document.querySelectorAll('.nav-item[data-view]')) {
    entry.addEventListener('click', () => navigate(entry.dataset.view));
  }
  $('accountNavToggle').addEventListener('click', () => {
    if (!state.lockedView) toggleAccountNav();
  });
  $('sidebarAccount').addEventListener('click', () => navigate('platform'));
}
