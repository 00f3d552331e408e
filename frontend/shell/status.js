// The system status: read from the backend at start, after actions and on window focus (at most
// every 10 s), flattened, and handed to every view's `status(status)` hook; a failed read goes to
// `statusFailed(error)`, a first read under way to `statusReading()`.
import { hasBridge, invoke } from './bridge.js';
import { state, isBusy, isBusyBesides } from './state.js';
import { each } from './views.js';
import { mark, markAfterPaint } from './marks.js';

const FOCUS_REFRESH_MS = 10000;
let statusAnswered = false;
let statusShown = false;

export function flattenStatus(raw) {
  const status = { ...(raw || {}) };
  const app = status.app || {};
  const router = status.router || {};
  const config = status.config || {};
  status.appInstalled = app.installed ?? false;
  status.appState = app.state ?? (status.appInstalled ? 'installed' : 'not_installed');
  status.appTrusted = app.trusted ?? false;
  status.appSource = app.source ?? 'unknown';
  status.appName = app.name ?? 'Codex';
  status.appVersion = app.version ?? null;
  status.appDetail = app.detail ?? '';
  // No desktop app: only the Codex CLI, or nothing where only the CLI is installed (Linux).
  status.withoutApp =
    status.appSource === 'codex-cli' ||
    (!status.appInstalled && status.appState !== 'needs_repair' && status.platform === 'Linux');
  status.configPresent = config.present ?? false;
  status.configPath = config.path ?? '';
  // "verified", "user_model" (the saved service with a model the user chose in config.toml),
  // "missing", "stale" (settings that name the managed provider but no longer work), "unparsable",
  // "refused", "unchecked" (the Codex CLI did not answer whether it loads the file), "user_provider"
  // or "rollback_failed".
  status.configState = config.state ?? (status.configPresent ? 'verified' : 'missing');
  status.configBroken = status.configState === 'stale';
  // A file Codex will not load ("unparsable", "refused") or could not check ("unchecked"): the
  // sentence says where and what to do.
  status.configUnloadable =
    status.configState === 'unparsable' || status.configState === 'refused' || status.configState === 'unchecked';
  status.configDetail = config.detail ?? '';
  // Codex uses a provider of the user's own ("user_provider").
  status.userProvider = status.configState === 'user_provider' ? (config.provider ?? '') : '';
  status.routerReachable = router.reachable ?? false;
  status.routerDetail = router.detail ?? '';
  status.configuredGateway = router.gateway ?? null;
  // A saved service that Codex no longer reads (after a disconnect): reachable, but not in use.
  status.routerNotInUse = !status.configPresent && Boolean(status.configuredGateway) && status.routerReachable;
  // The model Codex uses: the one the user chose in config.toml, else the saved one.
  status.savedModel = router.model ?? null;
  status.userModel = status.configState === 'user_model' ? (config.model ?? '') : '';
  status.configuredModel = status.userModel || status.savedModel;
  status.keyConfigured = router.keyConfigured ?? false;
  status.backupAvailable = config.backupAvailable ?? false;
  status.ready = status.overall === 'ready';
  return status;
}

// What a result shown beside the status depends on: two reads with the same key found the same state.
export function statusKey(status) {
  const s = status || {};
  return JSON.stringify([
    s.overall,
    s.appState,
    s.appInstalled,
    s.configState,
    s.configPresent,
    s.backupAvailable,
    s.routerReachable,
    s.configuredGateway,
    s.configuredModel,
    s.keyConfigured,
  ]);
}

// Put off while the window is locked or busy: a read asked for then runs when the last long action
// ends (`busyEnded`), unless a read has started since. A long action that reads the status as its last
// step names itself (`during`), and stays busy until the read has ended.
let readWanted = false;
// Reads are numbered as they start; only the answer of the newest one started is shown, so that an
// earlier read answering late (a focus refresh, a slow first read) cannot show what no longer holds.
let readsStarted = 0;
let newestRead = Promise.resolve();

export function refreshStatus({ during = '' } = {}) {
  if (!hasBridge) return Promise.resolve();
  if (isBusyBesides(during)) {
    readWanted = true;
    return Promise.resolve();
  }
  readWanted = false;
  if (!state.status) each('statusReading');
  readsStarted += 1;
  newestRead = readStatus(readsStarted);
  return newestRead;
}

// Resolves once the answer of read `number`, or of a read started after it, is shown.
async function readStatus(number) {
  let answer;
  let failure;
  let failed = false;
  try {
    answer = await invoke('get_system_status');
    if (!statusAnswered) mark('status-answered');
    statusAnswered = true;
  } catch (error) {
    failure = error;
    failed = true;
  }
  if (number !== readsStarted) {
    await newestRead;
    return;
  }
  if (failed) {
    state.statusReadFailed = true;
    each('statusFailed', failure);
  } else {
    state.status = flattenStatus(answer);
    state.statusReadFailed = false;
    each('status', state.status);
  }
  // The overview shows the first answer, a status or a failure.
  if (!statusShown) markAfterPaint('overview-filled');
  statusShown = true;
}

export function busyEnded() {
  if (readWanted && !isBusy()) refreshStatus();
}

export function refreshOnFocus() {
  const now = Date.now();
  if (now - state.lastAutoRefresh < FOCUS_REFRESH_MS) return;
  state.lastAutoRefresh = now;
  refreshStatus();
}
