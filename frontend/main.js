// Tessaly's page: the shell's entry. Everything the page knows comes from the backend's commands
// and events through the window's bridge; no framework, no build step, no browser storage.
//
// A view is one ES module, `views/<name>.js`, named in VIEW_MODULES below (a name without a module
// yet is skipped). It exports
//     export function init(shell) { ...; return hooks; }
// which the shell calls once, in the order of VIEW_MODULES: the first (the overview) before the
// first status read is asked for, the others once the overview shows its answer (or one of them is
// opened), one task each.
//   Markup: the view renders its own static markup into its empty `<section data-view-panel="<name>">`
//     of index.html: `shell.render(shell.panel('<name>'), MARKUP)` (icons filled from `data-icon`).
//     The first view's MARKUP is one template literal without `${...}` or escapes: the window's
//     build renders it into index.html (`data-prerendered`), where render keeps it.
//     Outside text goes in by textContent only, never into markup. Element ids start with the
//     view's name or are unique across the page. Its styles live in `views/<name>.css`, linked by
//     the module: `shell.linkStyle('./views/<name>.css')`; styles.css holds the shell's own.
//   Hooks (all optional): `shown(detail)` the view became visible (`shell.navigate(name, detail)`);
//     `status(status)` a new system status (flattened, see shell/status.js; also in
//     shell.state.status); `statusFailed(error)`; `statusReading()` the first read started (a view
//     initialised after a status hook was called gets that call at once: the newest status, and a
//     failure or a first read under way since; `shown()` when it is the view shown by then);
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
//     'setup.lastResult', a function answering the last setup result (or null). The shell offers
//     'views.started' once every view has been initialised (for a place to fall back on when no
//     view offered one): views are initialised in tasks of their own, so a view never waits for
//     the others with a timer.
//   Top-level module code only declares; all work is done in init. Pure helpers may be imported
//     from shell/dom.js, shell/errors.js, shell/format.js and shell/icons.js; everything with state
//     comes through `shell`. A view never imports another view.
import { hasBridge, invoke as bridgeInvoke, listen as bridgeListen } from './shell/bridge.js';
import { $, show, hydrateIcons } from './shell/dom.js';
import { state, isBusy } from './shell/state.js';
import { register, each, listen, listenedEvents, dispatch, provide, use, report } from './shell/views.js';
import { whenViewWanted } from './shell/views.js';
import { navigate, updateTopbar, lock, unlock, bindNavigation, viewRendered } from './shell/navigation.js';
import { refreshStatus, refreshOnFocus, busyEnded } from './shell/status.js';
import { showToast } from './shell/toast.js';
import { requestConfirmation, bindDialog } from './shell/dialog.js';
import { mark, markAt, markAfterPaint, markDocument } from './shell/marks.js';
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
    // The window's page comes with the first view rendered (`data-prerendered`): it is kept.
    if (container.hasAttribute('data-prerendered')) container.removeAttribute('data-prerendered');
    else container.innerHTML = markup;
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
// The modules are fetched together; each view is initialised in a task of its own (after `between`),
// so that an answer that comes meanwhile, the first status above all, is shown before the next one.
async function loadViews(names, between = null) {
  const loading = names.map((name) =>
    import(`./views/${name}.js`).then(
      (module) => ({ module }),
      (error) => ({ error }),
    ),
  );
  for (const [index, name] of names.entries()) {
    const { module, error } = await loading[index];
    if (between) await between();
    if (error) {
      if (!(error instanceof TypeError)) report(error);
      continue;
    }
    try {
      register(name, module.init(shell));
      // A view rendered after the page went to it is shown now.
      if (between) viewRendered(name);
    } catch (failure) {
      report(failure);
    }
  }
}

// Resolves once the frame that shows the page as it is now has been painted.
const afterPaint = () => new Promise((resolve) => requestAnimationFrame(() => setTimeout(resolve, 0)));
// Resolves in a later task, after what is waiting to run.
const nextTask = () => new Promise((resolve) => setTimeout(resolve, 0));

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
  // The overview is what a start shows. Its status is asked for as soon as it is rendered, so that
  // the backend reads it while that frame is painted, and the other views are rendered once it is
  // shown (nothing holds up its frame), or at once when one of them is opened.
  const [first, ...rest] = VIEW_MODULES;
  await loadViews([first]);
  updateTopbar();
  document.documentElement.dataset.shell = 'overview';
  mark('overview-rendered');
  const firstRead = hasBridge ? refreshStatus() : null;
  // The window's page comes with the overview, whose first frame was painted before this script ran
  // (at the time it was given in __TESSALY_FIRST_FRAME__); elsewhere it is painted now.
  let painted = window.__TESSALY_FIRST_FRAME__;
  if (painted === undefined) {
    await afterPaint();
    painted = performance.now();
  }
  markAt('overview-painted', painted);
  // Before any setup that frame showed the guide, a newcomer's first screen (the first-paint benchmark).
  const guide = $('overviewGuide');
  if (guide && !guide.classList.contains('hidden')) markAt('guide-painted', painted);
  if (firstRead) await Promise.race([firstRead.then(afterPaint), whenViewWanted()]);
  await loadViews(rest, nextTask);
  updateTopbar();
  // The shell and every view's static markup are on the page.
  provide('views.started', true);
  document.documentElement.dataset.shell = 'ready';
  mark('views-rendered');
  markAfterPaint('shell-painted');
  if (hasBridge) subscribe();
}

start();
