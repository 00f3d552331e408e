// The toast: one message at a time, cleared 3 s after the latest.
import { $ } from './dom.js';

const TOAST_MS = 3000;
let toastTimer = 0;

export function showToast(message, error = false) {
  const toast = $('actionToast');
  toast.textContent = message;
  toast.classList.toggle('error', error);
  toast.classList.toggle('visible', Boolean(message));
  clearTimeout(toastTimer);
  toastTimer = setTimeout(() => {
    toast.textContent = '';
    toast.classList.remove('visible');
  }, TOAST_MS);
}
