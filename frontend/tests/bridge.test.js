import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { installCore, installPage, settle } from './support.js';

installPage();

describe('inside the application', async () => {
  const core = installCore();
  const bridge = await import('../src/core/bridge.js');
  const { api, events, files, loadCore } = bridge;

  test('concurrent first calls share one load', () => {
    assert.equal(loadCore(), loadCore());
  });

  test('each wrapper sends its command with exactly its argument object', async () => {
    const command = { kind: 'custom', text: 'итоги' };
    const markers = [{ ms: 5, text: 'a' }];
    const settings = { ai_model: 'm', stt_model: 's', language: 'ru', warning_text: '', storage_dir: '' };
    const cases = [
      [() => api.getSettings(), 'get_settings', {}],
      [() => api.saveSettings(settings), 'save_settings', { settings }],
      [() => api.setOpenrouterKey('k'), 'set_openrouter_key', { key: 'k' }],
      [() => api.checkOpenrouterKey(), 'check_openrouter_key', {}],
      [() => api.deleteOpenrouterKey(), 'delete_openrouter_key', {}],
      [() => api.listMeetings(), 'list_meetings', {}],
      [() => api.getMeeting('1'), 'get_meeting', { id: '1' }],
      [() => api.saveNote('1', 't'), 'save_note', { id: '1', text: 't' }],
      [() => api.removeSection('1', 'h'), 'remove_section', { id: '1', heading: 'h' }],
      [() => api.cancelJob('1'), 'cancel_job', { id: '1' }],
      [() => api.setStorageDir('/m'), 'set_storage_dir', { path: '/m' }],
      [() => api.setStorageDir(null), 'set_storage_dir', { path: null }],
      [() => api.openFolder('1'), 'open_folder', { id: '1' }],
      [() => api.openFolder(null), 'open_folder', { id: null }],
      [() => api.openFolder(), 'open_folder', { id: null }],
      [() => api.renameMeeting('1', 'T'), 'rename_meeting', { id: '1', title: 'T' }],
      [() => api.deleteMeeting('1'), 'delete_meeting', { id: '1' }],
      [() => api.addAudio('/a.mp3'), 'add_audio', { path: '/a.mp3' }],
      [() => api.transcribe('1'), 'transcribe_meeting', { id: '1' }],
      [() => api.regroupSpeakers('1', 3), 'regroup_speakers', { id: '1', count: 3 }],
      [() => api.regroupSpeakers('1', null), 'regroup_speakers', { id: '1', count: null }],
      [() => api.runCommand('1', command), 'run_command', { id: '1', command }],
      [() => api.recorderStatus(), 'recorder_status', {}],
      [() => api.addMarker('1', 1500), 'add_marker', { id: '1', ms: 1500, text: '' }],
      [() => api.addMarker('1', null, 'x'), 'add_marker', { id: '1', ms: null, text: 'x' }],
      [() => api.setMarkers('1', markers), 'set_markers', { id: '1', markers }],
      [() => api.playback('1'), 'playback', { id: '1' }],
      [() => api.audioCheckStart(), 'audio_check_start', {}],
      [() => api.audioCheckStop(), 'audio_check_stop', {}],
      [() => api.openPrivacy('microphone'), 'open_privacy', { what: 'microphone' }],
      [() => api.recorderStart(), 'recorder_start', {}],
      [() => api.recorderPause(true), 'recorder_pause', { paused: true }],
      [() => api.recorderStop(), 'recorder_stop', {}],
    ];
    assert.equal(Object.keys(api).length, 28);
    for (const [call, cmd, args] of cases) {
      core.replies[cmd] = 'reply';
      core.calls.length = 0;
      assert.equal(await call(), 'reply');
      assert.deepEqual(core.calls, [{ cmd, args }], cmd);
    }
  });

  test('a failed command rejects with the core text unchanged', async () => {
    core.replies.get_meeting = () => {
      throw 'Встреча не найдена.';
    };
    await assert.rejects(api.getMeeting('x'), (error) => error === 'Встреча не найдена.');
    delete core.replies.cancel_job;
    await assert.rejects(api.cancelJob('x'), (error) => error === 'Command cancel_job not allowed by ACL');
  });

  test('events hand over the payload only and end with their disposer', async () => {
    const seen = [];
    const stop = await events.progress((payload) => seen.push(payload));
    core.emit('dazo://progress', { meeting_id: '1', done: 1 });
    core.emit('dazo://answer', { meeting_id: '1', text: 'x' });
    stop();
    stop();
    core.emit('dazo://progress', { meeting_id: '1', done: 2 });
    assert.deepEqual(seen, [{ meeting_id: '1', done: 1 }]);
    await settle();
    assert.equal(core.listening('dazo://progress'), 0);
    assert.equal(core.calls.filter((call) => call.cmd === 'plugin:event|unlisten').length, 1);
  });

  test('pickers send their options and answer a path or null', async () => {
    const cases = [
      [files.pickAudio, '/x/a.mp3', '/x/a.mp3'],
      [files.pickAudio, null, null],
      [files.pickAudio, ['/x/a.mp3'], null],
      [files.pickFolder, '/x', '/x'],
      [files.pickFolder, null, null],
    ];
    for (const [pick, reply, expected] of cases) {
      core.replies['plugin:dialog|open'] = reply;
      core.calls.length = 0;
      assert.equal(await pick(), expected);
      const options =
        pick === files.pickAudio
          ? { multiple: false, filters: [{ name: 'Аудио', extensions: [...bridge.audioExtensions] }] }
          : { directory: true, multiple: false };
      assert.deepEqual(core.calls, [{ cmd: 'plugin:dialog|open', args: { options } }]);
    }
  });

  test('a drop of several files reaches the handler once with every path in order', async () => {
    const drops = [];
    await files.onDrop((paths) => drops.push(paths));
    core.emit('window://drag-drop', { paths: ['/a.mp3', '/b.txt', '/c.wav'] });
    core.emit('window://drag-drop', { paths: ['/d.ogg'] });
    assert.deepEqual(drops, [['/a.mp3', '/b.txt', '/c.wav'], ['/d.ogg']]);
  });

  test('src gives the window media address of a local file', async () => {
    assert.equal(await files.src('/m/a b.wav'), 'http://127.0.0.1:1/token/%2Fm%2Fa%20b.wav');
  });

  test('isAudio looks at the last extension only, in any case', () => {
    const cases = [
      ['a.mp3', true], ['A.MP3', true], ['x.mp3.txt', false], ['x.tar.ogg', true],
      ['a.aif', true], ['a.aac', true], ['a.mp4', true], ['a.mkv', true], ['a.caf', true],
      ['a.m4a', true], ['a.flac', true], ['a.aiff', true], ['a.wav', true], ['a.opus', false],
      ['wav', true], ['song', false], ['', false], ['a.', false], ['/dir.mp3/file', false],
    ];
    for (const [name, expected] of cases) assert.equal(files.isAudio(name), expected, name);
  });
});
