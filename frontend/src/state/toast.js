import { errorText } from './format.js';

const shownMs = { error: 8000, ok: 2000 };

export function showToast(message, kind = 'error') {
  const toast = document.getElementById('toast');
  if (!toast) return;
  const isError = kind !== 'ok';
  toast.textContent = isError ? errorText(message) : String(message);
  toast.className = `toast ${isError ? 'is-error' : 'is-ok'}`;
  toast.hidden = false;
  clearTimeout(Number(toast.dataset.timer));
  const timer = setTimeout(() => {
    toast.hidden = true;
  }, isError ? shownMs.error : shownMs.ok);
  toast.dataset.timer = String(Number(timer));
}
