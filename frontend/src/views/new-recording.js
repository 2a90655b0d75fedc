// The page of "#/new": an audio check of both sources before a recording starts.
import { api, events } from '../core/bridge.js';
import { errorText, escapeHtml } from '../state/format.js';
import { recordingState, refreshRecording } from '../state/recording.js';
import { showToast } from '../state/toast.js';
import { meetingHref } from '../shell/links.js';
import { heardAbove, heardWindowMs, levelScale, pageNow, trackKey } from './recorder-levels.js';
import { bindPermissionHelp, permissionHelp, resetSilence } from './recorder.js';

function checkRow(key, title, hint) {
  return (
    `<div class="check-row" data-check-row="${key}"><span class="check-title">${title}</span>` +
    '<span class="meter-bar"><span class="meter-fill"></span></span>' +
    '<span class="check-state" data-check-state>тишина</span>' +
    `<span class="check-hint xs muted" data-check-hint>${escapeHtml(hint)}</span></div>`
  );
}

function pageHtml(settings) {
  const notice =
    settings?.openrouter_key == null
      ? '<p class="notice">Записать можно и без ИИ. Чтобы потом расшифровать, подключи его в <a href="#/settings">настройках</a>.</p>'
      : '';
  return (
    '<div class="page"><section class="card prep"><h1>Новая запись</h1>' +
    '<div class="prep-block"><p class="field-label">Проверка звука</p><div class="audio-check" data-check>' +
    checkRow('me', 'Микрофон', 'скажи что-нибудь') +
    checkRow('others', 'Звук компьютера', 'включи любой звук — видео или музыку') +
    '</div></div>' +
    '<p class="muted">Лучше в наушниках — так голоса собеседников не попадут в микрофон второй раз.</p>' +
    `${notice}<button class="ui-btn hero-btn" data-start>Начать запись</button></section></div>`
  );
}

function markCheckFailed(root, key, error) {
  const row = root.querySelector(`[data-check-row="${key}"]`);
  if (!error || !row) return;
  row.setAttribute('data-error', '1');
  row.classList.add('is-error');
  row.querySelector('[data-check-state]').textContent = 'не пишется';
  const help = permissionHelp(key);
  const hint = row.querySelector('[data-check-hint]');
  hint.innerHTML = help ? `${help}<p class="xs muted perm-raw">${escapeHtml(error)}</p>` : escapeHtml(error);
  bindPermissionHelp(row);
}

function showLevel(root, heardAt, payload) {
  if (payload?.meeting_id !== '' || payload?.event?.kind !== 'level') return;
  const data = payload.event.data ?? {};
  const key = trackKey(data.speaker);
  const row = root.querySelector(`[data-check-row="${key}"]`);
  if (!row || row.hasAttribute('data-error')) return;
  const dbfs = Number(data.dbfs);
  row.querySelector('.meter-fill').style.width = `${levelScale(dbfs) * 100}%`;
  const now = pageNow();
  if (dbfs > heardAbove) heardAt.set(key, now);
  const heard = heardAt.has(key) && now - heardAt.get(key) < heardWindowMs;
  row.classList.toggle('is-ok', heard);
  row.querySelector('[data-check-state]').textContent = heard ? 'слышно' : 'тишина';
}

export async function startRecording() {
  try {
    resetSilence();
    const meeting = await api.recorderStart();
    await refreshRecording();
    location.hash = meetingHref(meeting.id);
  } catch (error) {
    showToast(error);
  }
}

export async function newRecordingView(root, scope) {
  const running = recordingState.recording;
  if (running) {
    location.replace(meetingHref(running.meeting_id));
    return;
  }
  const settings = await api.getSettings();
  if (!scope.alive) return;
  root.innerHTML = pageHtml(settings);
  const start = root.querySelector('[data-start]');
  start.addEventListener('click', async () => {
    start.disabled = true;
    start.textContent = 'Начинаю…';
    await startRecording();
    if (scope.alive && !recordingState.recording) {
      start.disabled = false;
      start.textContent = 'Начать запись';
    }
  });

  let check;
  try {
    check = await api.audioCheckStart();
  } catch (error) {
    check = { mic_error: errorText(error), system_error: errorText(error) };
  }
  if (!scope.alive) {
    api.audioCheckStop().catch(() => {});
    return;
  }
  markCheckFailed(root, 'me', check?.mic_error);
  markCheckFailed(root, 'others', check?.system_error);
  const heardAt = new Map();
  scope.on(events.recorder((payload) => showLevel(root, heardAt, payload)));
  scope.add(() => {
    api.audioCheckStop().catch(() => {});
  });
}
