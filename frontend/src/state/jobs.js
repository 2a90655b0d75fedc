import { api, events } from '../core/bridge.js';
import { errorText } from './format.js';
import { showToast } from './toast.js';

// The page's mirror of the core's one-job-per-meeting rule: a record lives from the
// call of the job's command until its answer.
export const runningJobs = new Map();
export const jobErrors = new Map();
export const jobListeners = new Set();

const cancelledTranscription = 'Расшифровка отменена';
const cancelledCommand = 'Отменено';

export function onJobEvent(listener) {
  jobListeners.add(listener);
  return () => jobListeners.delete(listener);
}

export function emitJobEvent(meetingId, event) {
  for (const listener of [...jobListeners]) {
    try {
      listener(meetingId, event);
    } catch (error) {
      console.error(error);
    }
  }
}

export function runningJob(meetingId) {
  return runningJobs.get(meetingId) ?? null;
}

export function isJobRunning(meetingId) {
  return runningJobs.has(meetingId);
}

export function jobError(meetingId) {
  return jobErrors.get(meetingId) ?? null;
}

export function clearJobError(meetingId) {
  jobErrors.delete(meetingId);
}

// The check and the new record come before the first await, so a second start for
// the same meeting never reaches the core.
export async function startTranscription(meetingId) {
  if (runningJobs.has(meetingId)) return;
  runningJobs.set(meetingId, { kind: 'transcribe', stage: 'speech', done: 0, total: 0, lines: [] });
  jobErrors.delete(meetingId);
  emitJobEvent(meetingId, { type: 'progress' });
  let result = null;
  try {
    result = await api.transcribe(meetingId);
  } catch (error) {
    const text = errorText(error);
    if (text !== cancelledTranscription) jobErrors.set(meetingId, text);
  }
  runningJobs.delete(meetingId);
  emitJobEvent(meetingId, { type: 'done', kind: 'transcribe' });
  if (result) showToast(...transcriptionToast(result));
}

function transcriptionToast(result) {
  if (result.failed > 0) return [`Не распозналось кусков: ${result.failed}. ${result.last_error ?? ''}`, 'error'];
  if (result.voices_error) return [`Расшифровка готова, но по голосам не разделилась: ${result.voices_error}`, 'error'];
  if (result.voices > 1) return [`Расшифровка готова. Говорящих по голосам: ${result.voices}`, 'ok'];
  return ['Расшифровка готова', 'ok'];
}

export async function startCommand(meetingId, command, tab) {
  if (runningJobs.has(meetingId)) return;
  runningJobs.set(meetingId, { kind: 'command', tab, answer: '' });
  jobErrors.delete(meetingId);
  emitJobEvent(meetingId, { type: 'progress' });
  let heading;
  try {
    heading = (await api.runCommand(meetingId, command))?.heading;
  } catch (error) {
    const text = errorText(error);
    if (text !== cancelledCommand) jobErrors.set(meetingId, text);
  }
  runningJobs.delete(meetingId);
  const done = { type: 'done', kind: 'command' };
  if (heading !== undefined) done.heading = heading;
  emitJobEvent(meetingId, done);
}

let subscribed = null;

export function subscribeJobEvents() {
  subscribed ??= Promise.all([events.progress(takeProgress), events.answer(takeAnswer)]);
  return subscribed;
}

export function takeProgress(payload) {
  const id = payload?.meeting_id;
  const job = runningJobs.get(id);
  if (!job || job.kind !== 'transcribe') return;
  const stageChanged = payload.stage !== job.stage;
  job.stage = payload.stage;
  job.done = payload.done;
  job.total = payload.total;
  const lines = Array.isArray(payload.lines) ? payload.lines : [];
  if (lines.length > 0) {
    job.lines.push(...lines);
    emitJobEvent(id, { type: 'lines', lines });
  }
  emitJobEvent(id, { type: stageChanged ? 'stage' : 'progress' });
}

export function takeAnswer(payload) {
  const id = payload?.meeting_id;
  const job = runningJobs.get(id);
  if (!job || job.kind !== 'command') return;
  job.answer += payload.text ?? '';
  emitJobEvent(id, { type: 'answer' });
}
