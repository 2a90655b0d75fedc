import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { installCore, installPage, meeting, settle } from './support.js';

process.env.TZ = 'UTC';
installPage();
const track = (ms) => [{ file: 'audio.wav', speaker: { kind: 'unknown' }, duration_ms: ms }];
const meetings = [
  meeting({ id: '3', title: 'Планёрка', created_at: '2026-12-19T09:30:00Z', audio: track(5400000) }),
  meeting({ id: '2', title: 'Разбор', created_at: '2026-12-18T08:00:00Z', audio: track(30000), transcribed_at: '2026-12-18T09:00:00Z' }),
  meeting({ id: '1', title: 'Застряла', audio: track(60000), recording: true, transcribed_at: '2026-12-18T09:00:00Z' }),
  meeting({ id: '0', title: 'Без звука', created_at: '2026-12-17T08:00:00Z' }),
];
const core = installCore({ list_meetings: meetings, get_settings: { openrouter_key: null }, recorder_status: null });
const { homeView } = await import('../src/views/home.js');
const { PageScope } = await import('../src/state/scope.js');
const { notifyRecordingChange, recordingState } = await import('../src/state/recording.js');

const root = document.getElementById('app');
const rows = () => [...root.querySelectorAll('[data-row]')];

async function open() {
  const scope = new PageScope();
  await homeView(root, scope);
  return scope;
}

function filter(text) {
  const field = root.querySelector('[data-filter]');
  field.value = text;
  field.dispatchEvent(new window.Event('input'));
  return rows().filter((row) => !row.hidden).map((row) => row.querySelector('.record-title').textContent);
}

describe('home page', () => {
  test('lists the meetings in reply order with their meta line and status', async () => {
    const scope = await open();
    assert.deepEqual(
      rows().map((row) => [
        row.getAttribute('href'),
        row.querySelector('.record-title').textContent,
        row.querySelector('.record-meta').textContent,
        row.querySelector('.status').className,
        row.querySelector('.status').textContent,
      ]),
      [
        ['#/m/3', 'Планёрка', '19 дек., 09:30 · 1 ч 30 мин', 'status status-todo', 'Не расшифровано'],
        ['#/m/2', 'Разбор', '18 дек., 08:00 · меньше минуты', 'status', 'Расшифровано'],
        ['#/m/1', 'Застряла', '19 дек., 10:00 · 1 мин', 'status status-live', 'Идёт запись'],
        ['#/m/0', 'Без звука', '17 дек., 08:00', 'status', 'Нет звука'],
      ],
    );
    assert.equal(root.querySelector('.hero h1').textContent, 'Запиши встречу');
    assert.equal(root.querySelector('a.ui-btn.hero-btn').getAttribute('href'), '#/new');
    assert.equal(root.querySelector('.notice a').getAttribute('href'), '#/settings');
    scope.dispose();
  });

  test('the filter matches title, meta and badge and says when nothing is left', async () => {
    const scope = await open();
    const nothing = root.querySelector('[data-nothing]');
    assert.deepEqual(filter(' РАСШИФРОВАНО '), ['Планёрка', 'Разбор']);
    assert.deepEqual(filter('дек., 08'), ['Разбор', 'Без звука']);
    assert.equal(nothing.hidden, true);
    assert.deepEqual(filter('нет такой'), []);
    assert.equal(nothing.hidden, false);
    assert.equal(nothing.textContent, 'Ничего не нашлось.');
    assert.deepEqual(filter(''), ['Планёрка', 'Разбор', 'Застряла', 'Без звука']);
    assert.equal(nothing.hidden, true);
    scope.dispose();
  });

  test('no meetings: no list at all; a stored key: no notice', async () => {
    core.replies.list_meetings = [];
    core.replies.get_settings = { openrouter_key: 'sk-or-…wxyz' };
    const scope = await open();
    assert.equal(root.querySelector('.records'), null);
    assert.equal(root.querySelector('[data-filter]'), null);
    assert.equal(root.querySelector('.notice'), null);
    scope.dispose();
    core.replies.list_meetings = meetings;
    core.replies.get_settings = { openrouter_key: '' };
  });

  test('the picker imports the chosen file; a cancelled picker does nothing', async () => {
    const scope = await open();
    core.replies['plugin:dialog|open'] = null;
    core.calls.length = 0;
    root.querySelector('[data-pick]').click();
    await settle();
    assert.deepEqual(core.commands(), []);
    core.replies['plugin:dialog|open'] = '/music/созвон.m4a';
    core.replies.add_audio = { ...meetings[0], id: 'new' };
    root.querySelector('[data-pick]').click();
    await settle();
    await settle();
    assert.deepEqual(core.calls.filter((call) => call.cmd === 'add_audio'), [{ cmd: 'add_audio', args: { path: '/music/созвон.m4a' } }]);
    assert.equal(location.hash, '#/m/new');
    scope.dispose();
  });

  test('a view whose route has moved on renders nothing', async () => {
    root.innerHTML = '<p>другая страница</p>';
    const scope = new PageScope();
    const pending = homeView(root, scope);
    scope.dispose();
    await pending;
    assert.equal(root.textContent, 'другая страница');
  });

  test('recording changes: re-render on a new status, leave for the meeting when it ends', async () => {
    recordingState.recording = { meeting_id: 'rec-1', paused: false, position_ms: 0 };
    const scope = await open();
    assert.ok(root.querySelector('section.hero.is-live'));
    assert.equal(root.querySelector('[data-pick]'), null);
    const before = root.querySelector('.home');
    notifyRecordingChange();
    assert.equal(root.querySelector('.home'), before);
    recordingState.recording = { ...recordingState.recording, paused: true };
    notifyRecordingChange();
    assert.notEqual(root.querySelector('.home'), before);
    history.replaceState(null, '', '#/');
    recordingState.recording = null;
    notifyRecordingChange();
    assert.equal(location.hash, '#/m/rec-1');
    scope.dispose();
    recordingState.recording = { meeting_id: 'rec-2', paused: false, position_ms: 0 };
    notifyRecordingChange();
    recordingState.recording = null;
  });
});
