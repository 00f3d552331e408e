// The registered views and what they share: their hooks, the backend's events and named values
// (containers to mount into, functions that one view offers the others). Views register one by one
// as the page starts, and the first status read may be under way or answered by then: a view
// registered later is given what the others were told of the status (replayed below).

const views = new Map(); // name -> hooks returned by the view's init
const handlers = new Map(); // event name -> [handler]
const provided = new Map(); // value name -> value
const waiting = new Map(); // value name -> [callback]

// Reports a failure of one view without stopping the others.
export function report(error) {
  setTimeout(() => {
    throw error;
  }, 0);
}

// The status hooks whose last calls a view registered later still needs: the newest status, and a
// failure or a first read under way since.
const STATUS_HOOKS = new Set(['statusReading', 'status', 'statusFailed']);
let statusCalls = []; // [hook, args] in the order they were made

function keepStatusCall(hook, args) {
  if (hook === 'status') statusCalls = [];
  else statusCalls = statusCalls.filter(([kept]) => kept !== hook);
  statusCalls.push([hook, args]);
}

function call(hooks, hook, args) {
  if (typeof hooks[hook] !== 'function') return;
  try {
    hooks[hook](...args);
  } catch (error) {
    report(error);
  }
}

export function register(name, hooks) {
  const registered = hooks && typeof hooks === 'object' ? hooks : {};
  views.set(name, registered);
  for (const [hook, args] of statusCalls) call(registered, hook, args);
}

export function hooksOf(name) {
  return views.get(name) || {};
}

// Resolves once the page is asked to show a view that has not registered yet (`wantView`).
let viewWanted;
const viewWantedOnce = new Promise((resolve) => {
  viewWanted = resolve;
});
export const whenViewWanted = () => viewWantedOnce;

export function wantView(name) {
  if (!views.has(name)) viewWanted();
}

// Calls `hook` of every view that has it, in registration order.
export function each(hook, ...args) {
  if (STATUS_HOOKS.has(hook)) keepStatusCall(hook, args);
  for (const hooks of views.values()) call(hooks, hook, args);
}

export function listen(event, handler) {
  if (!handlers.has(event)) handlers.set(event, []);
  handlers.get(event).push(handler);
}

export function listenedEvents() {
  return [...handlers.keys()];
}

export function dispatch(event, message) {
  for (const handler of handlers.get(event) || []) {
    try {
      handler(message ? message.payload : undefined, message);
    } catch (error) {
      report(error);
    }
  }
}

export function provide(name, value) {
  provided.set(name, value);
  const callbacks = waiting.get(name) || [];
  waiting.delete(name);
  for (const callback of callbacks) {
    try {
      callback(value);
    } catch (error) {
      report(error);
    }
  }
}

export function use(name, callback) {
  if (provided.has(name)) {
    callback(provided.get(name));
    return;
  }
  if (!waiting.has(name)) waiting.set(name, []);
  waiting.get(name).push(callback);
}
