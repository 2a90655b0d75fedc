// The home page: an invitation to record or import, the key notice and the meetings.
import { api, files } from '../core/bridge.js';
import { addAudioFile } from '../state/flows.js';
import { escapeHtml, formatDate, formatDuration, meetingDurationMs } from '../state/format.js';
import { onRecordingChange, recordingState } from '../state/recording.js';
import { meetingHref } from '../shell/links.js';
import { bindRecording, recordingPanel } from './recorder.js';

function heroHtml() {
  if (recordingState.recording) return `<section class="hero is-live">${recordingPanel()}</section>`;
  return (
    '<section class="hero"><h1>Запиши встречу</h1>' +
    '<p class="hero-text">Zoom, Google Dazo, Телемост — что угодно. Запишутся собеседники и ты, потом — расшифровка, конспект и задачи.</p>' +
    '<a class="ui-btn hero-btn" href="#/new">Записать</a></section>' +
    '<section class="hero drop"><p>Уже есть запись? Перетащи аудиофайл сюда или ' +
    '<button type="button" class="link-btn" data-pick>выбери файл</button>.</p>' +
    '<p class="small muted">mp3, m4a, wav, aiff, flac, ogg</p></section>'
  );
}

export function statusBadge(meeting) {
  const hasAudio = meeting.audio?.length > 0;
  if (meeting.recording) return '<span class="status status-live">Идёт запись</span>';
  if (hasAudio && meeting.transcribed_at != null) return '<span class="status">Расшифровано</span>';
  if (hasAudio) return '<span class="status status-todo">Не расшифровано</span>';
  return '<span class="status">Нет звука</span>';
}

export function metaLine(meeting) {
  return [formatDate(meeting.created_at), formatDuration(meetingDurationMs(meeting))]
    .filter((part) => part !== '')
    .join(' · ');
}

function recordListHtml(meetings) {
  if (meetings.length === 0) return '';
  const rows = meetings
    .map(
      (meeting) =>
        `<a class="record" data-row href="${meetingHref(meeting.id)}">` +
        `<span class="record-title">${escapeHtml(meeting.title)}</span>` +
        `<span class="record-meta small muted">${escapeHtml(metaLine(meeting))}</span>` +
        `${statusBadge(meeting)}</a>`,
    )
    .join('');
  return (
    '<section class="records"><div class="records-head"><h2>Записи</h2></div>' +
    '<input class="input records-filter" type="search" data-filter placeholder="Найти запись…" aria-label="Найти запись…">' +
    `<div class="record-list">${rows}</div>` +
    '<p class="small muted" data-nothing hidden>Ничего не нашлось.</p></section>'
  );
}

function noticeHtml(settings) {
  if (settings?.openrouter_key) return '';
  return '<p class="notice">Чтобы расшифровывать записи, подключи ИИ — <a href="#/settings">это минута</a>.</p>';
}

function bindFilter(root) {
  const field = root.querySelector('[data-filter]');
  if (!field) return;
  const nothing = root.querySelector('[data-nothing]');
  field.addEventListener('input', () => {
    const needle = field.value.trim().toLowerCase();
    let visible = 0;
    for (const row of root.querySelectorAll('[data-row]')) {
      row.hidden = needle !== '' && !row.textContent.toLowerCase().includes(needle);
      if (!row.hidden) visible += 1;
    }
    if (nothing) nothing.hidden = visible !== 0;
  });
}

export async function homeView(root, scope) {
  const [settings, meetings] = await Promise.all([api.getSettings(), api.listMeetings()]);
  if (!scope.alive) return;
  let renderScope = null;
  const render = () => {
    renderScope?.dispose();
    renderScope = scope.child();
    root.innerHTML = `<div class="home">${heroHtml()}${noticeHtml(settings)}${recordListHtml(meetings ?? [])}</div>`;
    bindFilter(root);
    for (const pick of root.querySelectorAll('[data-pick]')) {
      pick.addEventListener('click', async () => addAudioFile(await files.pickAudio().catch(() => null)));
    }
    bindRecording(root, renderScope, () => {});
  };
  render();
  let shown = JSON.stringify(recordingState.recording);
  scope.add(
    onRecordingChange(() => {
      const now = JSON.stringify(recordingState.recording);
      if (!scope.alive || now === shown) return;
      const previous = JSON.parse(shown);
      shown = now;
      if (previous && !recordingState.recording) {
        location.hash = meetingHref(previous.meeting_id);
        return;
      }
      render();
    }),
  );
}
