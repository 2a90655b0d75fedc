import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { installCore, installPage, meeting, settle } from './support.js';

installPage({ url: 'http://localhost/#/new' });
let now = 50000;
performance.now = () => now;
const core = installCore({
  get_settings: { openrouter_key: null },
  audio_check_start: { mic_error: null, system_error: null, os: 'linux' },
  audio_check_stop: null,
  recorder_status: null,
});
const { newRecordingView } = await import('../src/views/new-recording.js');
const { PageScope } = await import('../src/state/scope.js');
const { recordingState } = await import('../src/state/recording.js');
const { levels } = await import('../src/views/recorder-levels.js');

const root = document.getElementById('app');
const $ = (selector) => root.querySelector(selector);
const level = (kind, dbfs, id = '') =>
  core.emit('dazo://recorder', { meeting_id: id, event: { kind: 'level', data: { speaker: { kind }, dbfs, ms: 0 } } });
const row = (key) => {
  const element = $(`[data-check-row="${key}"]`);
  return {
    className: element.className,
    state: element.querySelector('[data-check-state]').textContent,
    width: element.querySelector('.meter-fill').style.width,
    hint: element.querySelector('[data-check-hint]'),
  };
};
const stops = () => core.commands().filter((name) => name === 'audio_check_stop').length;

async function open() {
  history.replaceState(null, '', '#/new');
  const scope = new PageScope();
  await newRecordingView(root, scope);
  await settle();
  return scope;
}

describe('new-recording page', () => {
  test('the check moves each meter from check levels only, and stops when the page is left', async () => {
    core.calls.length = 0;
    const scope = await open();
    assert.equal($('h1').textContent, 'Новая запись');
    assert.equal($('.notice a').getAttribute('href'), '#/settings');
    assert.deepEqual(core.commands(), ['get_settings', 'audio_check_start']);
    level('me', -32.5);
    assert.deepEqual([row('me').className, row('me').state, row('me').width], ['check-row is-ok', 'слышно', '50%']);
    level('others', -45);
    assert.deepEqual([row('others').className, row('others').state, row('others').width], ['check-row', 'тишина', '27.27272727272727%']);
    level('others', -10, 'rec-1');
    assert.equal(row('others').width, '27.27272727272727%', 'a recording level moves no meter');
    now += 3000;
    level('me', -70);
    assert.deepEqual([row('me').className, row('me').state, row('me').width], ['check-row', 'тишина', '0%']);
    scope.dispose();
    await settle();
    assert.equal(stops(), 1);
  });

  test('failed sources: the microphone with help and the raw error, the computer sound with the error alone', async () => {
    core.replies.audio_check_start = { mic_error: 'нет <устройства>', system_error: 'нет монитора', os: 'linux' };
    core.replies.get_settings = { openrouter_key: 'sk-…abcd' };
    const scope = await open();
    assert.equal($('.notice'), null);
    assert.deepEqual([row('me').className, row('me').state], ['check-row is-error', 'не пишется']);
    assert.equal(row('me').hint.querySelector('.perm-raw').textContent, 'нет <устройства>');
    assert.equal(row('me').hint.querySelector('[data-open-privacy]').textContent, 'Где включить микрофон');
    assert.equal(row('others').hint.innerHTML, 'нет монитора');
    level('me', -5);
    assert.equal(row('me').width, '');
    core.replies.open_privacy = () => {
      throw 'нечем открыть';
    };
    row('me').hint.querySelector('[data-open-privacy]').click();
    await settle();
    assert.equal(document.getElementById('toast').textContent, 'нечем открыть');
    scope.dispose();
  });

  test('a check that fails altogether marks both rows; the start button still works', async () => {
    core.replies.audio_check_start = () => {
      throw 'Запись уже идёт';
    };
    const scope = await open();
    assert.equal(row('me').hint.querySelector('.perm-raw').textContent, 'Запись уже идёт');
    assert.equal(row('others').hint.textContent, 'Запись уже идёт');
    core.replies.recorder_start = () => meeting({ id: 'new 1', recording: true });
    core.replies.recorder_status = { meeting_id: 'new 1', paused: false, system: true, system_error: null, position_ms: 0 };
    levels.levelMs = 777;
    $('[data-start]').click();
    assert.equal($('[data-start]').textContent, 'Начинаю…');
    assert.equal($('[data-start]').disabled, true);
    await settle();
    assert.equal(levels.levelMs, 0, 'the module starts the recording afresh');
    assert.equal(location.hash, '#/m/new%201');
    assert.equal(recordingState.recording.meeting_id, 'new 1');
    scope.dispose();
    recordingState.recording = null;
  });

  test('a refused start shows its text and gives the button back', async () => {
    core.replies.audio_check_start = { mic_error: null, system_error: null, os: 'linux' };
    core.replies.recorder_start = () => {
      throw 'микрофон: нет доступа; звук компьютера: нет';
    };
    core.replies.recorder_status = null;
    const scope = await open();
    $('[data-start]').click();
    await settle();
    assert.equal(document.getElementById('toast').textContent, 'микрофон: нет доступа; звук компьютера: нет');
    assert.deepEqual([$('[data-start]').disabled, $('[data-start]').textContent], [false, 'Начать запись']);
    assert.equal(location.hash, '#/new');
    scope.dispose();
  });

  test('leaving while the check starts stops it as soon as it answers', async () => {
    let answer;
    core.replies.audio_check_start = () => new Promise((resolve) => {
      answer = resolve;
    });
    const before = stops();
    history.replaceState(null, '', '#/new');
    const scope = new PageScope();
    const pending = newRecordingView(root, scope);
    await settle();
    scope.dispose();
    answer({ mic_error: null, system_error: null, os: 'linux' });
    await pending;
    await settle();
    assert.equal(stops(), before + 1);
    core.replies.audio_check_start = { mic_error: null, system_error: null, os: 'linux' };
  });

  test('while a recording runs the page gives way to its meeting, without a history entry', async () => {
    history.replaceState(null, '', '#/');
    history.pushState(null, '', '#/new');
    const length = history.length;
    recordingState.recording = { meeting_id: 'rec 9', paused: false, system: true, position_ms: 0 };
    core.calls.length = 0;
    await newRecordingView(root, new PageScope());
    assert.equal(location.hash, '#/m/rec%209');
    assert.equal(history.length, length);
    assert.deepEqual(core.commands(), []);
    recordingState.recording = null;
  });
});
