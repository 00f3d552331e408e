// What the shell knows; each view keeps its own state in its module.
export const state = {
  status: null, // the last system status read, flattened (shell/status.js)
  statusReadFailed: false, // set after a failed read, until a read succeeds again
  currentView: 'overview',
  lockedView: '', // while set, navigation stays on this view and the other entries are disabled
  busy: new Set(), // names of long actions going on; status reads wait for them to end
  lastAutoRefresh: 0,
  // The last failure of a setup run, a theme application or a lifecycle action (shell/failures.js):
  // its error envelope (null when it carried none) and the command that failed ('' when none).
  lastErrorEnvelope: null,
  lastErrorOperation: '',
};

export function isBusy() {
  return state.lockedView !== '' || state.busy.size > 0;
}

// Busy with anything but the long action `own` (whose own steps may go on).
export function isBusyBesides(own) {
  return state.lockedView !== '' || [...state.busy].some((name) => name !== own);
}
