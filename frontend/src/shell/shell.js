// The page's fixed frame: drawer, crumbs and live badge, and its document-wide handlers.
import { api, files } from '../core/bridge.js';
import { addAudioFile } from '../state/flows.js';
import { onJobEvent, runningJobs } from '../state/jobs.js';
import { recordingState } from '../state/recording.js';
import { clock, recordedMs } from '../views/recorder.js';
import { renderCrumbs } from './crumbs.js';
import { closeDrawer as closeWithMotion, drawerHtml, filterDrawer } from './drawer.js';
import { liveBadgeHtml } from './live.js';
import { parseRoute } from './links.js';

export const shellState = {
  drawerMeetings: [],
  reducedMotion: readReducedMotion(),
  currentScope: null,
};

function readReducedMotion() {
  try {
    return window.matchMedia('(prefers-reduced-motion: reduce)').matches;
  } catch {
    return false;
  }
}

export function appRoot() {
  return document.getElementById('app');
}

export function closeDrawer(drawer) {
  closeWithMotion(drawer, shellState.reducedMotion);
}

export function closeDrawers() {
  for (const drawer of document.querySelectorAll('.drawer[open]')) closeDrawer(drawer);
}

export function renderShell() {
  const field = document.querySelector('[data-rec-filter]');
  const kept = field && !field.hidden ? field.value : null;
  const drawer = document.getElementById('drawer');
  if (drawer) {
    drawer.innerHTML = drawerHtml({
      route: parseRoute(),
      recording: recordingState.recording,
      meetings: shellState.drawerMeetings,
      jobs: runningJobs,
    });
  }
  renderCrumbs();
  const right = document.getElementById('hdr-right');
  if (right) right.innerHTML = liveBadgeHtml(recordingState.recording);
  document.querySelector('[data-nav-pick]')?.addEventListener('click', async () => {
    closeDrawers();
    await addAudioFile(await files.pickAudio().catch(() => null));
  });
  if (kept !== null) {
    const fresh = document.querySelector('[data-rec-filter]');
    if (fresh) {
      fresh.hidden = false;
      fresh.value = kept;
      filterDrawer(kept);
    }
  }
}

export async function refreshShell() {
  try {
    const [meetings] = await Promise.all([api.listMeetings(), api.getSettings()]);
    shellState.drawerMeetings = Array.isArray(meetings) ? meetings : [];
  } catch {
    // The drawer keeps the list it had.
  }
  renderShell();
}

function elementOf(target) {
  return target instanceof Element ? target : (target?.parentElement ?? null);
}

function onDocumentClick(event) {
  const target = elementOf(event.target);
  if (!target) return;
  const closer = target.closest('[data-drawer-close]');
  if (closer) {
    closeDrawer(closer.closest('.drawer'));
    return;
  }
  if (target.closest('[data-rec-search]')) {
    const field = document.querySelector('[data-rec-filter]');
    if (!field) return;
    field.hidden = !field.hidden;
    if (field.hidden) filterDrawer('');
    else field.focus();
    return;
  }
  const drawer = target.closest('.drawer');
  if (!drawer) {
    closeDrawers();
    return;
  }
  const summary = target.closest('summary');
  if (summary && summary.parentElement === drawer && drawer.open) {
    event.preventDefault();
    closeDrawer(drawer);
    return;
  }
  if (target === drawer) closeDrawer(drawer);
}

let unbind = null;

// Binds for the life of the page; the function returned undoes it, so that a test
// leaves no timer or listener behind.
export function bindShell() {
  if (unbind) return unbind;
  const offJobs = onJobEvent((_id, event) => {
    if (event.type === 'done') refreshShell();
    else if (event.type === 'progress' && !document.querySelector('.drawer[open]')) renderShell();
  });
  const onInput = (event) => {
    const target = elementOf(event.target);
    if (target?.matches('[data-rec-filter]')) filterDrawer(target.value);
  };
  const onKey = (event) => {
    if (event.key === 'Escape') closeDrawers();
  };
  document.addEventListener('click', onDocumentClick);
  document.addEventListener('input', onInput);
  document.addEventListener('keydown', onKey);
  window.addEventListener('hashchange', closeDrawers);
  const clocks = setInterval(() => {
    if (!recordingState.recording) return;
    const text = clock(recordedMs());
    for (const timer of document.querySelectorAll('[data-hdr-timer], [data-drawer-timer]')) {
      timer.textContent = text;
    }
  }, 1000);
  unbind = () => {
    offJobs();
    document.removeEventListener('click', onDocumentClick);
    document.removeEventListener('input', onInput);
    document.removeEventListener('keydown', onKey);
    window.removeEventListener('hashchange', closeDrawers);
    clearInterval(clocks);
    unbind = null;
  };
  return unbind;
}
