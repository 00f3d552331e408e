// The window's bridge: commands and events of the backend. Outside the program there is none and
// the page is a preview.

const bridge = window.__TESSALY__;

export const hasBridge = Boolean(bridge && bridge.core && bridge.event);

export function invoke(name, args) {
  return args === undefined ? bridge.core.invoke(name) : bridge.core.invoke(name, args);
}

export function listen(name, handler) {
  return bridge.event.listen(name, handler);
}
