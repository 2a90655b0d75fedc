import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { installCore, installPage, meeting, settle } from './support.js';

installPage();
let now = 10000;
performance.now = () => now;
const core = installCore({ recorder_status: null });
const recorder = await import('../src/views/recorder.js');
const levelsModule = await import('../src/views/recorder-levels.js');
const { levels, takeLevel, sizeText, levelScale } = levelsModule;
const { PageScope } = await import('../src/state/scope.js');
const { onRecordingChange, recordingState } = await import('../src/state/recording.js');
const { runningJobs } = await import('../src/state/jobs.js');

await recorder.startSilenceWatch();
const root = document.getElementById('app');
const $ = (selector) => root.querySelector(selector);
const toast = () => document.getElementById('toast');
const status = (fields = {}) => ({
  meeting_id: 'rec-1', started_at: '2026-12-19T10:00:00+03:00', paused: false, system: true,
  system_error: null, position_ms: 0, ...fields,
});
const level = (kind, dbfs, ms, id = 'rec-1') =>
  core.emit('dazo://recorder', { meeting_id: id, event: { kind: 'level', data: { speaker: { kind }, dbfs, ms } } });
const report = (kind, speaker, id = 'rec-1', data = {}) =>
  core.emit('dazo://recorder', { meeting_id: id, event: { kind, data: { speaker: { kind: speaker }, ...data } } });

// A host as the pages are: the panel drawn again on every recording change.
function host() {
  const scope = new PageScope();
  let renderScope = null;
  const render = () => {
    renderScope?.dispose();
    renderScope = scope.child();
    root.innerHTML = `<section class="card">${recorder.recordingPanel()}</section>`;
    recorder.bindRecording(root, renderScope, () => {});
  };
  render();
  scope.add(onRecordingChange(render));
  return scope;
}

function start(fields) {
  recorder.resetSilence();
  recordingState.recording = status(fields);
}

const sourceState = (key) => [
  $(`[data-src="${key}"]`).className,
  $(`[data-src="${key}"] [data-src-state]`).textContent,
];

describe('recording helpers', () => {
  test('clock', () => {
    const cases = [[0, '00:00:00'], [999, '00:00:00'], [3599999, '00:59:59'], [3600000, '01:00:00'], [360000000, '100:00:00']];
    for (const [ms, text] of cases) assert.equal(recorder.clock(ms), text);
  });

  test('sizeText', () => {
    const cases = [[30000, 1, 'меньше 1 МБ'], [60000, 2, '3,7 МБ'], [327680, 1, '10 МБ'], [600000, 1, '18 МБ'], [0, 2, 'меньше 1 МБ']];
    for (const [ms, tracks, text] of cases) assert.equal(sizeText(ms, tracks), text, `${ms} × ${tracks}`);
  });

  test('level scale', () => {
    const cases = [[-90, 0], [-60, 0], [-32.5, 0.5], [-5, 1], [0, 1]];
    for (const [dbfs, value] of cases) assert.equal(levelScale(dbfs), value);
  });

  test('permissionHelp is the microphone box for every kind but the computer sound', () => {
    assert.equal(recorder.permissionHelp('others'), '');
    for (const kind of ['me', 'unknown']) {
      const box = document.createElement('div');
      box.innerHTML = recorder.permissionHelp(kind);
      assert.equal(box.querySelector('.perm-help button').getAttribute('data-open-privacy'), 'microphone');
    }
  });
});

describe('levels and the wave', () => {
  test('the microphone drives the wave with the louder fresh level; the computer sound only without it', () => {
    start();
    for (let i = 0; i < 5; i++) {
      now += 200;
      takeLevel('me', -60, i * 200, now);
      takeLevel('others', -20, i * 200, now + 1);
    }
    // One bar per microphone level, each showing the louder fresh level: the first
    // comes before any computer sound.
    assert.deepEqual(levels.waveBars, [0, 40 / 55, 40 / 55, 40 / 55, 40 / 55]);
    now += 400;
    takeLevel('others', -5, 2000, now);
    assert.equal(levels.waveBars.length, 6, 'a microphone silent for 300 ms lets the computer sound add bars');
    assert.equal(levels.levelMs, 2000);
    for (let i = 0; i < 400; i++) takeLevel('others', -60 + (i % 2) * 55, 0, (now += 200));
    assert.equal(levels.waveBars.length, 300);
    assert.equal(levels.waveBars[299], 1);
  });

  test('exactly −45 dBFS is not heard; above it is, for less than 3 s', () => {
    start();
    takeLevel('me', -45, 0, (now += 200));
    assert.equal(levelsModule.isHeard('me', now), false);
    takeLevel('me', -44.9, 0, (now += 200));
    assert.equal(levelsModule.isHeard('me', now + 2999), true);
    assert.equal(levelsModule.isHeard('me', now + 3000), false);
  });

  test('resetSilence empties the wave, the length and the heard times', () => {
    takeLevel('me', -10, 5000, (now += 200));
    recorder.resetSilence();
    assert.deepEqual([levels.waveBars, levels.levelMs, levels.heardAt], [[], 0, { me: 0, others: 0 }]);
  });
});

describe('silence watch', () => {
  test('only the known recording counts; warnings keep the order they came in', () => {
    start();
    const scope = host();
    level('me', -10, 4000, 'other');
    level('me', -10, 4000, '');
    assert.equal(levels.levelMs, 0);
    report('silent', 'others', 'other');
    report('silent', 'me', '');
    assert.equal($('[data-silent]'), null);
    level('me', -10, 4000);
    assert.equal(recorder.recordedMs(), 4000);

    report('silent', 'others');
    assert.equal(toast().className, 'toast is-error');
    assert.match(toast().textContent, /^Минуту не слышно собеседников/);
    report('silent', 'me');
    assert.deepEqual([...root.querySelectorAll('[data-silent]')].map((p) => p.dataset.silent), ['others', 'me']);
    report('heard', 'others');
    assert.deepEqual([...root.querySelectorAll('[data-silent]')].map((p) => p.dataset.silent), ['me']);
    scope.dispose();
  });
});

describe('live panel', () => {
  test('sources, timer and size; computer sound off; pause', () => {
    start({ system: false, system_error: 'звук компьютера недоступен', position_ms: 600000 });
    let scope = host();
    assert.equal($('.rec-badge').textContent, 'Идёт запись');
    assert.equal($('[data-timer]').textContent, '00:10:00');
    assert.equal($('[data-size]').textContent, '18 МБ');
    assert.deepEqual(sourceState('others'), ['src is-off', 'не пишется']);
    assert.equal($('.rec-warn').textContent, 'Голоса собеседников не пишутся.');
    level('me', -10, 610000);
    scope.dispose();
    scope = host();
    assert.deepEqual(sourceState('me'), ['src is-ok', 'слышно']);
    assert.equal($('[data-timer]').textContent, '00:10:10');
    recordingState.recording.paused = true;
    scope.dispose();
    scope = host();
    assert.deepEqual(sourceState('me'), ['src', 'пауза']);
    assert.deepEqual(sourceState('others'), ['src is-off', 'не пишется']);
    assert.equal($('.rec-badge').className, 'rec-badge is-paused');
    assert.equal($('[data-rec-pause]').textContent, 'Продолжить');
    scope.dispose();
  });

  test('pause: one request at a time, and the status says what the core was told', async () => {
    start();
    const scope = host();
    const sent = [];
    let answer;
    core.replies.recorder_pause = ({ paused }) => {
      sent.push(paused);
      return new Promise((resolve) => {
        answer = resolve;
      });
    };
    $('[data-rec-pause]').click();
    await settle();
    $('[data-rec-pause]').click();
    await settle();
    answer(null);
    await settle();
    assert.deepEqual(sent, [true]);
    assert.equal(recordingState.recording.paused, true);
    assert.equal($('.rec-badge').textContent, 'Пауза');
    $('[data-rec-pause]').click();
    await settle();
    answer(null);
    await settle();
    assert.deepEqual(sent, [true, false]);
    assert.equal($('.rec-badge').textContent, 'Идёт запись');
    scope.dispose();
  });

  test('stop and transcribe: stops, re-reads the status, starts the transcription of that meeting', async () => {
    start();
    const scope = host();
    let stops = 0;
    core.replies.recorder_stop = () => {
      stops += 1;
      return meeting({ id: 'rec-1' });
    };
    core.replies.recorder_status = () => (stops > 0 ? null : status());
    core.replies.transcribe_meeting = () => new Promise(() => {});
    $('[data-rec-stop-transcribe]').click();
    assert.equal($('[data-rec-stop-transcribe]').textContent, 'Останавливаю…');
    assert.equal($('[data-rec-stop]').disabled, true);
    await settle();
    assert.equal(recordingState.recording, null);
    assert.equal(runningJobs.get('rec-1')?.kind, 'transcribe');
    assert.equal(root.querySelector('[data-rec]'), null);
    runningJobs.clear();
    scope.dispose();
  });

  test('a stop refused as "Запись не идёт" gives the buttons back and re-reads the status', async () => {
    start();
    const scope = host();
    core.replies.recorder_stop = () => {
      throw 'Запись не идёт';
    };
    core.replies.recorder_status = status();
    $('[data-rec-stop]').click();
    await settle();
    assert.deepEqual(
      [...root.querySelectorAll('[data-rec-stop], [data-rec-stop-transcribe]')].map((b) => [b.disabled, b.textContent]),
      [[false, 'Остановить'], [false, 'Остановить и расшифровать']],
    );
    assert.equal(toast().textContent, 'Запись не идёт');
    assert.ok(core.commands().includes('recorder_status'));
    scope.dispose();
  });

  test('markers: mark, type the moment, the list goes whole; a redraw keeps a text being typed', async () => {
    start();
    const scope = host();
    let stored = [];
    core.replies.add_marker = ({ id, ms, text }) => {
      assert.deepEqual([id, ms, text], ['rec-1', null, '']);
      stored = [...stored, { ms: 5000 + stored.length * 61000, text: '' }];
      return meeting({ id, markers: stored });
    };
    core.replies.set_markers = ({ markers }) => {
      stored = markers;
      return meeting({ markers });
    };
    $('[data-rec-mark]').click();
    await settle();
    $('[data-rec-mark]').click();
    await settle();
    await new Promise((resolve) => requestAnimationFrame(resolve));
    assert.equal(toast().textContent, 'Отмечено: 00:01:06');
    const fields = () => [...root.querySelectorAll('[data-mark-text]')];
    assert.deepEqual([...root.querySelectorAll('.rec-marks .mono-num')].map((s) => s.textContent), ['00:00:05', '00:01:06']);
    assert.equal(document.activeElement, fields()[1]);

    fields()[1].value = 'решили <всё>';
    fields()[1].dispatchEvent(new window.Event('input'));
    report('silent', 'me');
    assert.equal(fields()[1].value, 'решили <всё>');
    assert.equal(document.activeElement, fields()[1]);
    fields()[1].blur();
    await settle();
    assert.deepEqual(stored, [{ ms: 5000, text: '' }, { ms: 66000, text: 'решили <всё>' }]);
    scope.dispose();
  });

  test('a failed track shows its toast while a panel is bound', async () => {
    start();
    const scope = host();
    await settle();
    report('track_failed', 'others', 'rec-1', { error: 'устройство пропало' });
    assert.equal(toast().textContent, 'Дорожка «звук компьютера» перестала писаться: устройство пропало');
    report('track_failed', 'me', '', { error: 'не то' });
    assert.equal(toast().textContent, 'Дорожка «звук компьютера» перестала писаться: устройство пропало');
    scope.dispose();
    await settle();
    report('track_failed', 'me', 'rec-1', { error: 'после' });
    assert.match(toast().textContent, /звук компьютера/);
  });

  test('no recording, no panel', () => {
    recordingState.recording = null;
    assert.equal(recorder.recordingPanel(), '');
  });
});
