import { clock, recordedMs } from '../views/recorder.js';
import { meetingHref } from './links.js';

export function liveBadgeHtml(recording) {
  if (!recording) return '';
  const paused = recording.paused ? ' is-paused' : '';
  return (
    `<a class="hdr-live" href="${meetingHref(recording.meeting_id)}"><span class="dot dot-live${paused}"></span>` +
    `${recording.paused ? 'Пауза' : 'Запись'}<span class="mono-num" data-hdr-timer>${clock(recordedMs())}</span></a>`
  );
}
