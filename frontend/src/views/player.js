// The meeting's audio player: every track of the meeting plays at once, kept in step
// with the first one, over a waveform of the whole recording with its markers.
import { api, files } from '../core/bridge.js';
import { icons } from '../state/icons.js';
import { showToast } from '../state/toast.js';
import { clock } from './recorder.js';

export const playbackRates = Object.freeze([1, 1.25, 1.5, 2]);
export const syncToleranceS = 0.12;
const waveHeight = 40;

export function rateLabel(rate) {
  return `${String(rate).replace('.', ',')}×`;
}

export function playerHtml(durationMs) {
  const rates = playbackRates
    .map((rate, index) => `<option value="${rate}"${index === 0 ? ' selected' : ''}>${rateLabel(rate)}</option>`)
    .join('');
  return (
    `<button type="button" class="player-btn player-play" data-pl-play aria-label="Играть">${icons.play}</button>` +
    '<button type="button" class="player-btn" data-pl-back title="Назад на 15 секунд">\u221215</button>' +
    '<button type="button" class="player-btn" data-pl-fwd title="Вперёд на 15 секунд">+15</button>' +
    `<span class="player-time mono-num" data-pl-time>${clock(0)} / ${clock(durationMs)}</span>` +
    `<canvas class="player-wave" data-pl-wave height="${waveHeight}" aria-label="Вся запись — перемотка"></canvas>` +
    `<select class="input player-rate" data-pl-rate aria-label="Скорость">${rates}</select>` +
    `<button type="button" class="player-btn player-mark" data-pl-mark title="Отметить это место"` +
    ` aria-label="Отметить это место">${icons.star}</button>`
  );
}

// The bars and ticks of one redraw, in drawing pixels: pure, so the layout rules can
// be checked without a canvas.
export function waveLayout({ peaks, markers, positionMs, lengthMs, width, ratio }) {
  const fraction = lengthMs > 0 ? positionMs / lengthMs : 0;
  const count = peaks.length;
  const step = count > 0 ? width / count : 0;
  const barWidth = Math.max(1, 0.7 * step);
  const bars = peaks.map((peak, index) => {
    const height = Math.max(1, Math.sqrt(Math.max(0, Number(peak) || 0)) * (waveHeight - 6));
    return {
      x: index * step,
      y: (waveHeight - height) / 2,
      width: barWidth,
      height,
      played: index / count <= fraction,
    };
  });
  const ticks = markers.map((marker) => ({
    x: lengthMs > 0 ? (marker.ms / lengthMs) * width : 0,
    width: Math.max(2, 2 * ratio),
    height: 6 * ratio,
  }));
  const head = { x: fraction * width, width: Math.max(1, ratio), height: waveHeight };
  return { bars, ticks, head };
}

// Keys typed into a control belong to that control.
function ownsKeys(target) {
  return (
    target instanceof Element &&
    Boolean(target.closest('input, textarea, select, button, [contenteditable]'))
  );
}

export async function createPlayer(meetingId, markers, onMeeting) {
  const playback = await api.playback(meetingId);
  const sources = await Promise.all((playback.tracks ?? []).map((track) => files.src(track.path)));
  const durationMs = Number(playback.duration_ms) || 0;
  const peaks = Array.isArray(playback.peaks) ? playback.peaks : [];
  let marks = [...(markers ?? [])];
  const timeListeners = new Set();

  const el = document.createElement('div');
  el.className = 'player';
  el.innerHTML = playerHtml(durationMs);
  const playButton = el.querySelector('[data-pl-play]');
  const canvas = el.querySelector('[data-pl-wave]');
  const timeText = el.querySelector('[data-pl-time]');

  const media = sources.map((src) => {
    const audio = document.createElement('audio');
    audio.preload = 'auto';
    audio.src = src;
    return audio;
  });
  const master = media[0] ?? null;

  const lengthMs = () => {
    const seconds = master?.duration;
    return Number.isFinite(seconds) && seconds > 0 ? seconds * 1000 : durationMs;
  };
  const positionMs = () => (master ? master.currentTime * 1000 : 0);
  const playing = () => Boolean(master && !master.paused);

  function colour(style, name, fallback) {
    return style.getPropertyValue(name).trim() || fallback;
  }

  function redraw() {
    const playingNow = playing();
    timeText.textContent = `${clock(positionMs())} / ${clock(lengthMs())}`;
    playButton.innerHTML = playingNow ? icons.pause : icons.play;
    playButton.setAttribute('aria-label', playingNow ? 'Пауза' : 'Играть');
    const width = canvas.getBoundingClientRect().width;
    if (!(width > 0)) return;
    const ratio = window.devicePixelRatio || 1;
    const drawWidth = Math.round(width * ratio);
    if (canvas.width !== drawWidth) canvas.width = drawWidth;
    const context = canvas.getContext('2d');
    if (!context) return;
    const style = getComputedStyle(el);
    const played = colour(style, '--color-accent', '#a6533c');
    const unplayed = colour(style, '--color-border-light', '#bbb');
    const ink = colour(style, '--kv-ink', '#0a0a0a');
    context.clearRect(0, 0, canvas.width, canvas.height);
    const layout = waveLayout({
      peaks,
      markers: marks,
      positionMs: positionMs(),
      lengthMs: lengthMs(),
      width: canvas.width,
      ratio,
    });
    for (const bar of layout.bars) {
      context.fillStyle = bar.played ? played : unplayed;
      context.fillRect(bar.x, bar.y, bar.width, bar.height);
    }
    context.fillStyle = ink;
    for (const tick of layout.ticks) context.fillRect(tick.x, 0, tick.width, tick.height);
    context.fillRect(layout.head.x, 0, layout.head.width, layout.head.height);
  }

  function tellTime(ms) {
    for (const listener of [...timeListeners]) listener(ms);
  }

  // The user's own pauses and seeks so far: a start that one of them cut short is
  // refused by the engine with AbortError, which is no failure to report.
  let interruptions = 0;

  function pause() {
    interruptions += 1;
    for (const audio of media) audio.pause();
    redraw();
  }

  async function play() {
    const before = interruptions;
    try {
      await Promise.all(media.map((audio) => audio.play()));
    } catch (error) {
      if (!(error?.name === 'AbortError' && interruptions !== before)) {
        for (const audio of media) audio.pause();
        showToast(`Звук не играет: ${error?.message ?? String(error)}`);
      }
    }
    redraw();
  }

  function seek(ms, andPlay = false) {
    interruptions += 1;
    const seconds = Math.min(Math.max(0, Number(ms) || 0), lengthMs()) / 1000;
    for (const audio of media) audio.currentTime = seconds;
    if (andPlay && !playing()) play();
    redraw();
    tellTime(seconds * 1000);
  }

  function seekAtPointer(event) {
    const box = canvas.getBoundingClientRect();
    if (!(box.width > 0)) return;
    seek(((event.clientX - box.left) / box.width) * lengthMs());
  }

  playButton.addEventListener('click', () => (playing() ? pause() : play()));
  el.querySelector('[data-pl-back]').addEventListener('click', () => seek(positionMs() - 15000));
  el.querySelector('[data-pl-fwd]').addEventListener('click', () => seek(positionMs() + 15000));
  el.querySelector('[data-pl-rate]').addEventListener('change', (event) => {
    const rate = Number(event.target.value);
    for (const audio of media) audio.playbackRate = rate;
  });
  el.querySelector('[data-pl-mark]').addEventListener('click', async () => {
    try {
      const meeting = await api.addMarker(meetingId, Math.round(positionMs()), '');
      marks = [...(meeting.markers ?? [])];
      redraw();
      onMeeting?.(meeting);
      showToast(`Отмечено: ${clock(positionMs())}`, 'ok');
    } catch (error) {
      showToast(error);
    }
  });
  canvas.addEventListener('pointerdown', (event) => {
    canvas.setPointerCapture?.(event.pointerId);
    seekAtPointer(event);
  });
  canvas.addEventListener('pointermove', (event) => {
    if (canvas.hasPointerCapture?.(event.pointerId)) seekAtPointer(event);
  });

  if (master) {
    master.addEventListener('timeupdate', () => {
      for (const audio of media.slice(1)) {
        if (Math.abs(audio.currentTime - master.currentTime) > syncToleranceS) audio.currentTime = master.currentTime;
      }
      redraw();
      tellTime(positionMs());
    });
    master.addEventListener('ended', () => {
      for (const audio of media) audio.pause();
      redraw();
    });
    master.addEventListener('loadedmetadata', redraw);
    master.addEventListener('play', redraw);
    master.addEventListener('pause', redraw);
  }

  const onKey = (event) => {
    if (!el.isConnected || ownsKeys(event.target)) return;
    if (event.key === ' ') {
      event.preventDefault();
      if (playing()) pause();
      else play();
    } else if (event.key === 'ArrowLeft') {
      seek(positionMs() - 5000);
    } else if (event.key === 'ArrowRight') {
      seek(positionMs() + 5000);
    }
  };
  document.addEventListener('keydown', onKey);
  window.addEventListener('resize', redraw);
  // The wave's width follows the page's layout (a narrow window wraps the player),
  // not only the window's size.
  const resized = typeof ResizeObserver === 'function' ? new ResizeObserver(() => redraw()) : null;
  resized?.observe(canvas);
  requestAnimationFrame(redraw);

  return {
    el,
    seek,
    current: positionMs,
    setMarkers(list) {
      marks = [...(list ?? [])];
      redraw();
    },
    onTime(listener) {
      timeListeners.add(listener);
      return () => timeListeners.delete(listener);
    },
    destroy() {
      document.removeEventListener('keydown', onKey);
      window.removeEventListener('resize', redraw);
      resized?.disconnect();
      for (const audio of media) {
        audio.pause();
        audio.removeAttribute('src');
        audio.load();
      }
      timeListeners.clear();
    },
  };
}
