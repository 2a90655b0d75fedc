// The page's only road to the native core: the lazily loaded bridge and the three
// objects built on it. No other module talks to the framework's page API.

export const noCoreMessage = 'Zandrik Dazo запущен без ядра';

export const audioExtensions = Object.freeze([
  'mp3', 'm4a', 'wav', 'aiff', 'aif', 'flac', 'ogg', 'aac', 'mp4', 'mkv', 'caf',
]);

let bridge = null;

// One promise for the life of the page, kept whether it succeeded or failed.
export function loadCore() {
  bridge ??= buildBridge();
  return bridge;
}

async function buildBridge() {
  if (typeof window === 'undefined' || !window.__DAZO__) throw new Error(noCoreMessage);
  const core = await import('../framework/core.js');
  const event = await import('../framework/event.js');
  const webview = await import('../framework/webview.js');
  const dialog = await import('../framework/dialog.js');
  const pickedPath = (picked) => (typeof picked === 'string' ? picked : null);
  return {
    invoke: (name, args) => core.invoke(name, args ?? {}),
    listen: (name, handler) => event.listen(name, (envelope) => handler(envelope.payload)),
    pickAudio: async () =>
      pickedPath(
        await dialog.open({
          multiple: false,
          filters: [{ name: 'Аудио', extensions: [...audioExtensions] }],
        }),
      ),
    pickFolder: async () => pickedPath(await dialog.open({ directory: true, multiple: false })),
    onFileDrop: (handler) =>
      webview.getCurrentWebview().onDragDropEvent((envelope) => {
        if (envelope.payload.type === 'drop') handler(envelope.payload.paths);
      }),
    fileSrc: (path) => core.convertFileSrc(path, 'asset'),
  };
}

export async function invokeCommand(name, args) {
  return (await loadCore()).invoke(name, args);
}

export async function listenEvent(name, handler) {
  return (await loadCore()).listen(name, handler);
}

const call = invokeCommand;

export const api = {
  getSettings: () => call('get_settings', {}),
  saveSettings: (settings) => call('save_settings', { settings }),
  setOpenrouterKey: (key) => call('set_openrouter_key', { key }),
  checkOpenrouterKey: () => call('check_openrouter_key', {}),
  deleteOpenrouterKey: () => call('delete_openrouter_key', {}),
  listMeetings: () => call('list_meetings', {}),
  getMeeting: (id) => call('get_meeting', { id }),
  saveNote: (id, text) => call('save_note', { id, text }),
  removeSection: (id, heading) => call('remove_section', { id, heading }),
  cancelJob: (id) => call('cancel_job', { id }),
  setStorageDir: (path) => call('set_storage_dir', { path: path ?? null }),
  openFolder: (id) => call('open_folder', { id: id ?? null }),
  renameMeeting: (id, title) => call('rename_meeting', { id, title }),
  deleteMeeting: (id) => call('delete_meeting', { id }),
  addAudio: (path) => call('add_audio', { path }),
  transcribe: (id) => call('transcribe_meeting', { id }),
  regroupSpeakers: (id, count) => call('regroup_speakers', { id, count: count ?? null }),
  runCommand: (id, command) => call('run_command', { id, command }),
  recorderStatus: () => call('recorder_status', {}),
  addMarker: (id, ms, text) => call('add_marker', { id, ms: ms ?? null, text: text ?? '' }),
  setMarkers: (id, markers) => call('set_markers', { id, markers }),
  playback: (id) => call('playback', { id }),
  audioCheckStart: () => call('audio_check_start', {}),
  audioCheckStop: () => call('audio_check_stop', {}),
  openPrivacy: (what) => call('open_privacy', { what }),
  recorderStart: () => call('recorder_start', {}),
  recorderPause: (paused) => call('recorder_pause', { paused }),
  recorderStop: () => call('recorder_stop', {}),
};

export const events = {
  recorder: (handler) => listenEvent('dazo://recorder', handler),
  progress: (handler) => listenEvent('dazo://progress', handler),
  answer: (handler) => listenEvent('dazo://answer', handler),
};

export const files = {
  pickAudio: async () => (await loadCore()).pickAudio(),
  pickFolder: async () => (await loadCore()).pickFolder(),
  onDrop: async (handler) => (await loadCore()).onFileDrop(handler),
  isAudio(name) {
    const text = String(name ?? '');
    const extension = text.slice(text.lastIndexOf('.') + 1).toLowerCase();
    return audioExtensions.includes(extension);
  },
  src: async (path) => (await loadCore()).fileSrc(path),
};
