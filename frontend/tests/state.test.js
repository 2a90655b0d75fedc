import assert from 'node:assert/strict';
import { describe, mock, test } from 'node:test';
import { fakeClock, installCore, installPage, settle } from './support.js';

process.env.TZ = 'Europe/Moscow';
installPage();
const core = installCore();
const format = await import('../src/state/format.js');
const jobs = await import('../src/state/jobs.js');
const { PageScope } = await import('../src/state/scope.js');
const { showToast } = await import('../src/state/toast.js');
const { addAudioFile } = await import('../src/state/flows.js');
const recording = await import('../src/state/recording.js');
const { copyToClipboard } = await import('../src/state/clipboard.js');

const toast = () => document.getElementById('toast');

describe('formatting', () => {
  test('formatDuration', () => {
    const cases = [
      [0, ''], [-5, ''], [59999, 'меньше минуты'], [60000, '1 мин'], [90000, '2 мин'],
      [89999, '1 мин'], [3570000, '1 ч 0 мин'], [5400000, '1 ч 30 мин'], [36000000, '10 ч 0 мин'],
    ];
    for (const [ms, text] of cases) assert.equal(format.formatDuration(ms), text, String(ms));
  });

  test('meetingDurationMs is the longest track', () => {
    assert.equal(format.meetingDurationMs({ audio: [] }), 0);
    assert.equal(format.meetingDurationMs({ audio: [{ duration_ms: 5 }, { duration_ms: 9 }, { duration_ms: 7 }] }), 9);
  });

  test('formatDate writes local day, short month, hours and minutes only', () => {
    const text = format.formatDate('2026-12-19T07:05:09Z');
    assert.match(text, /^19 дек\.?,? 10:05$/);
    assert.equal(format.formatDate('2026-03-01T00:00:00+03:00').includes('2026'), false);
  });

  test('escapeHtml', () => {
    const cases = [
      [null, ''], [undefined, ''], [0, '0'], ['a&b', 'a&amp;b'], ['&amp;', '&amp;amp;'],
      ['<p class="x">\'</p>', '&lt;p class=&quot;x&quot;&gt;&#39;&lt;/p&gt;'],
    ];
    for (const [value, text] of cases) assert.equal(format.escapeHtml(value), text);
  });

  test('errorText', () => {
    assert.equal(format.errorText('Текст.'), 'Текст.');
    assert.equal(format.errorText(new Error('сбой')), 'сбой');
    assert.equal(format.errorText({ message: 'm' }), 'm');
    assert.equal(format.errorText(42), '42');
  });

  test('requireElement names the missing selector', () => {
    assert.equal(format.requireElement(document, '#app').id, 'app');
    assert.throws(() => format.requireElement(document, '[data-none]'), { message: 'нет элемента [data-none]' });
  });

  test('withBusyButton restores the button after success and after failure', async () => {
    const button = document.createElement('button');
    button.textContent = 'Сохранить';
    let during;
    assert.equal(await format.withBusyButton(button, 'Сохраняю…', async () => {
      during = [button.disabled, button.textContent];
      return 7;
    }), 7);
    assert.deepEqual(during, [true, 'Сохраняю…']);
    await assert.rejects(format.withBusyButton(button, '…', () => Promise.reject(new Error('x'))), { message: 'x' });
    assert.deepEqual([button.disabled, button.textContent], [false, 'Сохранить']);
  });
});

describe('PageScope', () => {
  test('disposes in order, once; late subscriptions end at once; timers stop', async () => {
    const order = [];
    const scope = new PageScope();
    scope.add(() => order.push('a'));
    const child = scope.child();
    child.add(() => order.push('child'));
    scope.on(Promise.resolve(() => order.push('on')));
    await settle();
    let ticks = 0;
    scope.every(1, () => ticks++);
    await new Promise((resolve) => setTimeout(resolve, 15));
    scope.dispose();
    const seen = ticks;
    assert.deepEqual(order, ['a', 'child', 'on']);
    assert.equal(scope.alive, false);
    assert.equal(child.alive, false);
    scope.dispose();
    assert.equal(order.length, 3);
    let late = 0;
    scope.on(Promise.resolve(() => late++));
    await settle();
    assert.equal(late, 1);
    await new Promise((resolve) => setTimeout(resolve, 10));
    assert.equal(ticks, seen);
    assert.ok(seen > 0);
  });

  test('a failing disposer does not keep the others from running', () => {
    const scope = new PageScope();
    let ran = false;
    const error = mock.method(console, 'error', () => {});
    scope.add(() => {
      throw new Error('x');
    });
    scope.add(() => (ran = true));
    scope.dispose();
    error.mock.restore();
    assert.equal(ran, true);
  });
});

describe('toast', () => {
  test('a new toast replaces the text and restarts the time', () => {
    const clock = fakeClock();
    try {
      showToast('Первая ошибка.');
      assert.equal(toast().className, 'toast is-error');
      clock.tick(5000);
      showToast(new Error('Вторая ошибка.'));
      clock.tick(7999);
      assert.deepEqual([toast().hidden, toast().textContent], [false, 'Вторая ошибка.']);
      clock.tick(1);
      assert.equal(toast().hidden, true);
      showToast('Готово', 'ok');
      assert.equal(toast().className, 'toast is-ok');
      clock.tick(1999);
      assert.equal(toast().hidden, false);
      clock.tick(1);
      assert.equal(toast().hidden, true);
    } finally {
      clock.restore();
    }
  });

  test('clipboard copy confirms, or shows why it failed', async () => {
    const writes = [];
    Object.defineProperty(navigator, 'clipboard', {
      configurable: true,
      value: { writeText: async (text) => writes.push(text) },
    });
    await copyToClipboard('текст');
    assert.deepEqual([writes, toast().textContent, toast().className], [['текст'], 'Скопировано', 'toast is-ok']);
    navigator.clipboard.writeText = async () => {
      throw new Error('Нет доступа');
    };
    await copyToClipboard('x', 'Ссылка скопирована');
    assert.deepEqual([toast().textContent, toast().className], ['Нет доступа', 'toast is-error']);
  });
});

describe('recording state', () => {
  test('refreshRecording stores the status and notifies; a failure stores nothing', async () => {
    let calls = 0;
    const stop = recording.onRecordingChange(() => calls++);
    core.replies.recorder_status = { meeting_id: '1', paused: false, position_ms: 5 };
    await recording.refreshRecording();
    assert.equal(recording.recordingState.recording.meeting_id, '1');
    core.replies.recorder_status = () => {
      throw 'сбой';
    };
    await assert.rejects(recording.refreshRecording());
    assert.equal(recording.recordingState.recording.meeting_id, '1');
    assert.equal(calls, 1);
    stop();
    core.replies.recorder_status = null;
    await recording.refreshRecording();
    assert.equal(recording.recordingState.recording, null);
    assert.equal(calls, 1);
  });
});

describe('jobs', async () => {
  const seen = [];
  jobs.onJobEvent((id, event) => seen.push([id, event]));
  await jobs.subscribeJobEvents();
  await jobs.subscribeJobEvents();

  test('the page subscribes to progress and answers once', () => {
    assert.equal(core.listening('dazo://progress'), 1);
    assert.equal(core.listening('dazo://answer'), 1);
  });

  test('a transcription mirrors progress, collects lines and ends with its toast', async () => {
    seen.length = 0;
    let answer;
    core.replies.transcribe_meeting = () => new Promise((resolve) => (answer = resolve));
    jobs.jobErrors.set('m1', 'old');
    const run = jobs.startTranscription('m1');
    jobs.startTranscription('m1');
    assert.equal(jobs.jobError('m1'), null);
    await settle();
    assert.equal(core.commands().filter((cmd) => cmd === 'transcribe_meeting').length, 1);
    const emit = (payload) => core.emit('dazo://progress', { meeting_id: 'm1', ...payload });
    emit({ stage: 'speech', done: 0, total: 4, lines: [] });
    emit({ stage: 'speech', done: 1, total: 4, lines: ['**00:00:01 Я:** а'] });
    core.emit('dazo://answer', { meeting_id: 'm1', heading: 'x', text: 'чужое' });
    emit({ stage: 'voices', done: 0, total: 2, lines: ['**00:00:03 Я:** б'] });
    core.emit('dazo://progress', { meeting_id: 'other', stage: 'voices', done: 0, total: 1, lines: ['x'] });
    assert.deepEqual(jobs.runningJob('m1'), {
      kind: 'transcribe', stage: 'voices', done: 0, total: 2,
      lines: ['**00:00:01 Я:** а', '**00:00:03 Я:** б'],
    });
    answer({ note: '', failed: 0, last_error: null, voices: 3, voices_error: null });
    await run;
    assert.deepEqual(seen.map(([id, event]) => [id, event.type]), [
      ['m1', 'progress'], ['m1', 'progress'], ['m1', 'lines'], ['m1', 'progress'],
      ['m1', 'lines'], ['m1', 'stage'], ['m1', 'done'],
    ]);
    assert.deepEqual(seen[2][1].lines, ['**00:00:01 Я:** а']);
    assert.deepEqual(seen.at(-1)[1], { type: 'done', kind: 'transcribe' });
    assert.equal(jobs.isJobRunning('m1'), false);
    assert.equal(toast().textContent, 'Расшифровка готова. Говорящих по голосам: 3');
  });

  test('the transcription toast follows its result', async () => {
    const cases = [
      [{ failed: 2, last_error: 'Сеть недоступна.', voices: 0, voices_error: 'x' }, 'Не распозналось кусков: 2. Сеть недоступна.', 'toast is-error'],
      [{ failed: 1, last_error: null, voices: 0, voices_error: null }, 'Не распозналось кусков: 1. ', 'toast is-error'],
      [{ failed: 0, last_error: null, voices: 2, voices_error: 'Нет модели.' }, 'Расшифровка готова, но по голосам не разделилась: Нет модели.', 'toast is-error'],
      [{ failed: 0, last_error: null, voices: 1, voices_error: '' }, 'Расшифровка готова', 'toast is-ok'],
    ];
    for (const [result, text, className] of cases) {
      core.replies.transcribe_meeting = { note: '', ...result };
      await jobs.startTranscription('m2');
      assert.deepEqual([toast().textContent, toast().className], [text, className]);
    }
  });

  test('failures are kept for the meeting page, cancellations are not', async () => {
    const cases = [
      ['transcribe', 'Нет ключа OpenRouter.', 'Нет ключа OpenRouter.'],
      ['transcribe', 'Расшифровка отменена', null],
      ['transcribe', 'Отменено', 'Отменено'],
      ['command', 'Отменено', null],
      ['command', 'Расшифровка отменена', 'Расшифровка отменена'],
    ];
    for (const [kind, error, kept] of cases) {
      toast().textContent = '';
      const fail = () => Promise.reject(error);
      if (kind === 'transcribe') {
        core.replies.transcribe_meeting = fail;
        await jobs.startTranscription('m3');
      } else {
        core.replies.run_command = fail;
        await jobs.startCommand('m3', { kind: 'summary' }, 'Конспект');
      }
      assert.equal(jobs.jobError('m3'), kept, `${kind} ${error}`);
      assert.equal(toast().textContent, '');
    }
    jobs.clearJobError('m3');
    assert.equal(jobs.jobError('m3'), null);
  });

  test('an AI request collects its answer and reports the heading it wrote', async () => {
    seen.length = 0;
    let answer;
    core.replies.run_command = (args) => {
      assert.deepEqual(args, { id: 'm4', command: { kind: 'custom', text: 'итоги' } });
      return new Promise((resolve) => (answer = resolve));
    };
    const run = jobs.startCommand('m4', { kind: 'custom', text: 'итоги' }, '+ Свой запрос');
    await settle();
    core.emit('dazo://answer', { meeting_id: 'm4', heading: 'Итоги', text: 'Пер' });
    core.emit('dazo://answer', { meeting_id: 'm4', heading: 'Итоги', text: 'вое' });
    core.emit('dazo://progress', { meeting_id: 'm4', stage: 'speech', done: 1, total: 1, lines: ['x'] });
    assert.deepEqual(jobs.runningJob('m4'), { kind: 'command', tab: '+ Свой запрос', answer: 'Первое' });
    answer({ note: '## Итоги\nПервое\n', heading: 'Итоги' });
    await run;
    assert.deepEqual(seen.map(([, event]) => event), [
      { type: 'progress' }, { type: 'answer' }, { type: 'answer' },
      { type: 'done', kind: 'command', heading: 'Итоги' },
    ]);
    core.replies.run_command = () => Promise.reject('Сбой.');
    await jobs.startCommand('m4', { kind: 'tasks' }, 'Задачи');
    assert.equal('heading' in seen.at(-1)[1], false);
  });
});

describe('importing a file', () => {
  test('a name that is not audio gets its toast and calls nothing', async () => {
    core.calls.length = 0;
    await addAudioFile('/home/u/notes.txt');
    await addAudioFile(null);
    assert.deepEqual(core.commands(), []);
    assert.equal(toast().textContent, 'Это не аудиофайл — подойдут mp3, m4a, wav, aiff, flac, ogg');
  });

  test('an audio file is imported and its meeting opened; a failure is shown', async () => {
    core.replies.add_audio = (args) => ({ id: `id ${args.path.length}` });
    await addAudioFile('/x/Запись.MP3');
    assert.equal(location.hash, '#/m/id%2013');
    core.replies.add_audio = () => Promise.reject('Файл не читается.');
    await addAudioFile('/x/b.ogg');
    assert.deepEqual([toast().textContent, location.hash], ['Файл не читается.', '#/m/id%2013']);
  });
});
