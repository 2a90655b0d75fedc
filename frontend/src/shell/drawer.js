// The burger drawer: navigation, the meetings with their marks, the filter.
import { escapeHtml } from '../state/format.js';
import { icons } from '../state/icons.js';
import { clock, recordedMs } from '../views/recorder.js';
import { meetingHref } from './links.js';

export function menuLink(href, icon, label, current = false, trailing = '') {
  const mark = current ? ' aria-current="page"' : '';
  return (
    `<a class="mn-link" href="${escapeHtml(href)}"${mark}><span class="mn-icon">${icon}</span>` +
    `<span class="mn-label">${escapeHtml(label)}</span>${trailing}</a>`
  );
}

function meetingMark(meeting, job) {
  if (meeting.recording) return '<span class="mn-count" data-strong>запись</span>';
  if (job) return `<span class="mn-count">${job.kind === 'transcribe' ? 'расшифровка' : 'ИИ'}</span>`;
  if (meeting.audio?.length > 0 && meeting.transcribed_at == null) {
    return '<span class="mn-dot" title="Не расшифровано"></span>';
  }
  return '';
}

function meetingRow(meeting, currentId, jobs) {
  const title = escapeHtml(meeting.title);
  const mark = meeting.id === currentId ? ' aria-current="page"' : '';
  return (
    `<a class="mn-link" data-rec-row href="${meetingHref(meeting.id)}" title="${title}"${mark}>` +
    `<span class="mn-label">${title}</span>${meetingMark(meeting, jobs.get(meeting.id))}</a>`
  );
}

function recordingEntry(route, recording) {
  if (!recording) return menuLink('#/new', icons.mic, 'Записать встречу', route.section === 'new');
  const label = recording.paused ? 'Запись на паузе' : 'Идёт запись';
  const timer = `<span class="mn-count" data-strong data-drawer-timer>${clock(recordedMs())}</span>`;
  return menuLink(meetingHref(recording.meeting_id), icons.record, label, false, timer);
}

export function drawerHtml({ route, recording, meetings, jobs }) {
  const rows = meetings.length
    ? meetings.map((meeting) => meetingRow(meeting, route.id, jobs)).join('')
    : '<p class="drawer-empty">Записей пока нет.</p>';
  return (
    '<div class="drawer-top"><a class="drawer-home" href="#/">Zandrik Dazo</a>' +
    `<button type="button" class="drawer-close" data-drawer-close aria-label="Закрыть меню">${icons.close}</button></div>` +
    '<aside class="mn">' +
    '<div class="mn-group"><nav class="mn-list" aria-label="Меню">' +
    menuLink('#/', icons.home, 'Главная', route.section === '') +
    '</nav></div><hr class="mn-rule">' +
    '<div class="mn-group"><nav class="mn-list" aria-label="Новая запись">' +
    recordingEntry(route, recording) +
    `<button type="button" class="mn-link" data-nav-pick><span class="mn-icon">${icons.file}</span>` +
    '<span class="mn-label">Добавить аудиофайл</span></button>' +
    '</nav></div><hr class="mn-rule">' +
    '<div class="mn-group drawer-repos">' +
    '<div class="mn-title drawer-group-row"><span>Записи</span>' +
    `<button type="button" class="drawer-icon" data-rec-search title="Найти запись…" aria-label="Найти запись…">${icons.search}</button></div>` +
    '<input class="drawer-filter" type="search" data-rec-filter placeholder="Найти запись…" aria-label="Найти запись…" hidden>' +
    rows +
    '</div><hr class="mn-rule">' +
    '<div class="mn-group"><nav class="mn-list" aria-label="Программа">' +
    menuLink('#/settings', icons.settings, 'Настройки', route.section === 'settings') +
    '</nav></div>' +
    '</aside>'
  );
}

export function filterDrawer(text) {
  const needle = String(text ?? '').trim().toLowerCase();
  for (const row of document.querySelectorAll('[data-rec-row]')) {
    row.hidden = needle !== '' && !row.textContent.toLowerCase().includes(needle);
  }
}

const closeFallbackMs = 260;

export function closeDrawer(drawer, reducedMotion = false) {
  if (!drawer?.open || drawer.classList.contains('is-closing')) return;
  if (reducedMotion) {
    drawer.open = false;
    return;
  }
  drawer.classList.add('is-closing');
  const body = [...drawer.children].find((child) => child.classList.contains('drawer-body'));
  let timer = 0;
  const onEnd = (event) => {
    if (event.target === body) finish();
  };
  const finish = () => {
    clearTimeout(timer);
    body?.removeEventListener('animationend', onEnd);
    if (!drawer.classList.contains('is-closing')) return;
    drawer.classList.remove('is-closing');
    drawer.open = false;
  };
  body?.addEventListener('animationend', onEnd);
  timer = setTimeout(finish, closeFallbackMs);
}
