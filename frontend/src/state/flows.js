import { api, files } from '../core/bridge.js';
import { showToast } from './toast.js';

export async function addAudioFile(path) {
  if (!path) return;
  if (!files.isAudio(path)) {
    showToast('Это не аудиофайл — подойдут mp3, m4a, wav, aiff, flac, ogg');
    return;
  }
  showToast('Читаю файл…', 'ok');
  try {
    const meeting = await api.addAudio(path);
    location.hash = `#/m/${encodeURIComponent(meeting.id)}`;
  } catch (error) {
    showToast(error);
  }
}
