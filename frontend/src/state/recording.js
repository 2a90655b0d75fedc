import { api } from '../core/bridge.js';

// The last RecorderStatus the core reported, or null while nothing records.
export const recordingState = { recording: null };

export const recordingListeners = new Set();

export function onRecordingChange(listener) {
  recordingListeners.add(listener);
  return () => recordingListeners.delete(listener);
}

export function notifyRecordingChange() {
  for (const listener of [...recordingListeners]) {
    try {
      listener();
    } catch (error) {
      console.error(error);
    }
  }
}

export async function refreshRecording() {
  const status = await api.recorderStatus();
  recordingState.recording = status ?? null;
  notifyRecordingChange();
}
