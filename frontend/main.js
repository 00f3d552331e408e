// Tessaly's page: the shell's entry. Everything the page knows comes from the backend's commands
// and events through the window's bridge; no framework, no build step, no browser storage.
//
// A view is one ES module, `views/<name>.js`, named in VIEW_MODULES below (a name without a module
// yet is skipped). It exports
//     export function init(shell) { ...; return hooks; }
// which the shell calls once, in the order of VIEW_MODULES, before the first status read.
//   Markup: the view renders its own static markup into its empty `<section data-view-panel="<name>">`
//     of index.html: `shell.render(shell.panel('<name>'), MARKUP)` (icons filled from `data-icon`).
//     Outside text goes in by textContent only, never into markup. Element ids start with the
//     view's name or are unique across the page. Its styles live in `views/<name>.css`, linked by
//     the module: `shell.linkStyle('./views/<name>.css')`; styles.css holds the shell's own.
//   Hooks (all optional): `shown(detail)` the view became visible (`shell.navigate(name, detail)`);
//     `status(status)` a new system status (flattened, see shell/status.js; also in
//     shell.state.status); `statusFailed(error)`; `statusReading()` the first read started;
//     `settingsChanged()` an action changed the Codex settings (forms showing them reload at the next
//     status); `locked(view)` the window was locked to a view ('' when unlocked); `topbarVisible()` false
//     hides the view's top-bar buttons (`data-topbar-view="<name>"` in index.html).
//   Events: `shell.listen('<event>', (payload, message) => ...)` during init.
//   Failures: the last failure of a setup run, a theme application or a lifecycle action is
//     `shell.state.lastErrorEnvelope` (shell/failures.js notes it from the commands' outcomes).
//   Services: `shell.toast(text, error)`; `shell.confirm(title, message, acceptLabel, danger)` (a
//     promise of true or false; title and message are strings, or lists of strings and outside(text)
//     parts for setWords in shell/dom.js); `shell.navigate(view, detail)`; `shell.refreshStatus()` (`{ during: name }` from the long action `name`, which
//     stays busy until the read has ended; the promise settles once the answer of this read, or of a
//     later one, is shown: only the newest read started is shown);
//     `shell.settingsChanged()`; `shell.lock(view)` / `shell.unlock()` around a run that keeps the
//     window on its view; `shell.setBusy(name, true|false)` around a long action (status reads and
//     `shell.isBusy()` callers wait); `shell.updateTopbar()` after a change `topbarVisible` reads.
//   Commands: `shell.invoke(name, args)` (a promise; the rejection is an error envelope or a text,
//     see shell/errors.js), only when `shell.hasBridge` (outside the program the page is a preview).
//   Mounting into another view: the host offers a container under a name,
//     `shell.provide('slot:<host>.<place>', element)`, and the guest renders into it with
//     `shell.use('slot:<host>.<place>', (container) => ...)`, called at once or when offered. The
//     same pair offers a function to other views: the help view's `shell.provide('copyDiagnostics',
//     fn)` shows the setup result's "复制诊断", which calls fn(); the setup view offers
//     'setup.lastResult', a function answering the last setup result (or null).
//   Top-level module code only declares; all work is done in init. Pure helpers may be imported
//     from shell/dom.js, shell/errors.js, shell/format.js and shell/icons.js; everything with state
//     comes through `shell`. A view never imports another view.
import { hasBridge, invoke as bridgeInvoke, listen as bridgeListen } from './shell/bridge.js';
import { $, show, hydrateIcons } from './shell/dom.js';
import { state, isBusy } from './shell/state.js';
import { register, each, listen, listenedEvents, dispatch, provide, use, report } from './shell/views.js';
import { navigate, updateTopbar, lock, unlock, bindNavigation } from './shell/navigation.js';
import { refreshStatus, refreshOnFocus, busyEnded } from './shell/status.js';
import { showToast } from './shell/toast.js';
import { requestConfirmation, bindDialog } from './shell/dialog.js';
import { mark, markAfterPaint, markDocument } from './shell/marks.js';
import { trackFailures, setupEnded } from './shell/failures.js';

const invoke = trackFailures(bridgeInvoke);

const VIEW_MODULES = [
  'overview',
  'setup',
  'platform',
  'recharge',
  'invite',
  'account',
  'appearance',
  'diagnostics',
  'updates',
];

const shell = Object.freeze({
  hasBridge,
  invoke,
  state,
  listen,
  provide,
  use,
  navigate,
  updateTopbar,
  lock,
  unlock() {
    unlock();
    busyEnded();
  },
  isBusy,
  setBusy(name, busy) {
    if (busy) state.busy.add(name);
    else state.busy.delete(name);
    if (!busy) busyEnded();
  },
  refreshStatus,
  settingsChanged: () => each('settingsChanged'),
  toast: showToast,
  confirm: requestConfirmation,
  panel: (name) => document.querySelector(`[data-view-panel="${name}"]`),
  render(container, markup) {
    container.innerHTML = markup;
    hydrateIcons(container);
    return container;
  },
  linkStyle(href) {
    if (document.querySelector(`link[rel=stylesheet][href="${href}"]`)) return;
    const link = document.createElement('link');
    link.rel = 'stylesheet';
    link.href = href;
    document.head.append(link);
  },
});

// A module that is not there (a view not built yet) fails to load with a TypeError and is skipped.
async function loadViews(names) {
  const loaded = await Promise.allSettled(names.map((name) => import(`./views/${name}.js`)));
  loaded.forEach((result, index) => {
    const name = names[index];
    if (result.status === 'rejected') {
      if (!(result.reason instanceof TypeError)) report(result.reason);
      return;
    }
    try {
      register(name, result.value.init(shell));
    } catch (error) {
      report(error);
    }
  });
}

// Resolves once the frame that shows the page as it is now has been painted.
const afterPaint = () => new Promise((resolve) => requestAnimationFrame(() => setTimeout(resolve, 0)));

async function subscribe() {
  for (const name of listenedEvents()) {
    try {
      await bridgeListen(name, (message) => dispatch(name, message));
    } catch {
      return;
    }
  }
}

async function start() {
  markDocument();
  mark('script-start');
  hydrateIcons();
  bindNavigation();
  bindDialog();
  listen('installer-finished', setupEnded);
  window.addEventListener('focus', refreshOnFocus);
  if (!hasBridge) show($('offlineBanner'), true);
  // The overview is what a start shows: it is painted before the other views are rendered.
  const [first, ...rest] = VIEW_MODULES;
  await loadViews([first]);
  updateTopbar();
  mark('overview-rendered');
  await afterPaint();
  mark('overview-painted');
  // Before any setup that frame showed the guide, a newcomer's first screen (the first-paint benchmark).
  const guide = $('overviewGuide');
  if (guide && !guide.classList.contains('hidden')) mark('guide-painted');
  await loadViews(rest);
  updateTopbar();
  // The shell and every view's static markup are on the page; the status comes later.
  document.documentElement.dataset.shell = 'ready';
  mark('views-rendered');
  markAfterPaint('shell-painted');
  if (!hasBridge) return;
  subscribe();
  refreshStatus();
}

start();
