import { showToast } from './toast.js';

export async function copyToClipboard(text, confirmation = 'Скопировано') {
  try {
    await writeClipboard(String(text));
    showToast(confirmation, 'ok');
  } catch (error) {
    showToast(error);
  }
}

// The asynchronous clipboard exists only in secure contexts, which the app's own
// scheme need not be; the selection copy works in any page.
async function writeClipboard(text) {
  if (navigator.clipboard?.writeText) {
    await navigator.clipboard.writeText(text);
    return;
  }
  const area = document.createElement('textarea');
  area.value = text;
  area.setAttribute('readonly', '');
  area.style.position = 'fixed';
  area.style.opacity = '0';
  document.body.append(area);
  area.select();
  const copied = document.execCommand('copy');
  area.remove();
  if (!copied) throw new Error('Не удалось скопировать');
}
