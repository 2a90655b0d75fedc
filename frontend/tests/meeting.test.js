import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { fakeMedia, installCore, installPage, meeting, settle } from './support.js';

process.env.TZ = 'UTC';
installPage();
const media = fakeMedia();

const id = '20261219-100000';
const track = (ms = 120000) => [{ file: 'audio.wav', speaker: { kind: 'unknown' }, duration_ms: ms }];
const done = { transcribed_at: '2026-12-19T11:00:00Z' };
const transcript =
  '## Расшифровка\n\n**00:00:01 Собеседники:** Начнём.\n\n**00:00:05 Я:** Давайте.\n\n**00:00:09 Собеседники:** Итого.\n';
const tasks = '## Задачи\n\n- [ ] первая\n- [ ] вторая\n';

// The disk as the fake core keeps it: save_note is held until the test lets it go,
// and may be refused.
const disk = { note: '', meeting: meeting({ id }), voices: false };
const held = [];
let refuseNext = null;
const core = installCore({
  get_meeting: () => ({ meeting: disk.meeting, note: disk.note, voices: disk.voices }),
  get_settings: () => ({ openrouter_key: 'sk-…abcd' }),
  list_meetings: () => [disk.meeting],
  recorder_status: null,
  save_note: ({ text }) =>
    new Promise((resolve, reject) => {
      held.push(() => {
        if (refuseNext) {
          reject(refuseNext);
          refuseNext = null;
          return;
        }
        disk.note = text;
        resolve(disk.meeting);
      });
    }),
  playback: () => {
    throw 'Файлов звука этой записи нет на диске';
  },
  delete_meeting: null,
  cancel_job: null,
  regroup_speakers: () => ({ note: disk.note, voices: 2 }),
  remove_section: ({ heading }) => {
    disk.note = disk.note.replace(new RegExp(`## ${heading}\\n[^#]*`), '');
    return disk.note;
  },
});
const { meetingView, livePercent, playingRowIndex } = await import('../src/views/meeting.js');
const { NoteSaves } = await import('../src/views/meeting-saves.js');
const { tabNames, sectionForTab, customTitle, settledTab } = await import('../src/views/tabs.js');
const { PageScope } = await import('../src/state/scope.js');
const jobs = await import('../src/state/jobs.js');
const recording = await import('../src/state/recording.js');
await jobs.subscribeJobEvents();

const root = document.getElementById('app');
const toast = () => document.getElementById('toast');
const $ = (selector) => root.querySelector(selector);
const $$ = (selector) => [...root.querySelectorAll(selector)];
const commands = (name) => core.calls.filter((call) => call.cmd === name);
const frame = () => new Promise((resolve) => requestAnimationFrame(() => resolve()));
const settled = async () => {
  for (let turn = 0; turn < 4; turn += 1) await settle();
};
const releaseSave = async () => {
  for (let turn = 0; turn < 20 && held.length === 0; turn += 1) await settle();
  held.shift()();
  await settled();
};
const answer = (value) => {
  window.confirm = () => value;
};

async function open(fields = {}, note = '', tab = null) {
  disk.meeting = meeting({ id, ...fields });
  disk.note = note;
  held.length = 0;
  toast().hidden = true;
  const scope = new PageScope();
  await meetingView(root, scope, id, tab);
  await settle();
  return scope;
}

function tick(box) {
  box.checked = !box.checked;
  box.dispatchEvent(new window.Event('change', { bubbles: true }));
}

describe('saves of one note', () => {
  test('one in flight at a time; a newer text replaces the one still waiting', async () => {
    const saved = [];
    const pending = [];
    const saves = new NoteSaves((_id, text) => {
      saved.push(text);
      return new Promise((resolve) => pending.push(resolve));
    });
    const outcomes = [saves.store('m', 'a'), saves.store('m', 'ab'), saves.store('m', 'abc')];
    assert.deepEqual(saved, ['a']);
    let idle = false;
    saves.settled('m').then(() => {
      idle = true;
    });
    pending.shift()();
    await settle();
    assert.deepEqual(saved, ['a', 'abc']);
    assert.equal(idle, false);
    pending.shift()();
    assert.deepEqual(await Promise.all(outcomes), [{ ok: true }, { ok: true }, { ok: true }]);
    await settle();
    assert.equal(idle, true);
  });

  test('a failed save drops the texts built on it; other meetings are not held up', async () => {
    const saved = [];
    const saves = new NoteSaves(async (_id, text) => {
      saved.push(text);
      await settle();
      if (text === 'a') throw 'Диск полон';
    });
    const outcomes = await Promise.all([saves.store('m', 'a'), saves.store('m', 'ab'), saves.store('x', 'other')]);
    assert.deepEqual(outcomes, [{ ok: false, error: 'Диск полон' }, { ok: false, dropped: true }, { ok: true }]);
    assert.deepEqual(saved, ['a', 'other']);
  });
});

describe('meeting page', () => {
  test('two ticks in quick succession both reach the disk', async () => {
    const scope = await open({ audio: track(), ...done }, `${transcript}\n${tasks}`, 'Задачи');
    const boxes = $$('[data-view] input[type="checkbox"]');
    assert.deepEqual(boxes.map((box) => box.disabled), [false, false]);
    tick(boxes[0]);
    tick(boxes[1]);
    await settled();
    assert.equal(held.length, 1, 'the second save waits for the first');
    await releaseSave();
    await releaseSave();
    assert.match(disk.note, /- \[x\] первая\n- \[x\] вторая/);
    scope.dispose();
  });

  test('after a failed save the page shows what the disk holds, and the waiting save is not sent', async () => {
    const scope = await open({ audio: track(), ...done }, `${transcript}\n${tasks}`, 'Задачи');
    const saves = commands('save_note').length;
    const reads = commands('get_meeting').length;
    refuseNext = 'Нет места на диске';
    const boxes = $$('[data-view] input[type="checkbox"]');
    tick(boxes[0]);
    tick(boxes[1]);
    await releaseSave();
    assert.equal(commands('save_note').length, saves + 1);
    assert.equal(commands('get_meeting').length, reads + 1);
    assert.equal(toast().textContent, 'Нет места на диске');
    assert.deepEqual($$('[data-view] input[type="checkbox"]').map((box) => box.checked), [false, false]);
    assert.match(disk.note, /- \[ \] первая\n- \[ \] вторая/);
    scope.dispose();
  });

  test('the row being played is marked, the one that starts at the very beginning too', async () => {
    const unplayable = core.replies.playback;
    core.replies.playback = { tracks: [{ path: '/m/audio/audio.wav', speaker: { kind: 'unknown' } }], duration_ms: 120000, peaks: [0, 0.5] };
    media.length = 0;
    const scope = await open({ audio: track(), ...done }, transcript.replace('00:00:01', '00:00:00'));
    try {
      for (let turn = 0; turn < 20 && !$('.player'); turn += 1) await settle();
      const playAt = (seconds) => {
        media[0].currentTime = seconds;
        media[0].dispatchEvent(new window.Event('timeupdate'));
      };
      const lit = () => $$('[data-view] [data-row-ms]').map((row) => row.classList.contains('is-playing'));
      playAt(0);
      assert.deepEqual(lit(), [false, false, false], 'nothing is marked before the player has moved');
      playAt(0.5);
      assert.deepEqual(lit(), [true, false, false]);
      playAt(6);
      assert.deepEqual(lit(), [false, true, false]);
    } finally {
      scope.dispose();
      core.replies.playback = unplayable;
    }
  });

  test('a speaker rename is confirmed only once its save has succeeded', async () => {
    const scope = await open({ audio: track(), ...done }, transcript);
    $('[data-speaker="Собеседники"]').click();
    const field = $('.tr-who-input');
    assert.equal(field.getAttribute('aria-label'), 'Новое имя для «Собеседники»');
    field.value = 'Анна';
    field.dispatchEvent(new window.KeyboardEvent('keydown', { key: 'Enter' }));
    await settle();
    assert.deepEqual($$('[data-speaker]').map((button) => button.dataset.speaker), ['Анна', 'Я', 'Анна']);
    assert.equal(toast().hidden, true);
    await releaseSave();
    assert.equal(toast().textContent, '«Собеседники» теперь «Анна» — реплик: 2');
    $('[data-speaker="Я"]').click();
    $('.tr-who-input').value = 'a:b';
    $('.tr-who-input').dispatchEvent(new window.Event('blur'));
    await settle();
    assert.equal(toast().textContent, 'В имени не должно быть «*» и «:»');
    assert.equal(held.length, 0);
    scope.dispose();
  });

  test('a page left while its meeting is read draws nothing; an unknown meeting fails the view', async () => {
    let answer;
    core.replies.get_meeting = () => new Promise((resolve) => (answer = resolve));
    root.innerHTML = '<p id="other">другая страница</p>';
    const scope = new PageScope();
    const opening = meetingView(root, scope, id, null);
    await settle();
    scope.dispose();
    answer({ meeting: meeting({ id, audio: track() }), note: '', voices: false });
    await opening;
    assert.equal(root.textContent, 'другая страница');
    core.replies.get_meeting = () => {
      throw 'Запись не найдена: нет';
    };
    await assert.rejects(meetingView(root, new PageScope(), 'нет', null), (error) => error === 'Запись не найдена: нет');
    core.replies.get_meeting = () => ({ meeting: disk.meeting, note: disk.note, voices: disk.voices });
  });

  test('a recording that ends elsewhere turns the page to its start card and tries a player', async () => {
    recording.recordingState.recording = { meeting_id: id, paused: false, system: true, position_ms: 1000 };
    const plays = commands('playback').length;
    const scope = await open({ audio: track(), recording: true }, '');
    assert.ok($('[data-rec]'));
    assert.equal($('[data-delete]'), null);
    assert.equal(commands('playback').length, plays, 'no player while recording');
    disk.meeting = { ...disk.meeting, recording: false };
    recording.recordingState.recording = null;
    recording.notifyRecordingChange();
    await settled();
    assert.equal($('.card h2').textContent, 'Расшифруй запись');
    assert.equal(commands('playback').length, plays + 1);
    scope.dispose();
  });

  test('modes and their cards', async () => {
    let scope = await open({}, '');
    assert.equal($('.card h2').textContent, 'В этой записи нет звука');
    assert.equal($('[data-delete]').textContent, 'Удалить запись');
    scope.dispose();
    scope = await open({ audio: track(660000) }, '');
    assert.equal($('.card h2').textContent, 'Расшифруй запись');
    assert.equal(
      $('.card p.muted').textContent,
      '11 мин звука. Речь превратится в текст с временем и говорящими — это займёт несколько минут.',
    );
    assert.equal($('.bar .xs.muted').textContent, '19 дек., 10:00 · 11 мин');
    assert.equal($('[data-title]').value, 'Встреча');
    scope.dispose();
    scope = await open({ audio: track(40000) }, '');
    assert.equal($('.card p.muted').textContent, 'Меньше минуты звука. Речь превратится в текст с временем и говорящими.');
    scope.dispose();
    scope = await open({ audio: track(), recording: true }, '');
    assert.equal($('[data-delete]'), null);
    scope.dispose();
  });

  test('the live panel follows the transcription in place', async () => {
    const scope = await open({ audio: track() }, '');
    let finish;
    core.replies.transcribe_meeting = () => new Promise((resolve) => (finish = resolve));
    $('[data-transcribe]').click();
    await settle();
    assert.equal($('[data-stage-title]').textContent, 'Расшифровываю 2 мин звука');
    const panel = $('.live');
    core.emit('dazo://progress', { meeting_id: id, stage: 'speech', done: 0, total: 0, lines: [] });
    assert.equal($('[data-progress-note]').textContent, 'В записи не нашлось речи.');
    assert.equal($('[data-pct]').textContent, '0%');
    const line = (time, text) => `**${time} Собеседники:** ${text}`;
    const progress = (fields) => core.emit('dazo://progress', { meeting_id: id, stage: 'speech', lines: [], ...fields });
    progress({ done: 1, total: 3, lines: [line('00:00:01', 'раз')] });
    progress({ done: 2, total: 3 });
    progress({ done: 3, total: 3, lines: [line('00:00:04', 'два'), line('00:00:07', 'три')] });
    progress({ meeting_id: 'другая', done: 0, total: 9 });
    assert.equal($('.live'), panel, 'updated in place, not rendered again');
    assert.deepEqual($$('[data-live] .tr-text p').map((p) => p.textContent), ['раз', 'два', 'три']);
    assert.equal($('[data-live-wait]').hidden, true);
    assert.equal($('.progress > span').style.width, '100%');
    progress({ stage: 'voices', done: 1, total: 3 });
    assert.equal($('[data-stage-title]').textContent, 'Разделяю по голосам');
    assert.equal(
      $('[data-progress-note]').textContent,
      'Сравниваю голоса: 1 из 3 реплик. Можно уйти с экрана — расшифровка продолжится.',
    );
    assert.equal($('[data-pct]').textContent, '33%');
    disk.meeting = { ...disk.meeting, ...done };
    disk.note = transcript;
    finish({ note: transcript, failed: 0, last_error: null, voices: 0, voices_error: '' });
    await settled();
    assert.equal($('.tab.is-active').textContent, 'Расшифровка');
    assert.equal($$('[data-view] .tr-row').length, 3);
    scope.dispose();
  });

  test('a streamed answer is drawn once per frame and ends on the written tab', async () => {
    const scope = await open({ audio: track(), ...done }, transcript, 'Конспект');
    let finish;
    core.replies.run_command = () => new Promise((resolve) => (finish = resolve));
    $('[data-make="Конспект"]').click();
    await settle();
    assert.equal($('.pane-tools .working').textContent, 'ИИ пишет конспект…');
    assert.equal($('[data-answer]').textContent, 'Читаю расшифровку…');
    const pane = $('[data-answer]');
    for (let piece = 0; piece < 200; piece += 1) {
      core.emit('dazo://answer', { meeting_id: id, heading: 'Конспект', text: `${piece} ` });
    }
    await frame();
    assert.equal($('[data-answer]'), pane);
    assert.equal(pane.textContent.trim().split(' ').length, 200);
    disk.note = `${transcript}\n## Конспект\n\nГотово.\n`;
    finish({ note: disk.note, heading: 'Конспект' });
    await settled();
    assert.equal($('.tab.is-active').textContent, 'Конспект');
    assert.equal($('[data-view] .md').textContent.trim(), 'Готово.');
    assert.ok($('[data-copy]'));
    scope.dispose();
  });

  test('a custom request runs under its cut title and the written heading takes over', async () => {
    const scope = await open({ audio: track(), ...done }, transcript, '+ Свой запрос');
    let finish;
    core.replies.run_command = () => new Promise((resolve) => (finish = resolve));
    const text = `${'а'.repeat(59)} ${'б'.repeat(20)}`;
    $('[data-ask] input').value = `  ${text}  `;
    $('[data-ask]').dispatchEvent(new window.Event('submit', { cancelable: true }));
    await settled();
    assert.deepEqual(commands('run_command').at(-1).args.command, { kind: 'custom', text });
    assert.equal(jobs.runningJob(id).tab, `А${'а'.repeat(58)}…`);
    assert.ok($('[data-answer]'));
    assert.equal($('.tab.is-active'), null);
    const heading = `А${'а'.repeat(58)} …`;
    disk.note = `${transcript}\n## ${heading}\n\nОтвет.\n`;
    finish({ note: disk.note, heading });
    await settled();
    assert.equal($('.tab.is-active').textContent, heading);
    scope.dispose();
  });

  test('questions: no leaves everything as it was, yes acts', async () => {
    disk.voices = true;
    const scope = await open({ audio: track(), ...done }, transcript);
    answer(false);
    const pick = () => $('[data-speakers]');
    pick().value = '3';
    pick().dispatchEvent(new window.Event('change'));
    await settle();
    assert.equal(pick().value, '');
    assert.equal(commands('regroup_speakers').length, 0);
    $('[data-delete]').click();
    await settle();
    assert.equal(commands('delete_meeting').length, 0);
    answer(true);
    pick().value = '3';
    pick().dispatchEvent(new window.Event('change'));
    await settled();
    assert.deepEqual(commands('regroup_speakers').at(-1).args, { id, count: 3 });
    assert.equal(toast().textContent, 'Говорящих: 2');
    location.hash = `#/m/${id}`;
    $('[data-delete]').click();
    await settled();
    assert.equal(commands('delete_meeting').length, 1);
    assert.equal(location.hash, '#/');
    disk.voices = false;
    scope.dispose();
  });

  test('a new transcription of a transcribed meeting turns the result view busy once, not on each event', async () => {
    const scope = await open({ audio: track(), ...done }, transcript);
    core.replies.transcribe_meeting = () => new Promise(() => {});
    answer(true);
    const before = $('.result');
    $('[data-retranscribe]').click();
    await settled();
    await frame();
    const view = $('.result');
    assert.notEqual(view, before);
    assert.equal($('[data-retranscribe]').disabled, true);
    const lines = ['**00:00:01 Я:** ещё'];
    for (let count = 0; count < 50; count += 1) {
      core.emit('dazo://progress', { meeting_id: id, stage: 'speech', done: count, total: 50, lines });
    }
    await frame();
    await frame();
    assert.equal($('.result'), view);
    jobs.runningJobs.delete(id);
    scope.dispose();
  });

  test('time buttons before the player exists, the route tab fallback, removing sections', async () => {
    const note = `${transcript}\n## Свой\n\nтекст\n\n## Конспект\n\nкратко\n`;
    let scope = await open({ audio: track(), ...done }, note, 'Нет такой');
    assert.equal($('.tab.is-active').textContent, 'Расшифровка');
    $('[data-seek-ms="5000"]').click();
    assert.equal(toast().textContent, 'Проигрыватель ещё загружается');
    scope.dispose();
    answer(true);
    scope = await open({ audio: track(), ...done }, note, 'Конспект');
    $('[data-remove]').click();
    await settled();
    assert.equal($('.tab.is-active').textContent, 'Конспект');
    assert.equal($('[data-make]').textContent, 'Сделать конспект');
    $('[data-tab="Свой"]').click();
    $('[data-remove]').click();
    await settled();
    assert.equal($('.tab.is-active').textContent, 'Расшифровка');
    assert.deepEqual(commands('remove_section').map((call) => call.args.heading), ['Конспект', 'Свой']);
    scope.dispose();
  });

  test('an edit survives a rendering caused by an event, and saving writes the section', async () => {
    const scope = await open({ audio: track(), ...done }, `Преамбула\n\n${transcript}`, 'Заметки');
    $('[data-edit]').click();
    $('[data-editor]').value = 'Новый текст';
    jobs.runningJobs.set(id, { kind: 'command', tab: 'Ревью', answer: '' });
    jobs.emitJobEvent(id, { type: 'progress' });
    jobs.runningJobs.delete(id);
    assert.equal($('[data-editor]').value, 'Новый текст');
    $('[data-edit-save]').click();
    await releaseSave();
    assert.ok(disk.note.startsWith('## Заметки\n\nНовый текст\n\n## Расшифровка'), disk.note);
    assert.equal($('.tab.is-active').textContent, 'Заметки');
    assert.equal($('[data-view] .md').textContent.trim(), 'Новый текст');
    scope.dispose();
  });
});

describe('typing across a rendering', () => {
  test('the title and a speaker name being typed survive a rendering that an event causes', async () => {
    const scope = await open({ audio: track(), ...done }, transcript);
    const rerender = () => {
      jobs.runningJobs.set(id, { kind: 'command', tab: 'Ревью', answer: '' });
      jobs.emitJobEvent(id, { type: 'progress' });
      jobs.runningJobs.delete(id);
    };
    $('[data-title]').focus();
    $('[data-title]').value = 'Планёрка у Анны';
    rerender();
    assert.equal(document.activeElement, $('[data-title]'));
    assert.equal($('[data-title]').value, 'Планёрка у Анны');
    $('[data-speaker="Я"]').click();
    $('.tr-who-input').value = 'Борис';
    rerender();
    assert.equal($('.tr-who-input').value, 'Борис');
    assert.equal(document.activeElement, $('.tr-who-input'));
    $('.tr-who-input').dispatchEvent(new window.KeyboardEvent('keydown', { key: 'Enter' }));
    await releaseSave();
    assert.match(disk.note, /\*\*00:00:05 Борис:\*\*/);
    scope.dispose();
  });

  test('an edit open when an answer ends and its tab takes over waits for its own tab', async () => {
    const summary = '## Конспект\n\nСтарый конспект.\n';
    const scope = await open({ audio: track(), ...done }, `${transcript}\n${summary}`, 'Конспект');
    let finish;
    core.replies.run_command = () => new Promise((resolve) => (finish = resolve));
    const saves = commands('save_note').length;
    $('[data-remake]').click();
    await settle();
    $('[data-tab="Расшифровка"]').click();
    $('[data-edit]').click();
    const editor = $('[data-editor]');
    editor.value += '\n\nМоя правка.';
    editor.setSelectionRange(5, 9);
    for (let piece = 0; piece < 20; piece += 1) {
      core.emit('dazo://answer', { meeting_id: id, heading: 'Конспект', text: `${piece} ` });
    }
    await frame();
    assert.equal($('[data-editor]'), editor, 'the pieces rebuilt the page');
    assert.equal(document.activeElement, editor);
    disk.note = `${transcript}\n## Конспект\n\nНовый конспект.\n`;
    finish({ note: disk.note, heading: 'Конспект' });
    await settled();
    assert.equal($('.tab.is-active').textContent, 'Конспект');
    assert.equal($('[data-editor]'), null);
    assert.equal($('[data-view] .md').textContent.trim(), 'Новый конспект.');
    assert.equal(toast().textContent, 'Правка «Расшифровка» не сохранена: она ждёт на своей вкладке');
    assert.equal(commands('save_note').length, saves);
    $('[data-tab="Расшифровка"]').click();
    assert.ok($('[data-editor]').value.endsWith('Итого.\n\nМоя правка.'));
    $('[data-edit-save]').click();
    await releaseSave();
    assert.match(disk.note, /Итого\.\n\nМоя правка\.\n\n## Конспект\n\nНовый конспект\.\n$/);
    scope.dispose();
  });

  test('a note without its transcript offers a new transcription', async () => {
    answer(true);
    const scope = await open({ audio: track(), ...done }, '## Конспект\n\nкратко\n');
    assert.equal($('.pane-empty h2').textContent, 'Расшифровка ещё не готов');
    core.replies.transcribe_meeting = () => new Promise(() => {});
    $('.pane-empty [data-retranscribe]').click();
    await settled();
    assert.equal(commands('transcribe_meeting').length > 0, true);
    assert.equal(jobs.runningJob(id)?.kind, 'transcribe');
    jobs.runningJobs.delete(id);
    scope.dispose();
  });
});

describe('a long transcript', () => {
  test('its rows all arrive in order, with the markers among them', async () => {
    const clock = (s) => [Math.floor(s / 3600), Math.floor(s / 60) % 60, s % 60].map((n) => String(n).padStart(2, '0')).join(':');
    const lines = Array.from({ length: 1000 }, (_, n) => `**${clock(n * 5)} Я:** строка ${n}`);
    const markers = [{ ms: 2500, text: 'рано' }, { ms: 6000 * 1000, text: 'поздно' }];
    const scope = await open({ audio: track(), markers, ...done }, `## Расшифровка\n\n${lines.join('\n\n')}\n`);
    for (let turn = 0; turn < 10; turn += 1) await frame();
    const rows = $$('[data-view] [data-row-ms]');
    assert.equal(rows.length, 1002);
    const starts = rows.map((row) => Number(row.dataset.rowMs));
    assert.deepEqual(starts, [...starts].sort((a, b) => a - b));
    assert.equal(rows[1].classList.contains('tr-mark'), true);
    assert.equal(rows.at(-1).textContent.includes('поздно'), true);
    // A rendering in between ends the old one's arrivals: no row comes twice.
    $('[data-tab="Конспект"]').click();
    $('[data-tab="Расшифровка"]').click();
    $('[data-tab="Расшифровка"]').click();
    for (let turn = 0; turn < 10; turn += 1) await frame();
    assert.equal($$('[data-view] [data-row-ms]').length, 1002);
    scope.dispose();
  });
});

describe('result tabs', () => {
  test('tab list, duplicate headings and the preamble', () => {
    const note = `${transcript}\n## Своё\n\nодин\n\n## Конспект\n\nкратко\n\n## Своё\n\nдва\n`;
    assert.deepEqual(tabNames(note), ['Расшифровка', 'Конспект', 'Задачи', 'Ревью', 'Своё', 'Своё', '+ Свой запрос']);
    assert.equal(sectionForTab(note, 'Своё').source, '## Своё\n\nодин\n');
    assert.equal(sectionForTab(note, 'Задачи'), null);
    assert.deepEqual(tabNames('Преамбула\n'), ['Расшифровка', 'Конспект', 'Задачи', 'Ревью', 'Заметки', '+ Свой запрос']);
  });

  test('custom titles and the tab fallback', () => {
    const cases = [
      ['итоги', 'Итоги'],
      ['я'.repeat(60), `Я${'я'.repeat(59)}`],
      [`${'я'.repeat(59)}  конец`, `Я${'я'.repeat(58)}…`],
    ];
    for (const [text, title] of cases) assert.equal(customTitle(text), title, text);
    assert.equal(settledTab(transcript, 'Задачи', null), 'Задачи');
    assert.equal(settledTab(transcript, 'Чужая', null), 'Расшифровка');
    assert.equal(settledTab(transcript, 'Чужая', { kind: 'command', tab: 'Чужая' }), 'Чужая');
    assert.equal(settledTab(transcript, 'Чужая', { kind: 'transcribe' }), 'Расшифровка');
  });

  test('percent and the playing row', () => {
    assert.equal(livePercent({ done: 1, total: 3 }), 33);
    assert.equal(livePercent({ done: 0, total: 0 }), 0);
    const starts = [1000, 5000, 5000, 9000];
    const cases = [[0, -1], [999, -1], [1000, 0], [5000, 2], [8999, 2], [60000, 3]];
    for (const [position, index] of cases) assert.equal(playingRowIndex(starts, position), index, String(position));
  });
});
