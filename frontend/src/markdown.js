// Stateless helpers for showing and changing a meeting's note on the page.
import createDOMPurify from 'dompurify';
import { Marked } from 'marked';
import { escapeHtml } from './state/format.js';
import { icons } from './state/icons.js';
import { clock } from './views/recorder.js';

export const transcriptHeading = 'Расшифровка';
export const customTabLabel = '+ Свой запрос';

export const builtinSections = Object.freeze([
  {
    heading: 'Конспект',
    command: { kind: 'summary' },
    about: 'О чём говорили, чем закончилось и какие решения приняли — на полстраницы.',
    action: 'Сделать конспект',
    working: 'ИИ пишет конспект…',
  },
  {
    heading: 'Задачи',
    command: { kind: 'tasks' },
    about: 'Кто что взял на себя и к какому сроку — списком с галочками. И вопросы, оставшиеся без ответа.',
    action: 'Выписать задачи',
    working: 'ИИ выписывает задачи…',
  },
  {
    heading: 'Ревью',
    command: { kind: 'review' },
    about: 'Взгляд со стороны: чего добились, что осталось открытым, где ушли в сторону.',
    action: 'Сделать ревью',
    working: 'ИИ пишет ревью…',
  },
]);

export const stageTitles = Object.freeze({ speech: 'Расшифровываю', voices: 'Разделяю по голосам' });

export const transcriptLinePattern = /^\*\*(\d\d:\d\d:\d\d)(?: ([^*]+?):)?\*\*\s*([\s\S]*)$/;

// ---- Markdown to HTML ------------------------------------------------------------

// The window's engine runs some of marked's anchored patterns without its compiler,
// trying them at every position of the text; marked reads each block of a note
// against the rest of the note, so a long note cost the square of its length (a
// 5 MB section: minutes). Made sticky, the same patterns are tried at the start only.
class StartAnchored extends RegExp {
  constructor(source, flags) {
    super(source, `${flags}y`);
  }

  exec(text) {
    this.lastIndex = 0;
    return super.exec(text);
  }
}

// A pattern that can only match at the start: "^" first, no alternative outside
// a group, no flag that would let "^" match elsewhere or keep a position.
function anchoredAtStart(rule) {
  if (!(rule instanceof RegExp) || /[gmy]/.test(rule.flags) || !rule.source.startsWith('^')) return false;
  let depth = 0;
  let inClass = false;
  for (let at = 0; at < rule.source.length; at += 1) {
    const char = rule.source[at];
    if (char === '\\') at += 1;
    else if (inClass) inClass = char !== ']';
    else if (char === '[') inClass = true;
    else if (char === '(') depth += 1;
    else if (char === ')') depth -= 1;
    else if (char === '|' && depth === 0) return false;
  }
  return true;
}

function anchorRules(rules) {
  for (const [name, rule] of Object.entries(rules)) {
    if (anchoredAtStart(rule)) rules[name] = new StartAnchored(rule.source, rule.flags);
  }
}

const markdown = new Marked({
  gfm: true,
  breaks: false,
  // Boxes the parser finds on lines that toggleTask does not count stay plain text:
  // only counted items become checkboxes (see renderMarkdown).
  renderer: { checkbox: ({ checked }) => (checked ? '[x] ' : '[ ] ') },
});
anchorRules(markdown.Lexer.rules.block.gfm);
anchorRules(markdown.Lexer.rules.inline.gfm);

// The engine takes about a millisecond for marked's setext-heading pattern on every
// paragraph, most of a long note's time: it is tried only where an underline line
// comes before the paragraph's end.
const underlineOrBlank = /\n {0,3}(=+|-+)[ \t]*(?:\n|$)|\n[ \t]*(?:\n|$)/g;
markdown.use({
  tokenizer: {
    lheading(src) {
      underlineOrBlank.lastIndex = 0;
      const next = underlineOrBlank.exec(src);
      return next?.[1] ? false : undefined;
    },
  },
});

// Markup from a note must never act as, or shadow, the page's own controls, which the
// page finds by data-* hooks, ids and a few classes: those attributes, form controls
// and style go, and of classes only the code-language ones the parser writes stay.
// Media elements go too: a note must not bring its own play buttons or start a sound,
// and nothing of it may step ahead of the page in the keyboard's focus order.
const sanitizeConfig = {
  ALLOW_DATA_ATTR: false,
  FORBID_TAGS: [
    'style', 'form', 'input', 'button', 'select', 'option', 'optgroup', 'textarea',
    'fieldset', 'legend', 'datalist', 'output', 'label', 'meter', 'progress', 'dialog',
    'audio', 'video', 'source', 'track',
  ],
  FORBID_ATTR: [
    'id', 'name', 'for', 'form', 'style', 'autofocus', 'accesskey', 'tabindex', 'popover',
    'popovertarget', 'popovertargetaction', 'command', 'commandfor',
  ],
  RETURN_DOM_FRAGMENT: true,
};

let purifier = null;

function sanitizer() {
  if (purifier) return purifier;
  purifier = createDOMPurify(window);
  purifier.addHook('uponSanitizeAttribute', (_node, data) => {
    if (data.attrName !== 'class') return;
    const kept = data.attrValue.split(/\s+/).filter((name) => /^language-[\w-]+$/.test(name));
    data.attrValue = kept.join(' ');
    if (kept.length === 0) data.keepAttr = false;
  });
  return purifier;
}

// A counted task box travels through the parser and the sanitiser as a marker of two
// private-use characters around its number and state; marker characters a note itself
// holds become U+FFFD first, so every marker in the output is one of ours. The stand-in
// is one code unit and no white space, like them, so the lines number their task items
// exactly as toggleTask numbers them in the note itself.
const markOpen = '\uE000';
const markClose = '\uE001';
const foreignMarks = /[\uE000\uE001]/g;
const markPattern = /\uE000(\d+)([oxX])\uE001/g;

// The sanitised nodes themselves go into the page: serialised and parsed a second
// time, a note nested deeper than the parser allows would have its surplus closing
// tags end the page's own elements.
export function markdownNodes(text) {
  return partNodes(markTasks(markedSource(text)));
}

const markedSource = (text) => String(text ?? '').replace(foreignMarks, '\uFFFD');

// A note, or a part of one, whose task boxes are marked (markTasks). One the parser
// cannot read (its recursion overflows on thousands of nested quotes) is shown as
// the plain text it is.
function partNodes(marked) {
  try {
    const html = markdown.parse(marked, { async: false });
    const fragment = sanitizer().sanitize(html, sanitizeConfig);
    placeCheckboxes(fragment);
    flattenDeep(fragment);
    return fragment;
  } catch {
    const fragment = document.createDocumentFragment();
    const plain = document.createElement('div');
    plain.className = 'md-plain';
    plain.textContent = marked.replace(markPattern, restoreBox);
    fragment.append(plain);
    return fragment;
  }
}

// A long note goes into the page a part per frame (fillMarkdown), each part rendered
// alone, so that the window answers meanwhile. A part begins only where nothing
// before it can reach into it: after a blank line outside a fence, at a line that
// starts a block at the margin and can continue neither a list nor a quote. Raw HTML
// and link definitions reach across blocks: a note that holds them stays whole.
const partChars = 65536;
const reachesAcross = /^ {0,3}(?:<|\[[^\]\n]*\]:)/m;
const startsOwnBlock = /^[^\s\d>*+|<[-]/;
const fenceOpen = /^ {0,3}(`{3,}(?=[^`]*$)|~{3,})/;
const fenceClose = /^ {0,3}(`{3,}|~{3,})[ \t]*$/;

function fenceAfter(fence, line) {
  if (fence === null) return fenceOpen.exec(line)?.[1] ?? null;
  const close = fenceClose.exec(line);
  return close && close[1][0] === fence[0] && close[1].length >= fence.length ? null : fence;
}

export function markdownParts(text) {
  const marked = markTasks(markedSource(text));
  if (marked.length <= partChars || reachesAcross.test(marked)) return [marked];
  const lines = marked.split('\n');
  const parts = [];
  let first = 0;
  let size = 0;
  let fence = null;
  let afterBlank = false;
  lines.forEach((line, at) => {
    if (fence === null && afterBlank && size >= partChars && startsOwnBlock.test(line)) {
      parts.push(lines.slice(first, at).join('\n'));
      first = at;
      size = 0;
    }
    const inFence = fence !== null;
    fence = fenceAfter(fence, line);
    afterBlank = !inFence && fence === null && line.trim() === '';
    size += line.length + 1;
  });
  parts.push(lines.slice(first).join('\n'));
  return parts;
}

// The engine draws nothing nested deeper than 512 elements, the page's own
// included: a note's elements beyond the first depth give way to their content, all
// but the lists, so that their tasks keep their places; beyond the second the lists
// too. The task boxes always stay.
const deepest = 200;
const deepestList = 400;
const keptDeep = new Set(['UL', 'OL', 'LI']);

function flattenDeep(fragment) {
  const beyond = [];
  const stack = [[fragment, 0]];
  while (stack.length > 0) {
    const [node, depth] = stack.pop();
    for (let child = node.lastElementChild; child; child = child.previousElementSibling) {
      const kept = child.tagName === 'INPUT' || (depth < deepestList && keptDeep.has(child.tagName));
      if (depth >= deepest && !kept) beyond.push(child);
      stack.push([child, depth + 1]);
    }
  }
  for (const element of beyond) element.replaceWith(...element.childNodes);
}

export function renderMarkdown(text) {
  const holder = document.createElement('div');
  holder.append(markdownNodes(text));
  return holder.innerHTML;
}

// Markup that is to show Markdown: an empty element that carries its text, filled
// by fillMarkdown once the markup is in the page.
export function markdownHtml(text, attributes = '') {
  return `<div class="md"${attributes} data-markdown="${escapeHtml(text)}"></div>`;
}

// Fills every element of markdownHtml under root: the first part at once, the rest
// a part per frame while the scope lives; shown (the element or the part added)
// follows every part.
export function fillMarkdown(root, scope = null, shown = () => {}) {
  for (const element of root.querySelectorAll('[data-markdown]')) {
    const parts = markdownParts(element.dataset.markdown);
    element.removeAttribute('data-markdown');
    const whole = parts.length === 1;
    const next = () => {
      if (scope && !scope.alive) return;
      let added = element;
      if (whole) {
        element.append(partNodes(parts.shift()));
      } else {
        added = document.createElement('div');
        added.className = 'md-part';
        added.append(partNodes(parts.shift()));
        element.append(added);
      }
      shown(added);
      if (parts.length > 0) requestAnimationFrame(next);
    };
    next();
  }
}

function markTasks(source) {
  const lines = source.split('\n');
  for (const [number, item] of taskItems(lines).entries()) {
    const line = lines[item.line];
    const state = line[item.box] === ' ' ? 'o' : line[item.box];
    lines[item.line] =
      line.slice(0, item.box - 1) + markOpen + number + state + markClose + line.slice(item.box + 2);
  }
  return lines.join('\n');
}

const restoreBox = (_mark, _number, state) => `[${state === 'o' ? ' ' : state}]`;

// A counted item becomes a checkbox where the parser made a list item of it; anywhere
// else (code, raw HTML, a paragraph) it is shown as the box text it was. The number
// each checkbox carries in data-task is the item number toggleTask flips.
function placeCheckboxes(fragment) {
  const document = fragment.ownerDocument;
  const walker = document.createTreeWalker(fragment, 4 /* NodeFilter.SHOW_TEXT */);
  const marked = [];
  for (let node = walker.nextNode(); node; node = walker.nextNode()) {
    if (node.data.includes(markOpen)) marked.push(node);
  }
  for (const node of marked) {
    const first = /^\uE000(\d+)([oxX])\uE001/.exec(node.data);
    if (first && startsListItem(node)) {
      const box = document.createElement('input');
      box.setAttribute('type', 'checkbox');
      box.setAttribute('disabled', '');
      if (first[2] !== 'o') box.setAttribute('checked', '');
      box.setAttribute('data-task', first[1]);
      node.data = node.data.slice(first[0].length).replace(markPattern, restoreBox);
      node.before(box);
      holdTaskText(box);
    } else {
      node.data = node.data.replace(markPattern, restoreBox);
    }
  }
  for (const element of fragment.querySelectorAll('*')) {
    for (const attribute of [...element.attributes]) {
      if (attribute.value.includes(markOpen)) {
        element.setAttribute(attribute.name, attribute.value.replace(markPattern, restoreBox));
      }
    }
  }
}

// The item's text beside its box is one run, however many inline pieces it has (a
// bold name, a colon, a link): pieces of their own would each be laid out apart.
// Blocks after it (a nested list, further paragraphs) stay where they are.
const blockTags = /^(?:P|UL|OL|DIV|BLOCKQUOTE|PRE|TABLE|H[1-6]|HR|DL|FIGURE|DETAILS|SECTION)$/;

function holdTaskText(box) {
  box.closest('li').classList.add('task');
  const text = box.ownerDocument.createElement('span');
  text.className = 'task-text';
  while (box.nextSibling && !blockTags.test(box.nextSibling.nodeName)) text.append(box.nextSibling);
  box.after(text);
}

function startsListItem(node) {
  if (node.previousSibling) return false;
  const parent = node.parentElement;
  if (parent?.tagName === 'LI') return true;
  return parent?.tagName === 'P' && !parent.previousSibling && parent.parentElement?.tagName === 'LI';
}

export function markdownToText(text) {
  return markdownNodes(text).textContent.replace(/\n{3,}/g, '\n\n').trim();
}

// ---- Sections --------------------------------------------------------------------

const isFenceLine = (line) => line.startsWith('```') || line.startsWith('~~~');
const headingLine = /^## ([^\r\u2028\u2029]+)$/;

export function splitSections(note) {
  const sections = [];
  let inFence = false;
  let current = { heading: '', source: '' };
  const close = () => {
    if (current.source.trim() !== '') sections.push(current);
  };
  for (const line of String(note ?? '').split('\n')) {
    if (isFenceLine(line)) inFence = !inFence;
    const heading = inFence ? null : headingLine.exec(line);
    if (heading) {
      close();
      current = { heading: heading[1].trim(), source: '' };
    }
    current.source += `${line}\n`;
  }
  close();
  for (const section of sections) section.source = `${section.source.trim()}\n`;
  return sections;
}

function joinSections(sections) {
  return `${sections.map((section) => section.source.trim()).join('\n\n')}\n`;
}

export function upsertSection(note, heading, source) {
  const sections = splitSections(note);
  const section = { heading, source: `${String(source ?? '').trim()}\n` };
  const at = sections.findIndex((candidate) => candidate.heading === heading);
  if (at >= 0) sections[at] = section;
  else sections.push(section);
  return joinSections(sections);
}

export function sectionBody(source) {
  let text = String(source ?? '');
  if (text.startsWith('## ')) {
    const end = text.indexOf('\n');
    text = end < 0 ? '' : text.slice(end + 1);
  }
  return text.trim();
}

// ---- Task items ------------------------------------------------------------------

// A task item as the renderer reads one: after any quote and list markers that hold
// it. Lines in code are counted too, so that no fence rule of ours can disagree with
// the renderer's: a count that is not a list item there stays the text it was (see
// placeCheckboxes), and every box carries its own line's number.
const taskLine = /^(?:[ \t]*(?:>|(?:[-*+]|\d{1,9}[.)])(?=[ \t])))*[ \t]*(?:[-*+]|\d{1,9}[.)])[ \t]+\[([ xX])\]/;

// The one walk that numbers task items, shared by toggleTask and renderMarkdown:
// {line, box} per item in note order, box being the index of the state character.
function taskItems(lines) {
  const items = [];
  lines.forEach((line, index) => {
    const match = taskLine.exec(line);
    if (match) items.push({ line: index, box: match[0].length - 2 });
  });
  return items;
}

export function toggleTask(text, number) {
  const lines = String(text ?? '').split('\n');
  const item = taskItems(lines)[number];
  if (item) {
    const line = lines[item.line];
    const ticked = line[item.box] !== ' ';
    lines[item.line] = line.slice(0, item.box) + (ticked ? ' ' : 'x') + line.slice(item.box + 1);
  }
  return lines.join('\n');
}

// ---- Speakers --------------------------------------------------------------------

export function validateSpeakerName(name) {
  const trimmed = String(name ?? '').trim();
  if (trimmed === '') return 'Имя не может быть пустым';
  if (trimmed.length > 40) return 'Слишком длинное имя — до 40 знаков';
  if (/[*:\n]/.test(trimmed)) return 'В имени не должно быть «*» и «:»';
  return null;
}

const escapeRegExp = (text) => text.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');

export function renameSpeaker(note, heading, oldName, newName) {
  const replacement = String(newName ?? '').trim();
  const old = escapeRegExp(String(oldName ?? ''));
  const labelLine = new RegExp(`^(\\*\\*\\d\\d:\\d\\d:\\d\\d )${old}(:\\*\\*)`);
  const word = new RegExp(`(?<![\\p{L}\\p{N}])${old}(?![\\p{L}\\p{N}])`, 'gu');
  let lines = 0;
  const sections = splitSections(note).map((section) => {
    if (section.heading === heading) {
      const source = section.source
        .split('\n')
        .map((line) => {
          if (!labelLine.test(line)) return line;
          lines += 1;
          return line.replace(labelLine, (_match, start, end) => start + replacement + end);
        })
        .join('\n');
      return { ...section, source };
    }
    if (oldName === 'Я' || section.heading === '') return section;
    const end = section.source.indexOf('\n');
    const first = section.source.slice(0, end + 1);
    const rest = section.source.slice(end + 1).replace(word, () => replacement);
    return { ...section, source: first + rest };
  });
  return { note: joinSections(sections), lines };
}

// ---- Meeting and progress --------------------------------------------------------

export function meetingMode(view) {
  const meeting = view?.meeting ?? {};
  if (meeting.recording || !(meeting.audio?.length > 0)) return 'audio';
  return meeting.transcribed_at ? 'result' : 'transcribe';
}

export function progressNote(stage, done, total) {
  let first;
  if (stage === 'voices') first = `Сравниваю голоса: ${done} из ${total} реплик`;
  else if (total !== 0) first = `Готово ${done} из ${total} кусков`;
  else first = 'Готовлю звук…';
  return `${first}. Можно уйти с экрана — расшифровка продолжится.`;
}

// ---- Transcript rows -------------------------------------------------------------

export function clockToMs(time) {
  const [hours, minutes, seconds] = String(time).split(':').map(Number);
  return ((hours * 60 + minutes) * 60 + seconds) * 1000;
}

export function transcriptRowsHtml(text, markers = []) {
  const paragraphs = String(text ?? '')
    .split(/\n\s*\n/)
    .map((paragraph) => paragraph.trim())
    .filter((paragraph) => paragraph !== '');
  const rows = paragraphRowsHtml(paragraphs, true, markers);
  if (rows === null) return markdownHtml(text);
  return `<div class="tr">${rows}</div>`;
}

export function paragraphRowsHtml(paragraphs, speakerButtons = false, markers = []) {
  if (paragraphs.length === 0) return '';
  const parsed = paragraphs.map((paragraph) => transcriptLinePattern.exec(paragraph));
  if (parsed.some((match) => match === null)) return null;
  const pending = (markers ?? [])
    .map((marker, index) => ({ marker, index }))
    .sort((a, b) => a.marker.ms - b.marker.ms);
  let next = 0;
  let html = '';
  for (const [, time, label, text] of parsed) {
    const start = clockToMs(time);
    while (next < pending.length && pending[next].marker.ms < start) {
      html += markerRowHtml(pending[next].marker, pending[next].index);
      next += 1;
    }
    html += paragraphRowHtml(time, start, label, text, speakerButtons);
  }
  for (; next < pending.length; next += 1) html += markerRowHtml(pending[next].marker, pending[next].index);
  return html;
}

function timeButtonHtml(ms, shown) {
  return (
    `<button type="button" class="tr-time mono-num" data-seek-ms="${ms}"` +
    ` title="Слушать с этого места">${escapeHtml(shown)}</button>`
  );
}

function paragraphRowHtml(time, start, label, text, speakerButtons) {
  let who = '';
  if (label !== undefined) {
    const classes = label === 'Я' ? 'tr-who is-me' : 'tr-who';
    const name = escapeHtml(label);
    who = speakerButtons
      ? `<button type="button" class="${classes}" data-speaker="${name}"` +
        ` title="Переименовать «${name}» во всей записи">${name}</button>`
      : `<span class="${classes}">${name}</span>`;
  }
  return (
    `<div class="tr-row" data-row-ms="${start}">${timeButtonHtml(start, time)}` +
    `<div class="tr-text">${who}<p>${escapeHtml(text)}</p></div></div>`
  );
}

export function markerRowHtml(marker, index) {
  const ms = Number(marker.ms) || 0;
  const text = marker.text ? escapeHtml(marker.text) : '<span class="muted">без подписи</span>';
  return (
    `<div class="tr-row tr-mark" data-row-ms="${ms}">${timeButtonHtml(ms, clock(ms))}` +
    `<div class="tr-text"><span class="tr-who tr-mark-title">${icons.star}Отметка</span>` +
    `<p>${text}<button type="button" class="link-btn link-danger xs" data-mark-del="${Number(index)}"` +
    ` title="Убрать отметку">убрать</button></p></div></div>`
  );
}
