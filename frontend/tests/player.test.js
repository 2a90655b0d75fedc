import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { fakeMedia, installCore, installPage, settle } from './support.js';

installPage();
const core = installCore({
  playback: { tracks: [{ path: '/m/audio/me.wav', speaker: { kind: 'me' } }, { path: '/m/audio/others.wav', speaker: { kind: 'others' } }], duration_ms: 60000, peaks: [0, 0.25, 1, 0.5] },
  add_marker: ({ ms }) => ({ markers: [{ ms, text: '' }] }),
});
const { createPlayer, waveLayout } = await import('../src/views/player.js');

const media = fakeMedia();

const key = (target, name) => target.dispatchEvent(new window.KeyboardEvent('keydown', { key: name, bubbles: true, cancelable: true }));
const times = () => media.map((element) => element.currentTime);

describe('player', () => {
  test('plays every track in step with the first', async () => {
    media.length = 0;
    const player = await createPlayer('m', [], () => {});
    document.body.append(player.el);
    assert.deepEqual(media.map((element) => element.src), ['http://127.0.0.1:1/token/%2Fm%2Faudio%2Fme.wav', 'http://127.0.0.1:1/token/%2Fm%2Faudio%2Fothers.wav']);
    assert.equal(player.el.querySelector('[data-pl-time]').textContent, '00:00:00 / 00:01:00');
    assert.deepEqual([...player.el.querySelectorAll('option')].map((o) => [o.value, o.textContent]), [['1', '1×'], ['1.25', '1,25×'], ['1.5', '1,5×'], ['2', '2×']]);
    // Before the metadata the length is the meeting's; afterwards the media's own.
    player.seek(90000);
    assert.deepEqual(times(), [60, 60]);
    media[0].state.duration = 30;
    player.seek(-5);
    assert.deepEqual(times(), [0, 0]);
    player.seek(45000);
    assert.deepEqual(times(), [30, 30]);
    const heard = [];
    const stop = player.onTime((ms) => heard.push(ms));
    media[0].currentTime = 10;
    media[1].currentTime = 10.1;
    media[0].dispatchEvent(new window.Event('timeupdate'));
    assert.deepEqual(times(), [10, 10.1]);
    media[1].currentTime = 10.2;
    media[0].dispatchEvent(new window.Event('timeupdate'));
    assert.deepEqual(times(), [10, 10]);
    assert.deepEqual(heard, [10000, 10000]);
    stop();
    player.el.querySelector('[data-pl-rate]').value = '1.5';
    player.el.querySelector('[data-pl-rate]').dispatchEvent(new window.Event('change'));
    assert.deepEqual(media.map((element) => element.playbackRate), [1.5, 1.5]);
    player.destroy();
    player.el.remove();
  });

  test('keys act on the page but not in a field or on a button, and not after destroy', async () => {
    media.length = 0;
    const player = await createPlayer('m', [], () => {});
    document.body.append(player.el);
    const field = document.createElement('input');
    document.body.append(field);
    key(field, ' ');
    key(player.el.querySelector('[data-pl-back]'), ' ');
    assert.equal(media[0].paused, true);
    assert.equal(key(document.body, ' '), false, 'the page does not scroll');
    await settle();
    assert.deepEqual(media.map((element) => element.paused), [false, false]);
    assert.equal(player.el.querySelector('[data-pl-play]').getAttribute('aria-label'), 'Пауза');
    key(document.body, 'ArrowRight');
    assert.deepEqual(times(), [5, 5]);
    key(document.body, 'ArrowLeft');
    key(document.body, 'ArrowLeft');
    assert.deepEqual(times(), [0, 0]);
    player.destroy();
    assert.deepEqual(media.map((element) => element.paused), [true, true]);
    key(document.body, 'ArrowRight');
    assert.deepEqual(times(), [0, 0]);
    field.remove();
    player.el.remove();
  });

  test('a refused track pauses all with its toast; a mark sends whole milliseconds', async () => {
    media.length = 0;
    let shown = null;
    const player = await createPlayer('m', [], (meeting) => {
      shown = meeting;
    });
    document.body.append(player.el);
    media[1].state.refuse = 'NotAllowedError';
    player.el.querySelector('[data-pl-play]').click();
    await settle();
    assert.deepEqual(media.map((element) => element.paused), [true, true]);
    assert.equal(document.getElementById('toast').textContent, 'Звук не играет: NotAllowedError');
    media[0].currentTime = 12.3456;
    player.el.querySelector('[data-pl-mark]').click();
    await settle();
    await settle();
    assert.deepEqual(core.calls.at(-1).args, { id: 'm', ms: 12346, text: '' });
    assert.deepEqual(shown.markers, [{ ms: 12346, text: '' }]);
    assert.equal(document.getElementById('toast').textContent, 'Отмечено: 00:00:12');
    player.destroy();
    player.el.remove();
  });

  test("a start cut short by the user's own pause or seek is no failure; one the engine cuts is", async () => {
    media.length = 0;
    const player = await createPlayer('m', [], () => {});
    document.body.append(player.el);
    const toast = document.getElementById('toast');
    const playButton = player.el.querySelector('[data-pl-play]');
    const paused = () => media.map((element) => element.paused);
    toast.hidden = true;
    for (const element of media) element.state.slow = true;
    // Play, then pause before the tracks have their data.
    playButton.click();
    playButton.click();
    await settle();
    assert.equal(toast.hidden, true, toast.textContent);
    assert.deepEqual(paused(), [true, true]);
    // Play, then a seek that the engine answers by aborting the start.
    playButton.click();
    player.seek(5000);
    for (const element of media) element.pause();
    await settle();
    assert.equal(toast.hidden, true, toast.textContent);
    // Without a pause or seek of the user's, an abort is a failure like any other.
    playButton.click();
    media[1].pause();
    await settle();
    assert.equal(toast.hidden, false);
    assert.equal(toast.textContent, 'Звук не играет: The operation was aborted.');
    assert.deepEqual(paused(), [true, true]);
    player.destroy();
    player.el.remove();
  });

  test('wave layout', () => {
    const layout = waveLayout({ peaks: [0, 0.25, 1, 0.5], markers: [{ ms: 30000 }], positionMs: 30000, lengthMs: 60000, width: 400, ratio: 2 });
    assert.deepEqual(layout.bars.map((bar) => [bar.x, bar.width, bar.height, bar.played]), [[0, 70, 1, true], [100, 70, 17, true], [200, 70, 34, true], [300, 70, Math.sqrt(0.5) * 34, false]]);
    assert.deepEqual(layout.ticks, [{ x: 200, width: 4, height: 12 }]);
    assert.deepEqual(layout.head, { x: 200, width: 2, height: 40 });
    const empty = waveLayout({ peaks: [1, 1], markers: [{ ms: 5000 }], positionMs: 0, lengthMs: 0, width: 100, ratio: 1 });
    assert.deepEqual(empty.bars.map((bar) => bar.played), [true, false]);
    assert.deepEqual(empty.ticks.map((tick) => tick.x), [0]);
  });
});
