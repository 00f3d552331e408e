// Small DOM helpers shared by the shell and the views.
import { ICONS } from './icons.js';
import { balancedIsolates } from './format.js';

export const $ = (id) => document.getElementById(id);

export function show(element, visible) {
  element.classList.toggle('hidden', !visible);
}

export function setIcon(element, name, spin = false) {
  if (!element) return;
  element.innerHTML = ICONS[name] || '';
  element.classList.toggle('spin', spin);
}

// Fills every empty `data-icon` element below `root` (one filled already keeps its icon).
export function hydrateIcons(root = document) {
  for (const element of root.querySelectorAll('[data-icon]')) {
    if (!element.firstChild) element.innerHTML = ICONS[element.dataset.icon] || '';
  }
}

export function setBadge(element, text, look) {
  element.textContent = text;
  element.className = `badge ${look}`;
}

// An outside text among the page's own words, for setWords.
export const outside = (text) => ({ outside: text });

// Sets the text of `element` from `words`: a string, or a list of the page's own strings and
// outside(text) parts. Each outside part goes in a <bdi> of its own, isolated, so that its direction
// marks (an override it leaves open) cannot reorder the words around it.
export function setWords(element, words) {
  if (!Array.isArray(words)) {
    element.textContent = String(words ?? '');
    return;
  }
  element.replaceChildren(
    ...words.map((part) => {
      if (typeof part !== 'object' || part === null) return String(part ?? '');
      const bdi = document.createElement('bdi');
      bdi.textContent = balancedIsolates(part.outside);
      return bdi;
    }),
  );
}

// A status panel (the overview's readiness, the account's login): its look ("ready", "attention" or
// "loading"), the icon of that look, and the title and text as words for setWords, so that outside
// text in them (a model's name, an account's e-mail) is isolated.
export function setStatusPanel(ids, look, title, text) {
  const panel = $(ids.panel);
  panel.classList.remove('ready', 'attention', 'loading');
  panel.classList.add(look);
  const holder = $(ids.icon);
  const icon = document.createElement('span');
  icon.className = 'icon';
  holder.replaceChildren(icon);
  setIcon(icon, look === 'ready' ? 'check' : look === 'attention' ? 'alert' : 'loader', look === 'loading');
  setWords($(ids.title), title);
  setWords($(ids.text), text);
}
