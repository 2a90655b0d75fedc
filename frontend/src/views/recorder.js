// The page's recording module: the live panel of a running recording, the watch that
// turns the core's silence reports into warnings, and the microphone help box.
import { api, events } from '../core/bridge.js';
import { escapeHtml } from '../state/format.js';
import { icons } from '../state/icons.js';
import { startTranscription } from '../state/jobs.js';
import { notifyRecordingChange, recordingState, refreshRecording } from '../state/recording.js';
import { showToast } from '../state/toast.js';
import { drawWave, isHeard, levels, resetLevels, sizeText, takeLevel, trackKey } from './recorder-levels.js';

const silenceWarnings = Object.freeze({
  me: 'Минуту не слышно твоего микрофона. Он выключен — в системе или в Zoom — или выбран не тот.',
  others:
    'Минуту не слышно собеседников. Если они говорят, а звука нет — звук компьютера не пишется: на Mac разреши Zandrik Dazo «Запись экрана и системного звука» в настройках конфиденциальности.',
});

const trackFailures = Object.freeze({
  me: 'Дорожка «микрофон» перестала писаться: ',
  others: 'Дорожка «звук компьютера» перестала писаться: ',
});

const silentTracks = new Set();
let recordingMarkers = [];
// Marker texts typed but not yet sent, by index: a panel drawn again while the user
// types keeps what was typed, and the field keeps the focus.
const markDrafts = new Map();
let focusedMark = null;
// One pause or resume at a time: the page's status must say what the core was told.
let pauseInFlight = false;

export function clock(ms) {
  const total = Math.floor(Math.max(0, Number(ms) || 0) / 1000);
  const two = (value) => String(value).padStart(2, '0');
  return `${two(Math.floor(total / 3600))}:${two(Math.floor(total / 60) % 60)}:${two(total % 60)}`;
}

export function recordedMs() {
  return Math.max(levels.levelMs, Number(recordingState.recording?.position_ms) || 0);
}

export function resetSilence() {
  silentTracks.clear();
  recordingMarkers = [];
  markDrafts.clear();
  focusedMark = null;
  resetLevels();
}

export function permissionHelp(kind) {
  if (kind === 'others') return '';
  return (
    '<div class="perm-help"><p class="small">Проверь, что микрофон подключён и Zandrik Dazo разрешён доступ к нему.</p>' +
    // This system has no settings page to open: the button asks the core, which answers with where to look.
    '<button class="ui-btn ui-btn-sm" type="button" data-open-privacy="microphone">Где включить микрофон</button></div>'
  );
}

export function bindPermissionHelp(root) {
  for (const button of root.querySelectorAll('[data-open-privacy]')) {
    button.addEventListener('click', async () => {
      try {
        await api.openPrivacy(button.getAttribute('data-open-privacy'));
      } catch (error) {
        showToast(error);
      }
    });
  }
}

function sourceHtml(key, label, off) {
  return (
    `<span class="src${off ? ' is-off' : ''}" data-src="${key}"><span class="dot"></span>${label} ` +
    `<b data-src-state>${off ? 'не пишется' : '…'}</b></span>`
  );
}

function marksHtml() {
  if (recordingMarkers.length === 0) return '';
  const rows = recordingMarkers.map((marker, index) => {
    const text = markDrafts.has(index) ? markDrafts.get(index) : marker.text;
    return (
      `<li><span class="mono-num xs">${clock(marker.ms)}</span>` +
      `<input class="input" data-mark-text="${index}" value="${escapeHtml(text)}" ` +
      'placeholder="что было — необязательно" maxlength="200"></li>'
    );
  });
  return `<ol class="rec-marks">${rows.join('')}</ol>`;
}

export function recordingPanel() {
  const status = recordingState.recording;
  if (!status) return '';
  const paused = status.paused === true;
  const recorded = recordedMs();
  const warnings = [...silentTracks]
    .map((key) => `<p class="rec-warn small" data-silent="${key}">${escapeHtml(silenceWarnings[key])}</p>`)
    .join('');
  return (
    '<div class="rec" data-rec><div class="rec-top">' +
    `<span class="rec-badge${paused ? ' is-paused' : ''}"><span class="dot dot-live${paused ? ' is-paused' : ''}"></span>` +
    `${paused ? 'Пауза' : 'Идёт запись'}</span>` +
    `<span class="rec-timer mono-num" data-timer>${clock(recorded)}</span></div>` +
    '<canvas class="rec-wave" data-wave height="72" aria-label="Звук последней минуты"></canvas>' +
    `<div class="rec-sources">${sourceHtml('me', 'Микрофон', false)}${sourceHtml('others', 'Звук компьютера', !status.system)}` +
    `<span class="rec-size xs muted" data-size>${sizeText(recorded, status.system ? 2 : 1)}</span></div>` +
    (status.system_error ? `<p class="rec-warn small">Голоса собеседников не пишутся.</p>${permissionHelp('others')}` : '') +
    warnings +
    '<div class="rec-actions"><button class="ui-btn" data-rec-stop>Остановить</button>' +
    '<button class="ui-btn" data-rec-stop-transcribe>Остановить и расшифровать</button>' +
    `<button class="link-btn" data-rec-pause>${paused ? 'Продолжить' : 'Пауза'}</button><span class="spacer"></span>` +
    '<button class="ui-btn ui-btn-sm rec-mark-btn" data-rec-mark title="Отметка будет видна в расшифровке и на проигрывателе">' +
    `${icons.star}Отметить момент</button></div>${marksHtml()}</div>`
  );
}

function refreshPanel(root) {
  const status = recordingState.recording;
  if (!status) return;
  const wave = root.querySelector('[data-wave]');
  if (wave) drawWave(wave);
  const recorded = recordedMs();
  const timer = root.querySelector('[data-timer]');
  if (timer) timer.textContent = clock(recorded);
  const size = root.querySelector('[data-size]');
  if (size) size.textContent = sizeText(recorded, status.system ? 2 : 1);
  for (const key of ['me', 'others']) {
    const source = root.querySelector(`[data-src="${key}"]`);
    if (!source || source.classList.contains('is-off')) continue;
    const heard = !status.paused && isHeard(key);
    source.classList.toggle('is-ok', heard);
    const state = source.querySelector('[data-src-state]');
    if (state) state.textContent = status.paused ? 'пауза' : heard ? 'слышно' : 'тишина';
  }
}

function bindStop(root, onStopped) {
  const buttons = [...root.querySelectorAll('[data-rec-stop], [data-rec-stop-transcribe]')];
  for (const button of buttons) {
    button.addEventListener('click', async () => {
      const meetingId = recordingState.recording?.meeting_id ?? null;
      const transcribe = button.hasAttribute('data-rec-stop-transcribe');
      const label = button.textContent;
      for (const each of buttons) each.disabled = true;
      button.textContent = 'Останавливаю…';
      try {
        await api.recorderStop();
        await refreshRecording();
      } catch (error) {
        for (const each of buttons) each.disabled = false;
        button.textContent = label;
        showToast(error);
        // A recording that has already ended in the core must not stay on screen
        // with buttons that can only fail again.
        refreshRecording().catch(() => {});
        return;
      }
      if (transcribe && meetingId) startTranscription(meetingId);
      Promise.resolve()
        .then(onStopped)
        .catch((error) => showToast(error));
    });
  }
}

function bindPause(root) {
  const button = root.querySelector('[data-rec-pause]');
  button?.addEventListener('click', async () => {
    const status = recordingState.recording;
    if (!status || pauseInFlight) return;
    const paused = !status.paused;
    pauseInFlight = true;
    button.disabled = true;
    try {
      await api.recorderPause(paused);
      if (recordingState.recording) recordingState.recording.paused = paused;
      notifyRecordingChange();
    } catch (error) {
      showToast(error);
    } finally {
      pauseInFlight = false;
      button.disabled = false;
    }
  });
}

function bindMarks(root) {
  root.querySelector('[data-rec-mark]')?.addEventListener('click', async () => {
    const status = recordingState.recording;
    if (!status) return;
    try {
      const meeting = await api.addMarker(status.meeting_id, null, '');
      recordingMarkers = Array.isArray(meeting?.markers) ? meeting.markers : [];
      const last = recordingMarkers.reduce((most, marker) => Math.max(most, Number(marker.ms) || 0), 0);
      showToast(`Отмечено: ${clock(last)}`, 'ok');
      focusedMark = null;
      notifyRecordingChange();
      requestAnimationFrame(() => {
        const fields = document.querySelectorAll('[data-mark-text]');
        fields[fields.length - 1]?.focus();
      });
    } catch (error) {
      showToast(error);
    }
  });
  for (const field of root.querySelectorAll('[data-mark-text]')) {
    const index = Number(field.getAttribute('data-mark-text'));
    field.addEventListener('input', () => markDrafts.set(index, field.value));
    field.addEventListener('focus', () => {
      focusedMark = index;
    });
    // Leaving the field sends it even when no change event comes: a draft put back
    // into a panel drawn anew counts as no edit to the engine.
    field.addEventListener('blur', () => {
      if (!field.isConnected) return;
      if (focusedMark === index) focusedMark = null;
      sendMarkText(index, field.value);
    });
    field.addEventListener('keydown', (event) => {
      if (event.key === 'Enter') sendMarkText(index, field.value);
    });
    if (focusedMark === index && document.activeElement !== field) {
      field.focus();
      field.setSelectionRange(field.value.length, field.value.length);
    }
  }
}

async function sendMarkText(index, text) {
  const status = recordingState.recording;
  markDrafts.delete(index);
  if (!status || !recordingMarkers[index] || recordingMarkers[index].text === text) return;
  recordingMarkers = recordingMarkers.map((marker, at) => (at === index ? { ms: marker.ms, text } : marker));
  try {
    const meeting = await api.setMarkers(status.meeting_id, recordingMarkers);
    if (Array.isArray(meeting?.markers)) recordingMarkers = meeting.markers;
  } catch (error) {
    showToast(error);
  }
}

export function bindRecording(root, scope, onStopped) {
  bindStop(root, onStopped);
  bindPause(root);
  bindPermissionHelp(root);
  bindMarks(root);
  refreshPanel(root);
  scope.every(200, () => refreshPanel(root));
  scope.on(
    events.recorder((payload) => {
      const event = payload?.event;
      if (!payload?.meeting_id || event?.kind !== 'track_failed') return;
      showToast(`${trackFailures[trackKey(event.data?.speaker)]}${event.data?.error ?? ''}`);
    }),
  );
}

let watching = null;

export function startSilenceWatch() {
  watching ??= events.recorder((payload) => {
    const status = recordingState.recording;
    if (!payload?.meeting_id || !status || payload.meeting_id !== status.meeting_id) return;
    const { kind, data } = payload.event ?? {};
    const key = trackKey(data?.speaker);
    if (kind === 'level') {
      takeLevel(key, Number(data.dbfs), data.ms);
    } else if (kind === 'silent') {
      silentTracks.add(key);
      showToast(silenceWarnings[key]);
      notifyRecordingChange();
    } else if (kind === 'heard') {
      silentTracks.delete(key);
      notifyRecordingChange();
    }
  });
  return watching;
}
