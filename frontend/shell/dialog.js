// The confirmation dialog: one request at a time; a second request cancels the first. Cancel,
// the backdrop and Escape close it as cancelled, and the focus goes back where it was. It opens
// with the focus on its accept button, or on 取消 for a dangerous one, so that an Enter pressed
// straight after the click that opened it cannot delete or uninstall anything. While it is
// open the page behind it is inert and Tab and Shift+Tab go round the dialog's own buttons. The
// title and the message are words for setWords: a string, or a list with outside texts in it.
import { $, show, setWords } from './dom.js';

let resolver = null;
let returnFocus = null;

const frame = () => document.querySelector('.frame');

export function requestConfirmation(title, message, acceptLabel = '确认', danger = false) {
  if (resolver) closeConfirmation(false);
  returnFocus = document.activeElement;
  setWords($('confirmTitle'), title);
  setWords($('confirmMessage'), message);
  $('confirmAcceptButton').textContent = acceptLabel;
  $('confirmOverlay').classList.toggle('danger', danger);
  $('confirmAcceptButton').classList.toggle('danger', danger);
  frame().inert = true;
  show($('confirmOverlay'), true);
  const first = danger ? $('confirmCancelButton') : $('confirmAcceptButton');
  setTimeout(() => first.focus(), 0);
  return new Promise((resolve) => {
    resolver = resolve;
  });
}

function closeConfirmation(accepted) {
  show($('confirmOverlay'), false);
  frame().inert = false;
  const resolve = resolver;
  resolver = null;
  const returnTo = returnFocus;
  returnFocus = null;
  if (resolve) resolve(accepted);
  setTimeout(() => {
    if (returnTo && returnTo.isConnected && typeof returnTo.focus === 'function') returnTo.focus();
  }, 0);
}

// Tab from the last button goes to the first, Shift+Tab from the first to the last; from anywhere
// else (the focus on the message after a click, or lost) to the first or the last.
function keepTabInside(event) {
  const buttons = [$('confirmCancelButton'), $('confirmAcceptButton')];
  const at = buttons.indexOf(document.activeElement);
  const next = event.shiftKey
    ? at <= 0
      ? buttons.length - 1
      : at - 1
    : at === -1 || at === buttons.length - 1
      ? 0
      : at + 1;
  event.preventDefault();
  buttons[next].focus();
}

// WebKitGTK on X11 reports Shift+Tab (ISO_Left_Tab) with the key "Unidentified": its code and key
// code still say Tab.
const isTab = (event) => event.key === 'Tab' || event.code === 'Tab' || event.keyCode === 9;

export function bindDialog() {
  $('confirmCancelButton').addEventListener('click', () => closeConfirmation(false));
  $('confirmAcceptButton').addEventListener('click', () => closeConfirmation(true));
  $('confirmOverlay').addEventListener('click', (event) => {
    if (event.target === $('confirmOverlay')) closeConfirmation(false);
  });
  document.addEventListener('keydown', (event) => {
    if (!resolver) return;
    if (event.key === 'Escape') closeConfirmation(false);
    else if (isTab(event)) keepTabInside(event);
  });
}
