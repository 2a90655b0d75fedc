// The result view of a transcribed meeting: the note as tabs, one pane under them,
// and every action taken in a pane. It works on the meeting page's state and
// re-renders through the page (meeting.js).
import { api } from '../core/bridge.js';
import {
  builtinSections,
  customTabLabel,
  fillMarkdown,
  markdownHtml,
  renameSpeaker,
  sectionBody,
  splitSections,
  toggleTask,
  transcriptHeading,
  transcriptRowsHtml,
  upsertSection,
  validateSpeakerName,
} from '../markdown.js';
import { clearJobError, jobError, runningJob, startCommand, startTranscription } from '../state/jobs.js';
import { capitalized, escapeHtml } from '../state/format.js';
import { showToast } from '../state/toast.js';
import { askYesNo } from '../state/ask.js';

export const displayName = (section) => section.heading || 'Заметки';

// One rendering asks for the sections of the same note many times (every tab button,
// the pane, the bar): the split of the last note is kept. The records are only read.
let lastSplit = { note: null, sections: [] };
function sectionsOf(note) {
  if (lastSplit.note !== note) lastSplit = { note, sections: splitSections(note) };
  return lastSplit.sections;
}
const builtinRow = (heading) => builtinSections.find((row) => row.heading === heading) ?? null;
const fixedTabs = [transcriptHeading, ...builtinSections.map((row) => row.heading)];

export function tabNames(note) {
  const own = sectionsOf(note)
    .map(displayName)
    .filter((name) => !fixedTabs.includes(name));
  return [...fixedTabs, ...own, customTabLabel];
}

export function sectionForTab(note, tab) {
  return sectionsOf(note).find((section) => displayName(section) === tab) ?? null;
}

// The page's own title of a custom request, until the core's heading replaces it.
export function customTitle(text) {
  let title = capitalized(text);
  if (title.length > 60) title = `${title.slice(0, 60).trimEnd()}…`;
  return title;
}

const isCommandFor = (job, tab) => job?.kind === 'command' && job.tab === tab;

// A current tab that is no tab of the note falls back to the transcript, except the
// tab of a running request, whose section does not exist yet.
export function settledTab(note, tab, job) {
  if (tabNames(note).includes(tab) || isCommandFor(job, tab)) return tab;
  return transcriptHeading;
}

function missingTitle(tab) {
  if (tab === 'Задачи') return `${escapeHtml(tab)} ещё не готовы`;
  if (tab === 'Ревью') return `${escapeHtml(tab)} ещё не готово`;
  return `${escapeHtml(tab)} ещё не готов`;
}

const disabled = (off) => (off ? ' disabled' : '');
const connectLink = '<a class="ui-btn" href="#/settings">Подключить ИИ</a>';

function tabBarHtml(note, current) {
  const buttons = tabNames(note).map((name) => {
    const classes = ['tab'];
    if (name === current) classes.push('is-active');
    if (name === customTabLabel) classes.push('tab-custom');
    else if (!sectionForTab(note, name)) classes.push('is-empty');
    return (
      `<button type="button" role="tab" class="${classes.join(' ')}" aria-selected="${name === current}"` +
      ` data-tab="${escapeHtml(name)}">${escapeHtml(name)}</button>`
    );
  });
  return `<nav class="tabs" role="tablist" aria-label="Результаты">${buttons.join('')}</nav>`;
}

function workingHtml(page, job) {
  const working = builtinRow(page.tab)?.working ?? 'ИИ отвечает…';
  const answer = job.answer
    ? markdownHtml(job.answer, ' data-answer')
    : '<div class="md" data-answer><p class="muted small">Читаю расшифровку…</p></div>';
  return (
    `<div class="pane-tools"><p class="working small"><span class="spinner"></span>${escapeHtml(working)}</p>` +
    '<span class="spacer"></span><button type="button" class="link-btn" data-cancel>Отменить</button></div>' +
    `<div class="pane-body">${answer}</div>`
  );
}

function formHtml(page, busy, errorLine) {
  const examples = ['выпиши все цифры и даты', 'какие риски прозвучали', 'составь повестку следующей встречи']
    .map((text) => `<button type="button" class="link-btn" data-example>${text}</button>`)
    .join(', ');
  const submit = page.hasKey
    ? `<button type="submit" class="ui-btn"${disabled(busy)}>Сделать</button>`
    : connectLink;
  return (
    '<form class="pane-empty ask" data-ask><h2>Что сделать по этой встрече?</h2>' +
    '<input class="input" name="text" autocomplete="off" placeholder="Например: напиши письмо клиенту по итогам"' +
    ` aria-label="Свой запрос"${disabled(busy || !page.hasKey)}>` +
    `<p class="small muted">Ещё примеры: ${examples}.</p>${errorLine}${submit}</form>`
  );
}

// A note changed outside the program can lose its transcript; what brings it back is
// a new transcription, not a button that would start nothing.
function missingTranscriptHtml(page, busy, errorLine) {
  return (
    `<div class="pane-empty"><h2>${missingTitle(page.tab)}</h2>` +
    '<p class="muted">В заметке нет расшифровки — её можно сделать заново из звука.</p>' +
    `${errorLine}<button type="button" class="ui-btn" data-retranscribe${disabled(busy)}>Расшифровать заново</button></div>`
  );
}

function missingHtml(page, busy, errorLine) {
  if (page.tab === transcriptHeading) return missingTranscriptHtml(page, busy, errorLine);
  const row = builtinRow(page.tab);
  const make = page.hasKey
    ? `<button type="button" class="ui-btn" data-make="${escapeHtml(page.tab)}"${disabled(busy)}>` +
      `${escapeHtml(row?.action ?? 'Сделать')}</button>`
    : connectLink;
  const wait = busy ? '<p class="small muted">Сначала дождись, пока закончится текущая работа.</p>' : '';
  return (
    `<div class="pane-empty"><h2>${missingTitle(page.tab)}</h2>` +
    `<p class="muted">${escapeHtml(row?.about ?? '')}</p>${errorLine}${make}${wait}</div>`
  );
}

function editorHtml(page, section) {
  const text = page.draft?.tab === page.tab ? page.draft.text : sectionBody(section.source);
  return (
    '<div class="pane-edit">' +
    `<textarea class="section-editor" data-editor spellcheck="true">${escapeHtml(text)}</textarea>` +
    '<div class="actions"><button type="button" class="ui-btn" data-edit-save>Сохранить</button>' +
    '<button type="button" class="link-btn" data-edit-cancel>Отмена</button>' +
    '<span class="small muted">Markdown: <code>**жирный**</code>, <code>- список</code>, ' +
    '<code>- [ ] задача</code></span></div></div>'
  );
}

function speakersPickHtml(anyJob) {
  const options = ['<option value="">как нашлось</option>'];
  for (let count = 1; count <= 8; count += 1) options.push(`<option value="${count}">${count}</option>`);
  return (
    `<label class="xs muted speakers-pick">Говорящих <select class="input" data-speakers${disabled(anyJob)}>` +
    `${options.join('')}</select></label>`
  );
}

function sectionViewHtml(page, section, anyJob, errorLine) {
  const isTranscript = page.tab === transcriptHeading;
  let tools = '<button type="button" class="link-btn" data-edit>Править</button>';
  if (isTranscript && page.view.voices) tools += speakersPickHtml(anyJob);
  tools += '<span class="spacer"></span>';
  if (isTranscript) {
    tools += `<button type="button" class="link-btn" data-retranscribe${disabled(anyJob)}>Расшифровать заново</button>`;
  } else if (section.heading !== '') {
    tools +=
      `<button type="button" class="link-btn" data-remake${disabled(anyJob || !page.hasKey)}>Сделать заново</button>` +
      '<button type="button" class="link-btn link-danger" data-remove>Удалить</button>';
  }
  const body = sectionBody(section.source);
  let view;
  if (isTranscript) {
    const rows = cutRows(transcriptRowsHtml(body, page.view.meeting.markers ?? []), page.keepRows);
    view = rows.head;
    page.laterRows = rows.rest;
  } else {
    view = markdownHtml(body);
  }
  return `<div class="pane-tools">${tools}</div>${errorLine}<div class="pane-body" data-view>${view}</div>`;
}

export function resultHtml(page) {
  const note = page.view.note;
  const job = runningJob(page.id);
  const busy = job !== null && !isCommandFor(job, page.tab);
  const failure = job === null ? jobError(page.id) : null;
  const errorLine = failure ? `<p class="error">${escapeHtml(failure)}</p>` : '';
  const section = sectionForTab(note, page.tab);
  let pane;
  if (isCommandFor(job, page.tab)) pane = workingHtml(page, job);
  else if (page.tab === customTabLabel) pane = formHtml(page, busy, errorLine);
  else if (!section) pane = missingHtml(page, busy, errorLine);
  else if (page.editing) pane = editorHtml(page, section);
  else pane = sectionViewHtml(page, section, job !== null, errorLine);
  return `<section class="result">${tabBarHtml(note, page.tab)}<div class="pane">${pane}</div></section>`;
}

function on(root, selector, type, handler) {
  for (const element of root.querySelectorAll(selector)) element.addEventListener(type, handler);
}

// The section of the current tab in the note as it is now, not as it was rendered.
const currentSection = (page) => sectionForTab(page.view.note, page.tab);

function sectionSource(tab, body) {
  return `## ${tab}\n\n${body}`;
}

// The boxes of the section shown can be ticked, also those of the parts that a long
// section adds later.
function enableBoxes(element) {
  if (!element.closest('[data-view]')) return;
  for (const box of element.querySelectorAll('input[type="checkbox"]')) box.disabled = false;
}

export function bindResult(page, root) {
  fillMarkdown(root, page.renderScope, enableBoxes);
  on(root, '[data-tab]', 'click', (event) => {
    page.tab = event.currentTarget.dataset.tab;
    clearJobError(page.id);
    // An edit that the page's own tab change set aside opens again on its tab.
    if (page.keptEdits.has(page.tab)) {
      startEditing(page, root);
      return;
    }
    page.editing = false;
    page.draft = null;
    page.render();
  });
  on(root, '[data-make]', 'click', (event) => {
    const row = builtinRow(event.currentTarget.dataset.make);
    if (!row) return;
    page.tab = row.heading;
    startCommand(page.id, row.command, row.heading);
  });
  on(root, '[data-remake]', 'click', () => {
    const row = builtinRow(page.tab);
    const command = row ? row.command : { kind: 'custom', text: page.tab };
    startCommand(page.id, command, page.tab);
  });
  on(root, '[data-remove]', 'click', () => removeSection(page));
  on(root, '[data-retranscribe]', 'click', async () => {
    if (!(await askYesNo('Расшифровать заново? Нынешняя расшифровка и твои правки в ней заменятся новой.'))) return;
    page.tab = transcriptHeading;
    startTranscription(page.id);
  });
  on(root, '[data-example]', 'click', (event) => {
    const field = root.querySelector('[data-ask] input[name="text"]');
    if (!field) return;
    field.value = event.currentTarget.textContent;
    field.focus();
  });
  on(root, '[data-ask]', 'submit', (event) => {
    event.preventDefault();
    const field = event.currentTarget.querySelector('input[name="text"]');
    const text = field.value.trim();
    if (text === '') {
      field.focus();
      return;
    }
    page.tab = customTitle(text);
    startCommand(page.id, { kind: 'custom', text }, page.tab);
  });
  on(root, '[data-edit]', 'click', () => startEditing(page, root));
  on(root, '[data-edit-cancel]', 'click', () => {
    page.editing = false;
    page.draft = null;
    page.render();
  });
  on(root, '[data-edit-save]', 'click', () => {
    const text = root.querySelector('[data-editor]')?.value.trim() ?? '';
    page.editing = false;
    page.draft = null;
    const heading = currentSection(page)?.heading ?? page.tab;
    const saved = page.storeNote(upsertSection(page.view.note, heading, sectionSource(page.tab, text)));
    page.render();
    return saved;
  });
  const view = root.querySelector('[data-view]');
  if (view) {
    bindView(page, view);
    reopenRename(page, view);
    attachRowsInTurn(page, view);
  }
}

// Opens the editor on the current tab, holding the edit set aside for it if any.
function startEditing(page, root) {
  const kept = page.keptEdits.get(page.tab);
  page.keptEdits.delete(page.tab);
  page.editing = true;
  page.draft = kept === undefined ? null : { tab: page.tab, text: kept };
  page.render();
  root.querySelector('[data-editor]')?.focus();
}

// A four-hour transcript is thousands of rows, and the engine parses, styles and
// lays out every row it is given before it draws anything. The first screen of rows
// goes into the page at once; the rest joins it a batch per frame once that screen
// is drawn, so the page shows at once and stays responsive while the rest arrives.
const firstRows = 120;
const rowsPerFrame = 300;
const rowStart = '<div class="tr-row';

// Cuts the rows' markup before every rowsPerFrame-th row after the first screen, or
// after the rows a rendering of the same pane had already drawn (the user may have
// scrolled among them). Every row, markers included, begins with rowStart, and no
// text inside a row can hold it (texts are escaped).
function cutRows(html, drawn = 0) {
  const starts = [];
  for (let at = html.indexOf(rowStart); at >= 0; at = html.indexOf(rowStart, at + rowStart.length)) starts.push(at);
  const headRows = Math.max(firstRows, drawn);
  if (starts.length <= headRows) return { head: html, rest: [] };
  const end = html.lastIndexOf('</div>');
  const rest = [];
  for (let first = headRows; first < starts.length; first += rowsPerFrame) {
    rest.push(html.slice(starts[first], first + rowsPerFrame < starts.length ? starts[first + rowsPerFrame] : end));
  }
  return { head: html.slice(0, starts[headRows]) + html.slice(end), rest };
}

function attachRowsInTurn(page, view) {
  const rest = page.laterRows ?? [];
  page.laterRows = null;
  const list = view.querySelector(':scope > .tr');
  if (!list || rest.length === 0) return;
  const scope = page.renderScope;
  const step = () => {
    if (!scope.alive) return;
    list.insertAdjacentHTML('beforeend', rest.shift());
    page.rowsAdded?.();
    if (rest.length > 0) requestAnimationFrame(step);
  };
  requestAnimationFrame(() => requestAnimationFrame(step));
}

// One listener per kind on the pane's body, not one per row: a long transcript has
// thousands of time and speaker buttons.
function bindView(page, view) {
  view.addEventListener('change', (event) => {
    const box = event.target;
    if (!box?.matches?.('input[type="checkbox"]')) return;
    const section = currentSection(page);
    if (!section) return;
    const body = toggleTask(sectionBody(section.source), Number(box.dataset.task));
    page.storeNote(upsertSection(page.view.note, section.heading, sectionSource(page.tab, body)));
  });
  view.addEventListener('click', (event) => {
    const target = event.target instanceof Element ? event.target : null;
    const speaker = target?.closest('[data-speaker]');
    const seek = target?.closest('[data-seek-ms]');
    const unmark = target?.closest('[data-mark-del]');
    if (speaker) {
      renameInPlace(page, speaker);
    } else if (seek) {
      if (!page.player) showToast('Проигрыватель ещё загружается');
      else page.player.seek(Number(seek.dataset.seekMs), true);
    } else if (unmark) {
      removeMarker(page, Number(unmark.dataset.markDel));
    }
  });
  const pick = view.parentElement?.querySelector('[data-speakers]');
  pick?.addEventListener('change', () => regroup(page, pick));
}

// The open name field is the page's, so that a rendering in between (a job's event)
// can take it over with what was typed instead of losing it.
function renameInPlace(page, button, typed = null, selection = null) {
  const old = button.dataset.speaker;
  const field = document.createElement('input');
  field.className = 'input tr-who-input';
  field.value = typed ?? old;
  field.setAttribute('aria-label', `Новое имя для «${old}»`);
  button.replaceWith(field);
  field.focus();
  if (typed === null) field.select();
  else if (selection) field.setSelectionRange(...selection);
  let finished = false;
  page.renaming = {
    old,
    field,
    abandon: () => {
      finished = true;
    },
  };
  const finish = async (commit) => {
    if (finished) return;
    finished = true;
    page.renaming = null;
    const name = field.value.trim();
    if (!commit || name === old) {
      page.render();
      return;
    }
    const problem = validateSpeakerName(name);
    if (problem) {
      showToast(problem);
      page.render();
      return;
    }
    const result = renameSpeaker(page.view.note, transcriptHeading, old, name);
    const saving = page.storeNote(result.note);
    page.render();
    if (await saving) showToast(`«${old}» теперь «${name}» — реплик: ${result.lines}`, 'ok');
  };
  field.addEventListener('keydown', (event) => {
    if (event.key === 'Enter') {
      event.preventDefault();
      finish(true);
    } else if (event.key === 'Escape') {
      event.preventDefault();
      finish(false);
    }
  });
  field.addEventListener('blur', () => finish(true));
}

function reopenRename(page, view) {
  const draft = page.renameDraft;
  if (!draft || page.tab !== transcriptHeading) return;
  page.renameDraft = null;
  const button = [...view.querySelectorAll('[data-speaker]')].find((each) => each.dataset.speaker === draft.old);
  if (!button) return;
  renameInPlace(page, button, draft.typed, draft.selection);
  // The field keeps the focus it takes, not the control that brought the page here.
  page.focusKept = null;
}

async function removeSection(page) {
  const tab = page.tab;
  if (!(await askYesNo(`Удалить «${tab}»?`))) return;
  try {
    await page.savesSettled();
    const note = await api.removeSection(page.id, tab);
    if (!page.scope.alive) return;
    page.view.note = note;
    page.diskNote = note;
    if (!builtinRow(tab) && page.tab === tab) page.tab = transcriptHeading;
    page.render();
  } catch (error) {
    showToast(error);
  }
}

async function regroup(page, pick) {
  const count = pick.value === '' ? null : Number(pick.value);
  const how = count === null ? 'столько говорящих, сколько найдётся' : `${count} говорящих`;
  if (!(await askYesNo(`Разделить расшифровку на ${how}? Правки и переименования в расшифровке заменятся.`))) {
    pick.value = '';
    return;
  }
  try {
    await page.savesSettled();
    const result = await api.regroupSpeakers(page.id, count);
    if (!page.scope.alive) return;
    page.view.note = result.note;
    page.diskNote = result.note;
    page.render();
    showToast(`Говорящих: ${result.voices}`, 'ok');
  } catch (error) {
    showToast(error);
  }
}

async function removeMarker(page, index) {
  const markers = (page.view.meeting.markers ?? []).filter((_marker, at) => at !== index);
  try {
    const meeting = await api.setMarkers(page.id, markers);
    if (!page.scope.alive) return;
    page.view.meeting = meeting;
    page.player?.setMarkers(meeting.markers ?? []);
    page.render();
  } catch (error) {
    showToast(error);
  }
}
