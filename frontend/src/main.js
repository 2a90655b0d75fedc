import { files } from './core/bridge.js';
import { addAudioFile } from './state/flows.js';
import { errorText, escapeHtml } from './state/format.js';
import { subscribeJobEvents } from './state/jobs.js';
import { onRecordingChange, refreshRecording } from './state/recording.js';
import { route } from './shell/routes.js';
import { appRoot, bindShell, refreshShell } from './shell/shell.js';
import { startSilenceWatch } from './views/recorder.js';

export async function startUi() {
  try {
    await refreshRecording();
    bindShell();
    await subscribeJobEvents();
    startSilenceWatch();
    onRecordingChange(() => {
      refreshShell();
    });
    await files.onDrop(async (paths) => {
      for (const path of paths) await addAudioFile(path);
    });
    window.addEventListener('hashchange', () => {
      route();
    });
    await route();
  } catch (error) {
    appRoot().innerHTML = `<p class="error">${escapeHtml(errorText(error))}</p>`;
  }
}

startUi();
