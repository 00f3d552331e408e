// The confirmation dialog: one request at a time; a second request cancels the first. Cancel,
// the backdrop and Escape close it as cancelled, and the focus goes back where it was.
import { $, show } from './dom.js';

let resolver = null;
let returnFocus = null;

export function requestConfirmation(title, message, acceptLabel = '确认', danger = false) {
  if (resolver) closeConfirmation(false);
  returnFocus = document.activeElement;
  $('confirmTitle').textContent = title;
  $('confirmMessage').textContent = message;
  $('confirmAcceptButton').textContent = acceptLabel;
  $('confirmOverlay').classList.toggle('danger', danger);
  $('confirmAcceptButton').classList.toggle('danger', danger);
  show($('confirmOverlay'), true);
  setTimeout(() => $('confirmAcceptButton').focus(), 0);
  return new Promise((resolve) => {
    resolver = resolve;
  });
}

function closeConfirmation(accepted) {
  show($('confirmOverlay'), false);
  const resolve = resolver;
  resolver = null;
  const returnTo = returnFocus;
  returnFocus = null;
  if (resolve) resolve(accepted);
  setTimeout(() => {
    if (returnTo && returnTo.isConnected && typeof returnTo.focus === 'function') returnTo.focus();
  }, 0);
}

export function bindDialog() {
  $('confirmCancelButton').addEventListener('click', () => closeConfirmation(false));
  $('confirmAcceptButton').addEventListener('click', () => closeConfirmation(true));
  $('confirmOverlay').addEventListener('click', (event) => {
    if (event.target === $('confirmOverlay')) closeConfirmation(false);
  });
  document.addEventListener('keydown', (event) => {
    if (event.key === 'Escape' && resolver) closeConfirmation(false);
  });
}
