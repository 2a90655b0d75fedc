import assert from 'node:assert/strict';
import { test } from 'node:test';
import { installCore, installPage, settle } from './support.js';

installPage();

test('every call fails with the fixed text, again and again; isAudio still answers', async () => {
  const bridge = await import('../src/core/bridge.js?outside');
  const attempts = [
    () => bridge.api.listMeetings(),
    () => bridge.api.recorderStatus(),
    () => bridge.events.progress(() => {}),
    () => bridge.files.pickAudio(),
    () => bridge.files.onDrop(() => {}),
    () => bridge.api.listMeetings(),
  ];
  for (const attempt of attempts) {
    await assert.rejects(attempt(), { message: 'Zandrik Dazo запущен без ядра' });
  }
  assert.equal(bridge.files.isAudio('a.mp3'), true);
  // The window's bridge arriving later changes nothing: the failure is kept.
  installCore({ list_meetings: [] });
  await assert.rejects(bridge.api.listMeetings(), { message: 'Zandrik Dazo запущен без ядра' });
  delete window.__DAZO__;
});

test('the page started outside the application shows the fixed error in its root', async () => {
  await import('../src/main.js');
  await settle();
  const error = document.querySelector('#app > p.error');
  assert.equal(error?.textContent, 'Zandrik Dazo запущен без ядра');
});
