import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { Marked } from 'marked';
import { installPage } from './support.js';

installPage();
const md = await import('../src/markdown.js');

function rendered(text) {
  const holder = document.createElement('div');
  holder.innerHTML = md.renderMarkdown(text);
  return holder;
}

describe('renderMarkdown', () => {
  test('GitHub-flavoured Markdown without line breaks for single line ends', () => {
    const page = rendered('line one\nline two\n\n| a | b |\n|---|---|\n| 1 | 2 |\n\n~~gone~~ **bold**');
    assert.equal(page.querySelector('p').textContent, 'line one\nline two');
    assert.equal(page.querySelector('br'), null);
    assert.equal(page.querySelectorAll('td').length, 2);
    assert.equal(page.querySelector('del').textContent, 'gone');
    assert.equal(page.querySelector('strong').textContent, 'bold');
  });

  test('task items come out as disabled checkboxes numbered like toggleTask', () => {
    const page = rendered('- [ ] one\n- [x] two\n* [X] three\n1) [ ] four');
    const boxes = [...page.querySelectorAll('input')];
    assert.deepEqual(
      boxes.map((box) => [box.type, box.disabled, box.checked, box.dataset.task]),
      [
        ['checkbox', true, false, '0'],
        ['checkbox', true, true, '1'],
        ['checkbox', true, true, '2'],
        ['checkbox', true, false, '3'],
      ],
    );
    assert.ok(boxes.every((box) => box.closest('li').classList.contains('task')));
  });

  // Markup from a note must never act as, or hide, the page's own controls.
  test('hostile notes lose every hook, id, name, form control and style', () => {
    const cases = [
      ['<button data-pick>выбери файл</button>', 'button, [data-pick]'],
      ['<div data-rec-stop>x</div><span data-filter>y</span>', '[data-rec-stop], [data-filter]'],
      ['<div id="app">подмена</div><p id="toast">t</p>', '[id]'],
      ['<a name="drawer">x</a><img name="crumbs" src="x.png">', '[name]'],
      ['<input type="checkbox" checked>', 'input'],
      ['<input type="checkbox" disabled data-task="0">', 'input, [data-task]'],
      ['- <input type="checkbox"> raw in an item', 'input'],
      ['<form><select><option>1</option></select><textarea>t</textarea></form>', 'form, select, option, textarea'],
      ['<label for="drawer">l</label><fieldset><legend>x</legend></fieldset>', 'label, [for], fieldset, legend'],
      ['<style>#app{display:none}</style>', 'style'],
      ['<div style="position:fixed;inset:0">cover</div>', '[style]'],
      ['<details class="drawer hdr-nav" open><summary>m</summary></details>', '.drawer, .hdr-nav'],
      ['<div class="toast is-error hero">t</div>', '[class]'],
      ['<button popovertarget="x">p</button><div popover>q</div>', 'button, [popover]'],
      ['<svg><a id="x"><text>t</text></a></svg>', '[id]'],
      ['<dialog open>d</dialog><progress value="1"></progress>', 'dialog, progress'],
      ['<img src=x onerror="alert(1)"><script>alert(2)</script>', 'script, [onerror]'],
      ['<details name="shell-top" open><summary>s</summary></details>', '[name]'],
      ['<audio autoplay controls src="a.wav"></audio><video autoplay><source src="v"><track src="t"></video>', 'audio, video, source, track'],
      ['<div tabindex="1">first in the focus order</div>', '[tabindex]'],
    ];
    for (const [note, forbidden] of cases) {
      assert.equal(rendered(note).querySelector(forbidden), null, note);
    }
    assert.equal(rendered('```js\nx\n```').querySelector('code').className, 'language-js');
  });

  // Every task list item the renderer makes is a box the user can tick.
  test('every task the renderer shows has its box', () => {
    const plain = new Marked({ gfm: true, breaks: false });
    const cases = [
      '- [ ] a\n\n````\n```\n- [ ] between fences\n````\n- [ ] after\n- [x] and after',
      '> - [ ] quoted\n> > 1. [x] deeper\n\n- [ ] a',
      '- - [ ] in an item on one line\n- [ ] a',
      '~~~~\n~~~\n- [ ] fenced\n~~~~\n* [ ] after tildes',
      '   ```\n- [ ] fenced\n  ```\n- [ ] after an indented fence',
    ];
    for (const note of cases) {
      const holder = document.createElement('div');
      holder.innerHTML = plain.parse(note, { async: false });
      const page = rendered(note);
      assert.equal(page.querySelectorAll('input[type="checkbox"]').length, holder.querySelectorAll('input').length, note);
      assert.equal(page.textContent.includes('['), note.includes('- [ ] fenced') || note.includes('between'), note);
    }
  });

  test('a note the parser cannot read is its own plain text; deep nesting stays inside', () => {
    const quotes = `${'>'.repeat(10000)} x`;
    const nodes = md.markdownNodes(quotes);
    assert.equal(nodes.childNodes.length, 1);
    assert.equal(nodes.firstChild.className, 'md-plain');
    assert.equal(nodes.textContent, quotes);
    const pane = document.createElement('div');
    pane.append(md.markdownNodes(`${'<div>'.repeat(300)}\n\n- [ ] a\n${'</div>'.repeat(400)}`));
    assert.equal(pane.querySelectorAll('input[data-task="0"]').length, 1);
  });

  // A long note is drawn a part per frame; the parts together are the note.
  test('a long note rendered in parts is the note rendered whole', async () => {
    const blocks = [
      '## Итоги\n\nАбзац со **словом**\nи второй строкой.',
      '- [ ] тесный\n- [x] список\n  - [ ] вложенный',
      '- [ ] рыхлый\n\n- [ ] список\n\n  продолжение пункта',
      '> цитата\n>\n> - [ ] задача в цитате',
      '```\nкод\n\nстрока у края\n- [ ] в коде\n```',
      '| a | b |\n|---|---|\n| 1 | 2 |',
      'Заголовок\n===',
      '2024 год начался.\n\n1. [ ] первый\n2. [x] второй',
      '    отступ кода\n\n---',
    ];
    const note = Array.from({ length: 3000 }, (_, at) => blocks[at % blocks.length]).join('\n\n');
    assert.ok(md.markdownParts(note).length > 1);
    assert.equal(md.markdownParts(`<details>\n\n${note}\n\n</details>`).length, 1);
    const whole = rendered(note);
    const holder = document.createElement('div');
    holder.innerHTML = md.markdownHtml(note);
    const boxes = whole.querySelectorAll('input').length;
    md.fillMarkdown(holder);
    while (holder.querySelectorAll('input').length < boxes) await new Promise((resolve) => setTimeout(resolve, 20));
    await new Promise((resolve) => setTimeout(resolve, 50));
    const parts = [...holder.firstElementChild.children];
    assert.ok(parts.every((part) => part.className === 'md-part'));
    assert.equal(parts.map((part) => part.innerHTML).join(''), whole.innerHTML);
  });

  test('a note cannot forge the marks that become checkboxes', () => {
    const page = rendered('- \uE0000x\uE001 forged\n\n- [ ] real');
    assert.deepEqual([...page.querySelectorAll('input')].map((box) => box.dataset.task), ['0']);
    assert.equal(page.querySelector('li').textContent.trim(), '\uFFFD0x\uFFFD forged');
  });
});

describe('ticking a rendered checkbox flips that very item', () => {
  // For every rendered checkbox: toggleTask with its number flips the line it shows.
  const notes = [
    '- [ ] a\n- [x] b\n- [ ] c',
    '- [ ] a\n```\n- [ ] fenced\n```\n- [x] b\n~~~\n* [ ] tilde\n~~~\n1) [ ] c',
    '<input type="checkbox"> raw first\n\n- [ ] a\n- [ ] b',
    '- <input type=checkbox checked> raw in item\n- [ ] a',
    '> - [ ] quoted\n> - [x] quoted too\n\n- [ ] a',
    'text\n2) [ ] lazy continuation\n\n- [ ] a',
    '<div>\n- [ ] inside html\n</div>\n\n- [ ] a',
    '    - [ ] indented code\n\n- [ ] a',
    '- a\n\n  - [ ] nested\n\n- [x] b\n  - [ ] nested again',
    '<!--\n- [ ] commented\n-->\n- [ ] a',
    '- [ ] a\n\n````\n```\n- [ ] between fences\n````\n- [ ] b',
    '\uE000- [ ] not an item in the note\n\uE001```\n- [ ] a\n- [x] b',
  ];
  for (const note of notes) {
    test(JSON.stringify(note), () => {
      const boxes = [...rendered(note).querySelectorAll('input[type="checkbox"]')];
      assert.ok(boxes.length > 0);
      for (const box of boxes) {
        const number = Number(box.dataset.task);
        const label = box.parentElement.textContent.trim();
        const flipped = md.toggleTask(note, number).split('\n');
        const changed = note.split('\n').findIndex((line, at) => line !== flipped[at]);
        assert.ok(changed >= 0, `checkbox ${number} flipped nothing`);
        assert.ok(note.split('\n')[changed].endsWith(label), `checkbox "${label}" flipped line ${changed}`);
        const again = rendered(md.toggleTask(note, number)).querySelector(`input[data-task="${number}"]`);
        assert.equal(again.checked, !box.checked);
      }
    });
  }
});

describe('toggleTask', () => {
  test('counts every task line, in code too, flips one box and keeps the rest of the line', () => {
    const note = '- [ ] first\n```\n- [ ] fenced\n```\n1) [x] last **done**\n> - [ ] quoted';
    assert.equal(md.toggleTask(note, 2), '- [ ] first\n```\n- [ ] fenced\n```\n1) [ ] last **done**\n> - [ ] quoted');
    assert.equal(md.toggleTask(note, 0), '- [x] first\n```\n- [ ] fenced\n```\n1) [x] last **done**\n> - [ ] quoted');
    assert.equal(md.toggleTask(note, 3), '- [ ] first\n```\n- [ ] fenced\n```\n1) [x] last **done**\n> - [x] quoted');
    assert.equal(md.toggleTask('* [X] big', 0), '* [ ] big');
    assert.equal(md.toggleTask('+   [ ] wide\r\n- [ ] b', 0), '+   [x] wide\r\n- [ ] b');
    assert.equal(md.toggleTask('- [ ] a', 5), '- [ ] a');
    assert.equal(md.toggleTask('-[ ] no gap\n- [] empty\n10. [ ] ten', 0), '-[ ] no gap\n- [] empty\n10. [x] ten');
  });
});

describe('sections', () => {
  test('splitSections', () => {
    const cases = [
      ['', []],
      ['\n  \n\n', []],
      [
        'Вступление\n## A\n```\n## not a heading\n```\n## C\ntext',
        [
          { heading: '', source: 'Вступление\n' },
          { heading: 'A', source: '## A\n```\n## not a heading\n```\n' },
          { heading: 'C', source: '## C\ntext\n' },
        ],
      ],
      ['## \ntext', [{ heading: '', source: '## \ntext\n' }]],
      ['##    \ntext', [{ heading: '', source: '##    \ntext\n' }]],
      ['## A\r\n## B\r\n', [{ heading: '', source: '## A\r\n## B\n' }]],
      ['  \n## A  \n\n\nbody\n\n', [{ heading: 'A', source: '## A  \n\n\nbody\n' }]],
      ['## A\n## A\n', [{ heading: 'A', source: '## A\n' }, { heading: 'A', source: '## A\n' }]],
    ];
    for (const [note, expected] of cases) assert.deepEqual(md.splitSections(note), expected, JSON.stringify(note));
  });

  test('upsertSection replaces the first section of the heading or appends', () => {
    assert.equal(md.upsertSection('', 'A', '## A\nx'), '## A\nx\n');
    assert.equal(md.upsertSection('\n\n', 'A', '  ## A\nx  \n'), '## A\nx\n');
    assert.equal(
      md.upsertSection('pre\n## A\none\n## B\nb\n## A\ntwo', 'A', '## A\nnew'),
      'pre\n\n## A\nnew\n\n## B\nb\n\n## A\ntwo\n',
    );
    assert.equal(md.upsertSection('## B\nb', 'C', '## C\nc'), '## B\nb\n\n## C\nc\n');
  });

  test('sectionBody drops only a leading heading line', () => {
    const cases = [
      ['## Конспект\n\nтекст\n', 'текст'],
      ['  текст без заголовка \n', 'текст без заголовка'],
      ['## only', ''],
      ['x\n## B\ny', 'x\n## B\ny'],
    ];
    for (const [source, expected] of cases) assert.equal(md.sectionBody(source), expected);
  });
});

describe('speakers', () => {
  test('validateSpeakerName', () => {
    const cases = [
      ['   ', 'Имя не может быть пустым'],
      ['а'.repeat(40), null],
      [`  ${'а'.repeat(40)}  `, null],
      ['а'.repeat(41), 'Слишком длинное имя — до 40 знаков'],
      ['😀'.repeat(20), null],
      [`${'😀'.repeat(20)}x`, 'Слишком длинное имя — до 40 знаков'],
      ['Анна: ПМ', 'В имени не должно быть «*» и «:»'],
      ['**Анна**', 'В имени не должно быть «*» и «:»'],
      ['Ан\nна', 'В имени не должно быть «*» и «:»'],
      ['Анна', null],
    ];
    for (const [name, expected] of cases) assert.equal(md.validateSpeakerName(name), expected, name);
  });

  const note = [
    '## Расшифровка',
    '',
    '**00:00:01 Спикер 1:** привет, Спикер 10',
    '',
    '**00:00:05 Спикер 10:** да',
    '',
    '**00:00:09 Я:** Спикер 1 прав',
    '',
    '## Конспект про Спикер 1',
    '',
    'Спикер 1 предложил, Спикер 10 и Спикер 1а промолчали. Я согласен.',
  ].join('\n');

  test('renameSpeaker changes transcript labels and whole-word mentions only', () => {
    const { note: renamed, lines } = md.renameSpeaker(note, 'Расшифровка', 'Спикер 1', '  Анна $& ');
    assert.equal(lines, 1);
    assert.equal(
      renamed,
      [
        '## Расшифровка',
        '',
        '**00:00:01 Анна $&:** привет, Спикер 10',
        '',
        '**00:00:05 Спикер 10:** да',
        '',
        '**00:00:09 Я:** Спикер 1 прав',
        '',
        '## Конспект про Спикер 1',
        '',
        'Анна $& предложил, Спикер 10 и Спикер 1а промолчали. Я согласен.',
        '',
      ].join('\n'),
    );
  });

  test('renaming "Я" touches only transcript paragraphs', () => {
    const { note: renamed, lines } = md.renameSpeaker(note, 'Расшифровка', 'Я', 'Олег');
    assert.equal(lines, 1);
    assert.ok(renamed.includes('**00:00:09 Олег:** Спикер 1 прав'));
    assert.ok(renamed.includes('Я согласен.'));
  });

  test('a name with pattern characters is matched literally; the preamble is kept', () => {
    const text = 'Спикер (1) в начале\n\n## Расшифровка\n**00:00:01 Спикер (1):** а\n\n## Итоги\nСпикер (1) и Спикер 1';
    const { note: renamed, lines } = md.renameSpeaker(text, 'Расшифровка', 'Спикер (1)', 'Ира');
    assert.equal(lines, 1);
    assert.equal(renamed, 'Спикер (1) в начале\n\n## Расшифровка\n**00:00:01 Ира:** а\n\n## Итоги\nИра и Спикер 1\n');
  });
});

describe('meeting helpers', () => {
  test('meetingMode', () => {
    const track = [{ file: 'a.wav', speaker: { kind: 'me' }, duration_ms: 1 }];
    const cases = [
      [{ recording: true, audio: track, transcribed_at: '2026-01-01T00:00:00Z' }, 'audio'],
      [{ recording: false, audio: [], transcribed_at: null }, 'audio'],
      [{ recording: false, audio: track, transcribed_at: null }, 'transcribe'],
      [{ recording: false, audio: track, transcribed_at: '2026-01-01T00:00:00Z' }, 'result'],
    ];
    for (const [meeting, mode] of cases) assert.equal(md.meetingMode({ meeting, note: '', voices: false }), mode);
  });

  test('progressNote', () => {
    const tail = '. Можно уйти с экрана — расшифровка продолжится.';
    assert.equal(md.progressNote('speech', 0, 0), `Готовлю звук…${tail}`);
    assert.equal(md.progressNote('speech', 3, 12), `Готово 3 из 12 кусков${tail}`);
    assert.equal(md.progressNote('voices', 0, 0), `Сравниваю голоса: 0 из 0 реплик${tail}`);
  });

  test('clockToMs', () => {
    assert.equal(md.clockToMs('00:00:00'), 0);
    assert.equal(md.clockToMs('01:02:03'), 3723000);
  });
});

describe('transcript rows', () => {
  const text = '**00:00:01 Я:** привет <b>\n\n**00:00:05 Спикер 2:** ответ\nна две строки\n\n**00:01:00** без имени';

  test('paragraphs become rows with time and speaker buttons, markers in time order', () => {
    const markers = [
      { ms: 60000, text: 'в конце' },
      { ms: 5000, text: '' },
      { ms: 0, text: 'начало' },
      { ms: 5000, text: 'там же' },
    ];
    const holder = document.createElement('div');
    holder.innerHTML = md.transcriptRowsHtml(text, markers);
    const rows = [...holder.querySelectorAll('.tr > .tr-row')];
    assert.deepEqual(
      rows.map((row) => [row.dataset.rowMs, row.classList.contains('tr-mark')]),
      [
        ['0', true],
        ['1000', false],
        ['5000', false],
        ['5000', true],
        ['5000', true],
        ['60000', false],
        ['60000', true],
      ],
    );
    assert.deepEqual(
      rows.filter((row) => row.matches('.tr-mark')).map((row) => row.querySelector('[data-mark-del]').dataset.markDel),
      ['2', '1', '3', '0'],
    );
    assert.equal(rows[3].querySelector('p .muted').textContent, 'без подписи');
    assert.equal(rows[0].querySelector('.tr-time').textContent, '00:00:00');
    const me = rows[1].querySelector('button.tr-who');
    assert.equal(me.className, 'tr-who is-me');
    assert.equal(me.dataset.speaker, 'Я');
    assert.equal(rows[1].querySelector('p').textContent, 'привет <b>');
    assert.equal(rows[2].querySelector('p').textContent, 'ответ\nна две строки');
    assert.equal(rows[5].querySelector('.tr-who'), null);
    assert.equal(rows[1].querySelector('.tr-time').dataset.seekMs, '1000');
  });

  test('one paragraph of free text turns the section into rendered Markdown', () => {
    const body = `${text}\n\nРечи в записи не нашлось.`;
    const holder = document.createElement('div');
    holder.innerHTML = md.transcriptRowsHtml(body, [{ ms: 0, text: 'x' }]);
    assert.equal(holder.firstElementChild.className, 'md');
    assert.equal(holder.querySelector('.tr-row'), null);
    md.fillMarkdown(holder);
    assert.ok(holder.querySelector('.md').textContent.trim().endsWith('Речи в записи не нашлось.'));
    assert.equal(holder.querySelector('[data-markdown]'), null);
  });

  test('paragraphRowsHtml without speaker buttons, and on no paragraphs', () => {
    assert.equal(md.paragraphRowsHtml([]), '');
    assert.equal(md.paragraphRowsHtml(['просто текст']), null);
    const html = md.paragraphRowsHtml(['**00:00:02 Анна: ПМ:** x']);
    assert.ok(html.includes('<span class="tr-who">Анна: ПМ</span>'));
  });
});

test('markdownToText gives the text with at most one blank line', () => {
  assert.equal(md.markdownToText('# Заголовок\n\n\n\n- **один**\n- два\n\n<b>x</b>'), 'Заголовок\n\nодин\nдва\n\nx');
});
