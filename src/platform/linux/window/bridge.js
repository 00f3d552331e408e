// Runs at document start in the application's own pages (top frame only): the page's one way to the
// backend. Commands go through the "tessaly" script message handler and come back as one tagged
// text: "v" + JSON (value), "r" + JSON (rejection value) or "e" + text (refused). Events arrive by
// a call of the dispatcher below with the event name and the payload's JSON text as arguments.
(() => {
  'use strict';
  if (Object.prototype.hasOwnProperty.call(window, '__TESSALY__')) return;
  const handlers = window.webkit && window.webkit.messageHandlers;
  const channel = handlers && handlers.tessaly;
  if (!channel) return;
  const post = channel.postMessage.bind(channel);
  const parse = JSON.parse;
  const stringify = JSON.stringify;

  const textOf = (reason) =>
    reason && typeof reason === 'object' && typeof reason.message === 'string' ? reason.message : String(reason);

  const decode = (answer) => {
    if (typeof answer !== 'string' || answer.length === 0) throw 'the window gave no answer';
    const body = answer.slice(1);
    if (answer[0] === 'v') return parse(body);
    if (answer[0] === 'r') throw parse(body);
    throw body;
  };

  // A page that starts a shell (<html data-shell="starting">) sends no command until it has put its
  // first view in place (data-shell is no longer "starting"): calls made until then wait for that,
  // and go out in order, while the first frame is painted.
  let started = false;
  let firstView = null;
  const untilFirstView = () => {
    if (firstView) return started ? null : firstView;
    const root = document.documentElement;
    if (!root || root.dataset.shell !== 'starting') return null;
    firstView = new Promise((resolve) => {
      const watch = new MutationObserver(() => {
        if (root.dataset.shell === 'starting') return;
        watch.disconnect();
        started = true;
        resolve();
      });
      watch.observe(root, { attributes: true, attributeFilter: ['data-shell'] });
    });
    return firstView;
  };

  const send = (name, argsJson) => {
    let sent;
    try {
      sent = post({ cmd: String(name), args: argsJson });
    } catch (error) {
      return Promise.reject(textOf(error));
    }
    return Promise.resolve(sent).then(decode, (reason) => {
      throw textOf(reason);
    });
  };

  const invoke = (name, args) => {
    let argsJson;
    try {
      argsJson = args === undefined ? '{}' : stringify(args);
    } catch (error) {
      return Promise.reject(`${name}: the arguments cannot be sent (${textOf(error)})`);
    }
    if (typeof argsJson !== 'string') return Promise.reject(`${name}: the arguments cannot be sent`);
    const wait = untilFirstView();
    return wait ? wait.then(() => send(name, argsJson)) : send(name, argsJson);
  };

  // event name -> Map(listener id -> handler)
  const listeners = new Map();
  let nextListener = 1;

  const listen = (event, handler) => {
    if (typeof handler !== 'function') return Promise.reject('the event handler is not a function');
    const name = String(event);
    const id = nextListener++;
    if (!listeners.has(name)) listeners.set(name, new Map());
    listeners.get(name).set(id, handler);
    const unlisten = () => {
      const forName = listeners.get(name);
      if (!forName) return;
      forName.delete(id);
      if (forName.size === 0) listeners.delete(name);
    };
    return Promise.resolve(unlisten);
  };

  const dispatch = (event, payloadJson) => {
    const forName = listeners.get(event);
    if (!forName) return;
    for (const [id, handler] of Array.from(forName)) {
      let payload;
      try {
        payload = parse(payloadJson);
      } catch (error) {
        return;
      }
      try {
        handler({ event, id, payload });
      } catch (error) {
        setTimeout(() => {
          throw error;
        });
      }
    }
  };

  const fixed = (value) => ({ value, enumerable: false, configurable: false, writable: false });
  Object.defineProperty(window, '__TESSALY__', fixed(Object.freeze({
    core: Object.freeze({ invoke }),
    event: Object.freeze({ listen }),
  })));
  Object.defineProperty(window, '__TESSALY_DISPATCH__', fixed(dispatch));
})();
