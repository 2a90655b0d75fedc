// The page's recording module. Until the live panel lands here, a running recording
// is shown as one plain line and the panel's bindings do nothing.
import { recordingState } from '../state/recording.js';

const levelMs = 0;

export function clock(ms) {
  const total = Math.floor(Math.max(0, Number(ms) || 0) / 1000);
  const two = (value) => String(value).padStart(2, '0');
  return `${two(Math.floor(total / 3600))}:${two(Math.floor(total / 60) % 60)}:${two(total % 60)}`;
}

export function recordedMs() {
  return Math.max(levelMs, Number(recordingState.recording?.position_ms) || 0);
}

export function recordingPanel() {
  if (!recordingState.recording) return '';
  return `<div class="rec" data-rec><p>Идёт запись: <span class="mono-num" data-timer>${clock(recordedMs())}</span></p></div>`;
}

export function bindRecording() {}

export function startSilenceWatch() {}

export function resetSilence() {}

export function permissionHelp() {
  return '';
}

export function bindPermissionHelp() {}
