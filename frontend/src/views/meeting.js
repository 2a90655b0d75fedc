// The meeting page: the title bar, the mode's content (recording panel, start card,
// live transcription panel or result tabs), the footer and the audio player.
import { api } from '../core/bridge.js';
import {
  markdownNodes,
  markdownToText,
  meetingMode,
  paragraphRowsHtml,
  progressNote,
  sectionBody,
  stageTitles,
  transcriptHeading,
} from '../markdown.js';
import { askYesNo } from '../state/ask.js';
import { copyToClipboard } from '../state/clipboard.js';
import { capitalized, escapeHtml, formatDate, formatDuration, meetingDurationMs } from '../state/format.js';
import { jobError, onJobEvent, runningJob, startTranscription } from '../state/jobs.js';
import { onRecordingChange, recordingState } from '../state/recording.js';
import { showToast } from '../state/toast.js';
import { setCrumbTitle } from '../shell/crumbs.js';
import { refreshShell } from '../shell/shell.js';
import { NoteSaves } from './meeting-saves.js';
import { createPlayer } from './player.js';
import { bindRecording, recordingPanel } from './recorder.js';
import { bindResult, resultHtml, sectionForTab, settledTab } from './tabs.js';

// Module-wide, so that a save started on one visit still orders the saves of the next.
const noteSaves = new NoteSaves((id, text) => api.saveNote(id, text));

export function livePercent(job) {
  return job.total > 0 ? Math.round((job.done / job.total) * 100) : 0;
}

function liveNote(job) {
  if (job.total !== 0 || job.stage === 'voices') return progressNote(job.stage, job.done, job.total);
  return 'В записи не нашлось речи.';
}

function durationText(meeting) {
  return formatDuration(meetingDurationMs(meeting));
}

function liveHtml(page, job) {
  const duration = durationText(page.view.meeting);
  const stage = escapeHtml(stageTitles[job.stage] ?? '') + (job.stage === 'speech' && duration ? ` ${duration} звука` : '');
  const percent = livePercent(job);
  const rows = paragraphRowsHtml(job.lines) ?? '';
  return (
    '<section class="live"><div class="live-head"><p class="live-title"><span class="spinner"></span>' +
    `<span data-stage-title>${stage}</span><span class="mono-num live-pct" data-pct>${percent}%</span></p>` +
    '<button type="button" class="link-btn" data-cancel>Отменить</button></div>' +
    `<div class="progress"><span style="width: ${percent}%"></span></div>` +
    `<p class="xs muted" data-progress-note>${escapeHtml(progressNote(job.stage, job.done, job.total))}</p>` +
    `<div class="pane"><div class="pane-body"><div class="tr" data-live>${rows}</div>` +
    '<p class="live-wait small muted" data-live-wait' +
    `${job.lines.length > 0 ? ' hidden' : ''}>Текст появится здесь, как только распознается первый кусок.</p>` +
    '</div></div></section>'
  );
}

function startCardHtml(page) {
  const meeting = page.view.meeting;
  if (!page.hasKey) {
    return (
      '<section class="card"><h2>Подключи ИИ, чтобы расшифровать</h2>' +
      '<p class="muted">Расшифровка идёт через твой ключ OpenRouter. Подключается один раз.</p>' +
      '<a class="ui-btn" href="#/settings">Подключить</a></section>'
    );
  }
  const duration = durationText(meeting);
  const long = meetingDurationMs(meeting) >= 600000 ? ' — это займёт несколько минут' : '';
  const failure = jobError(page.id);
  return (
    '<section class="card"><h2>Расшифруй запись</h2>' +
    `<p class="muted">${duration ? `${escapeHtml(capitalized(duration))} звука. ` : ''}` +
    `Речь превратится в текст с временем и говорящими${long}.</p>` +
    `${failure ? `<p class="error">${escapeHtml(failure)}</p>` : ''}` +
    '<button type="button" class="ui-btn" data-transcribe>Расшифровать</button></section>'
  );
}

function modeHtml(page, mode) {
  const meeting = page.view.meeting;
  if (mode === 'audio') {
    if (meeting.recording) return `<section class="card">${recordingPanel()}</section>`;
    return (
      '<section class="card"><h2>В этой записи нет звука</h2>' +
      '<p class="muted">Она осталась от прежней версии программы. Её можно удалить.</p></section>'
    );
  }
  if (mode === 'transcribe') {
    const job = runningJob(page.id);
    return job?.kind === 'transcribe' ? liveHtml(page, job) : startCardHtml(page);
  }
  return resultHtml(page);
}

function barHtml(page, mode) {
  const meeting = page.view.meeting;
  const meta = [formatDate(meeting.created_at), durationText(meeting)].filter((part) => part !== '').join(' · ');
  let tools = '';
  if (mode === 'result' && !page.editing && sectionForTab(page.view.note, page.tab)) {
    tools =
      '<div class="bar-tools"><button type="button" class="ui-btn ui-btn-sm" data-copy>Копировать</button>' +
      '<button type="button" class="link-btn" data-copy-plain>как текст</button></div>';
  }
  return (
    '<header class="bar"><div class="bar-title">' +
    `<input class="title-input" data-title value="${escapeHtml(meeting.title)}" aria-label="Название записи" spellcheck="false">` +
    `<p class="xs muted">${escapeHtml(meta)}</p></div>${tools}</header>`
  );
}

function footHtml(meeting) {
  const remove = meeting.recording
    ? ''
    : '<button type="button" class="link-btn link-danger" data-delete>Удалить запись</button>';
  return (
    '<footer class="meeting-foot"><button type="button" class="link-btn" data-open-folder>Открыть папку с файлами</button>' +
    `${remove}</footer>`
  );
}

// What the user is at survives a rendering that an event causes: the text being typed
// (the section editor, a speaker's new name), the field in focus with its caret and
// selection, the scroll position and the transcript rows already drawn.
function keepState(page) {
  const root = page.root;
  const editor = page.editing ? root.querySelector('[data-editor]') : null;
  if (editor && page.tab !== page.shownTab) {
    // Editing ends with every tab change, also one the page makes (to the tab of an
    // answer that has ended); what was typed then waits for its own tab.
    page.editing = false;
    page.draft = null;
    page.keptEdits.set(page.shownTab, editor.value);
    showToast(`Правка «${page.shownTab}» не сохранена: она ждёт на своей вкладке`, 'ok');
  } else if (editor) {
    page.draft = { tab: page.shownTab, text: editor.value, scroll: editor.scrollTop };
  }
  page.focusKept = focusedField(page);
  const sameTab = page.tab === page.shownTab;
  page.typingTurnedAway = !sameTab && Boolean(document.activeElement?.matches('[data-editor], .tr-who-input'));
  page.scrollKept = sameTab ? root.scrollTop : null;
  page.keepRows = sameTab ? root.querySelectorAll('[data-view] > .tr > .tr-row').length : 0;
  if (page.renaming?.field.isConnected) {
    // A new name being typed waits for the transcript too when the page turns away.
    const { field } = page.renaming;
    page.renameDraft = {
      old: page.renaming.old,
      typed: field.value,
      selection: [field.selectionStart, field.selectionEnd, field.selectionDirection],
    };
    page.renaming.abandon();
    if (!sameTab) showToast(`Новое имя для «${page.renaming.old}» не сохранено: оно ждёт на своей вкладке`, 'ok');
  }
  page.renaming = null;
}

// The focused field of the page, told apart by its data-* and name attributes, which
// the next rendering gives its counterpart too.
function focusedField(page) {
  const field = document.activeElement;
  if (!(field instanceof Element) || !page.root.contains(field) || page.player?.el.contains(field)) return null;
  const marks = [...field.attributes]
    .filter(({ name }) => name.startsWith('data-') || name === 'name')
    .map(({ name, value }) => [name, value]);
  if (marks.length === 0) return null;
  let selection = null;
  try {
    if (typeof field.selectionStart === 'number') {
      selection = [field.selectionStart, field.selectionEnd, field.selectionDirection ?? 'none'];
    }
  } catch {
    // A field without a caret.
  }
  return { tag: field.tagName, marks, selection, value: selection ? field.value : null };
}

function restoreState(page) {
  const root = page.root;
  if (page.draft?.tab === page.tab && page.editing) {
    const editor = root.querySelector('[data-editor]');
    if (editor) editor.scrollTop = page.draft.scroll ?? 0;
  }
  const kept = page.focusKept;
  page.focusKept = null;
  const field = kept
    ? [...root.getElementsByTagName(kept.tag)].find((each) =>
        kept.marks.every(([name, value]) => each.getAttribute(name) === value),
      )
    : null;
  if (field && !field.disabled) {
    // Focused first, so that leaving the field still counts as a change.
    field.focus({ preventScroll: true });
    if (kept.selection) {
      if (field.value !== kept.value) field.value = kept.value;
      field.setSelectionRange(...kept.selection);
    }
  }
  // Keys the user goes on typing after the page turned away from their field land on
  // the tab it turned to, not on the page, where a space would start the player.
  if (page.typingTurnedAway) root.querySelector('.tab.is-active')?.focus({ preventScroll: true });
  page.typingTurnedAway = false;
  if (page.scrollKept !== null) root.scrollTop = page.scrollKept;
  page.scrollKept = null;
}

// Everything but the player: the engine drops the pixels of a canvas that leaves the
// document, so the player's element stays where it is across renderings.
function replaceContent(page, html) {
  const kept = page.player?.el;
  for (const child of [...page.root.childNodes]) if (child !== kept) child.remove();
  page.root.insertAdjacentHTML('afterbegin', html);
}

function renderPage(page) {
  const job = runningJob(page.id);
  page.tab = settledTab(page.view.note, page.tab, job);
  keepState(page);
  page.renderScope?.dispose();
  page.renderScope = page.scope.child();
  setCrumbTitle(page.view.meeting.title);
  const mode = meetingMode(page.view);
  page.rows = null;
  replaceContent(
    page,
    `<article class="meeting">${barHtml(page, mode)}${modeHtml(page, mode)}${footHtml(page.view.meeting)}</article>`,
  );
  page.shownTab = page.tab;
  page.jobShown = job !== null;
  bindPage(page, mode);
  if (mode === 'result') bindResult(page, page.root);
  ensurePlayer(page);
  if (page.player && page.root.lastChild !== page.player.el) page.root.append(page.player.el);
  restoreState(page);
  highlightRow(page, page.player ? page.player.current() : -1, true);
}

function bindTitle(page) {
  const field = page.root.querySelector('[data-title]');
  field.addEventListener('keydown', (event) => {
    if (event.key === 'Enter') {
      event.preventDefault();
      field.blur();
    } else if (event.key === 'Escape') {
      event.preventDefault();
      field.value = page.view.meeting.title;
      field.blur();
    }
  });
  field.addEventListener('change', async () => {
    try {
      const meeting = await api.renameMeeting(page.id, field.value);
      if (!page.scope.alive) return;
      page.view.meeting = meeting;
      setCrumbTitle(meeting.title);
      refreshShell();
    } catch (error) {
      if (page.scope.alive) field.value = page.view.meeting.title;
      showToast(error);
    }
  });
}

function bindPage(page, mode) {
  const root = page.root;
  bindTitle(page);
  // The panel's timer and subscription live with this rendering's scope, and only
  // while there is a panel.
  if (page.view.meeting.recording) bindRecording(root, page.renderScope, () => reloadMeeting(page, false));
  root.querySelector('[data-transcribe]')?.addEventListener('click', () => {
    page.tab = transcriptHeading;
    startTranscription(page.id);
  });
  for (const cancel of root.querySelectorAll('[data-cancel]')) {
    cancel.addEventListener('click', () => {
      api.cancelJob(page.id).catch(() => {});
    });
  }
  if (mode === 'result') {
    const section = sectionForTab(page.view.note, page.tab);
    const tab = page.tab;
    const text = section ? sectionBody(section.source) : '';
    root.querySelector('[data-copy]')?.addEventListener('click', () => copyToClipboard(text, `«${tab}» скопировано`));
    root
      .querySelector('[data-copy-plain]')
      ?.addEventListener('click', () => copyToClipboard(markdownToText(text), `«${tab}» скопировано текстом`));
  }
  root.querySelector('[data-open-folder]')?.addEventListener('click', () => {
    api.openFolder(page.id).catch((error) => showToast(error));
  });
  root.querySelector('[data-delete]')?.addEventListener('click', () => deleteMeeting(page));
}

async function deleteMeeting(page) {
  const question = `Удалить «${page.view.meeting.title}» вместе со звуком и результатами? Это не отменить.`;
  if (!(await askYesNo(question))) return;
  try {
    await noteSaves.settled(page.id);
    await api.deleteMeeting(page.id);
    location.hash = '#/';
  } catch (error) {
    showToast(error);
  }
}

function ensurePlayer(page) {
  const meeting = page.view.meeting;
  if (page.player || page.playerLoading || !(meeting.audio?.length > 0) || meeting.recording) return;
  page.playerLoading = true;
  createPlayer(page.id, meeting.markers ?? [], (updated) => {
    if (!page.scope.alive) return;
    page.view.meeting = updated;
    renderPage(page);
  }).then(
    (player) => {
      page.playerLoading = false;
      if (!page.scope.alive) {
        player.destroy();
        return;
      }
      page.player = player;
      page.root.append(player.el);
      player.onTime((ms) => highlightRow(page, ms, false));
    },
    () => {
      page.playerLoading = false;
    },
  );
}

export function playingRowIndex(rowStarts, position) {
  let index = -1;
  for (let at = 0; at < rowStarts.length && rowStarts[at] <= position; at += 1) index = at;
  return index;
}

// The rows of the pane and their starts, read once per rendering: the player asks
// several times a second.
function paneRows(page) {
  if (!page.rows) {
    const elements = [...page.root.querySelectorAll('[data-view] [data-row-ms]')];
    page.rows = { elements, starts: elements.map((row) => Number(row.dataset.rowMs)) };
  }
  return page.rows;
}

function highlightRow(page, position, forced) {
  const rows = paneRows(page);
  const index = playingRowIndex(rows.starts, position);
  const lit = Boolean(page.player) && page.player.current() > 0;
  // The row, and whether it shows: a row that starts at 0 is the same row once
  // the player leaves 0, yet only then may it be marked.
  if (index === page.highlighted && lit === page.highlightedLit && !forced) return;
  page.highlighted = index;
  page.highlightedLit = lit;
  for (const row of page.root.querySelectorAll('[data-view] .is-playing')) row.classList.remove('is-playing');
  if (lit && index >= 0) rows.elements[index].classList.add('is-playing');
}

// The meeting as the disk holds it becomes the page's; withNote also takes the note
// and the voice flag.
async function reloadMeeting(page, withNote) {
  const view = await api.getMeeting(page.id);
  if (!page.scope.alive) return;
  page.view.meeting = view.meeting;
  if (withNote) {
    page.view.note = view.note;
    page.view.voices = view.voices;
    page.diskNote = view.note;
  }
  renderPage(page);
}

async function storeNote(page, text) {
  page.view.note = text;
  const outcome = await noteSaves.store(page.id, text);
  if (outcome.ok) {
    page.diskNote = text;
    return true;
  }
  if (outcome.dropped) return false;
  showToast(outcome.error);
  try {
    await reloadMeeting(page, true);
  } catch {
    // Unreadable now: the page shows the last text it knows the disk to hold.
    page.view.note = page.diskNote;
    if (page.scope.alive) renderPage(page);
  }
  return false;
}

function onJob(page, event) {
  if (event.type === 'done') {
    noteSaves
      .settled(page.id)
      .then(() => api.getMeeting(page.id))
      .then((view) => {
        if (!page.scope.alive) return;
        page.view = view;
        page.diskNote = view.note;
        if (event.kind === 'command' && event.heading) page.tab = event.heading;
        refreshShell();
        renderPage(page);
      })
      .catch((error) => showToast(error));
    return;
  }
  // A piece of an answer changes only the answer's own element, and only where it is
  // shown; the page is rendered when a job starts (its controls turn busy) and ends.
  const job = runningJob(page.id);
  if (job?.kind === 'command') {
    const answer = page.root.querySelector('[data-answer]');
    if (event.type === 'progress' || !page.jobShown) {
      renderPage(page);
    } else if (answer && !page.pendingFrame) {
      page.pendingFrame = requestAnimationFrame(() => {
        page.pendingFrame = null;
        const now = runningJob(page.id);
        const target = page.root.querySelector('[data-answer]');
        if (now?.kind === 'command' && target) target.replaceChildren(markdownNodes(now.answer));
      });
    }
  } else if (job?.kind === 'transcribe') {
    if (page.root.querySelector('[data-live]')) updateLive(page, job, event);
    else if (!page.root.querySelector('.result')) renderPage(page);
    else if (!page.jobShown) renderOnNextFrame(page);
  }
}

// A new transcription of a transcribed meeting shows in the result view only as its
// busy controls: its events, which come many times a second, need a rendering only
// until one has shown the job, and with a long transcript a rendering is costly, so
// it waits for the next frame.
function renderOnNextFrame(page) {
  if (page.renderFrame) return;
  page.renderFrame = requestAnimationFrame(() => {
    page.renderFrame = null;
    if (page.scope.alive) renderPage(page);
  });
}

function updateLive(page, job, event) {
  const root = page.root;
  if (event.type === 'stage') root.querySelector('[data-stage-title]').textContent = stageTitles[job.stage] ?? '';
  if (event.type === 'lines') {
    const rows = paragraphRowsHtml(event.lines) ?? '';
    root.querySelector('[data-live]').insertAdjacentHTML('beforeend', rows);
    root.querySelector('[data-live-wait]').hidden = true;
  }
  const percent = livePercent(job);
  root.querySelector('.live .progress > span').style.width = `${percent}%`;
  root.querySelector('[data-pct]').textContent = `${percent}%`;
  root.querySelector('[data-progress-note]').textContent = liveNote(job);
}

function initialTab(id, tab) {
  if (tab) return tab;
  const job = runningJob(id);
  return job?.kind === 'command' ? job.tab : transcriptHeading;
}

export async function meetingView(root, routeScope, id, tab = null) {
  const scope = routeScope.child();
  const [view, settings] = await Promise.all([api.getMeeting(id), api.getSettings()]);
  if (!scope.alive) return;
  const page = {
    id,
    root,
    scope,
    view,
    diskNote: view.note,
    hasKey: Boolean(settings?.openrouter_key),
    tab: initialTab(id, tab),
    editing: false,
    draft: null,
    keptEdits: new Map(),
    shownTab: null,
    jobShown: false,
    focusKept: null,
    scrollKept: null,
    keepRows: 0,
    typingTurnedAway: false,
    renaming: null,
    renameDraft: null,
    player: null,
    playerLoading: false,
    highlighted: -1,
    rows: null,
    pendingFrame: null,
    renderFrame: null,
    renderScope: null,
  };
  page.render = () => renderPage(page);
  page.storeNote = (text) => storeNote(page, text);
  page.savesSettled = () => noteSaves.settled(id);
  page.rowsAdded = () => {
    page.rows = null;
    highlightRow(page, page.player ? page.player.current() : -1, true);
  };
  renderPage(page);
  scope.add(
    onJobEvent((meetingId, event) => {
      if (meetingId === id && scope.alive) onJob(page, event);
    }),
  );
  scope.add(
    onRecordingChange(() => {
      if (!scope.alive || !page.view.meeting.recording) return;
      if (recordingState.recording?.meeting_id !== id) {
        reloadMeeting(page, false).catch((error) => showToast(error));
      } else {
        renderPage(page);
      }
    }),
  );
  scope.add(() => {
    if (page.pendingFrame) cancelAnimationFrame(page.pendingFrame);
    if (page.renderFrame) cancelAnimationFrame(page.renderFrame);
    page.player?.destroy();
  });
}
