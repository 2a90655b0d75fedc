// Text and number helpers shared by every view.

export function formatDuration(ms) {
  if (!(ms > 0)) return '';
  if (ms < 60000) return 'меньше минуты';
  const minutes = Math.floor(ms / 60000 + 0.5);
  if (minutes < 60) return `${minutes} мин`;
  return `${Math.floor(minutes / 60)} ч ${minutes % 60} мин`;
}

// A sentence begins with a capital.
export function capitalized(text) {
  return text.charAt(0).toUpperCase() + text.slice(1);
}

export function meetingDurationMs(meeting) {
  let longest = 0;
  for (const track of meeting?.audio ?? []) longest = Math.max(longest, Number(track.duration_ms) || 0);
  return longest;
}

const dateFormat = new Intl.DateTimeFormat('ru-RU', {
  day: 'numeric',
  month: 'short',
  hour: '2-digit',
  minute: '2-digit',
});

export function formatDate(text) {
  const instant = new Date(text);
  return Number.isNaN(instant.getTime()) ? '' : dateFormat.format(instant);
}

export function errorText(value) {
  if (typeof value === 'string') return value;
  if (value instanceof Error) return value.message;
  if (value && typeof value === 'object' && typeof value.message === 'string') return value.message;
  return String(value);
}

export function escapeHtml(value) {
  if (value === null || value === undefined) return '';
  return String(value)
    .replaceAll('&', '&amp;')
    .replaceAll('<', '&lt;')
    .replaceAll('>', '&gt;')
    .replaceAll('"', '&quot;')
    .replaceAll("'", '&#39;');
}

export function requireElement(root, selector) {
  const element = root.querySelector(selector);
  if (!element) throw new Error(`нет элемента ${selector}`);
  return element;
}

export async function withBusyButton(button, busyLabel, action) {
  const label = button.textContent;
  button.disabled = true;
  button.textContent = busyLabel;
  try {
    return await action();
  } finally {
    button.disabled = false;
    button.textContent = label;
  }
}
