// The last failure of the operations whose failure selects the repair plan: a setup run, a theme
// application, a restore of the settings and a lifecycle action. One record for the page: the newest failure wins, and a
// later success of the same operation clears it. The shell sees every command's outcome, so no
// view has to report its own.
import { errorEnvelope } from './errors.js';
import { state } from './state.js';

const TRACKED = new Set(['start_setup', 'apply_appearance', 'restore_codex_config', 'run_lifecycle_action']);
// Setup runs already counted: a run ends twice, as its event and as the command's answer.
const endedRuns = new Set();

function failed(operation, error) {
  state.lastErrorOperation = operation;
  state.lastErrorEnvelope = errorEnvelope(error);
}

function succeeded(operation) {
  if (state.lastErrorOperation !== operation) return;
  state.lastErrorOperation = '';
  state.lastErrorEnvelope = null;
}

// The end record of a setup run (an InstallerFinished), from the event or from the answer.
export function setupEnded(record) {
  if (!record || typeof record !== 'object' || typeof record.success !== 'boolean') return;
  if (record.operationId) {
    if (endedRuns.has(record.operationId)) return;
    endedRuns.add(record.operationId);
  }
  if (record.success) succeeded('start_setup');
  else failed('start_setup', record.error);
}

// `invoke` that notes the outcome of the tracked commands before the caller sees it.
export function trackFailures(invoke) {
  return async (name, args) => {
    if (!TRACKED.has(name)) return invoke(name, args);
    let value;
    try {
      value = await invoke(name, args);
    } catch (error) {
      failed(name, error);
      throw error;
    }
    if (name === 'start_setup') setupEnded(value);
    else succeeded(name);
    return value;
  };
}
