// Small DOM helpers shared by the shell and the views.
import { ICONS } from './icons.js';

export const $ = (id) => document.getElementById(id);

export function show(element, visible) {
  element.classList.toggle('hidden', !visible);
}

export function setIcon(element, name, spin = false) {
  if (!element) return;
  element.innerHTML = ICONS[name] || '';
  element.classList.toggle('spin', spin);
}

// Fills every `data-icon` element below `root`.
export function hydrateIcons(root = document) {
  for (const element of root.querySelectorAll('[data-icon]')) {
    element.innerHTML = ICONS[element.dataset.icon] || '';
  }
}

export function setBadge(element, text, look) {
  element.textContent = text;
  element.className = `badge ${look}`;
}

export function escapeHtml(value) {
  return String(value ?? '').replace(/[&<>"']/g, (c) => `&#${c.charCodeAt(0)};`);
}
