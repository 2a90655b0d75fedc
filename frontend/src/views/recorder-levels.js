// What the recording module keeps of a running recording's sound: the live wave,
// when each track was last heard, and the recorded length the levels report.

export const waveLength = 300;
export const levelFloor = -90;
export const heardAbove = -45;
export const heardWindowMs = 3000;
const freshMs = 500;
const systemFallbackMs = 300;
const bytesPerMsPerTrack = 32;
const megabyte = 1048576;

export const levels = {
  waveBars: [],
  levelMs: 0,
  heardAt: { me: 0, others: 0 },
  lastLevel: { me: { dbfs: levelFloor, at: 0 }, others: { dbfs: levelFloor, at: 0 } },
};

export function pageNow() {
  return performance.now();
}

export function trackKey(speaker) {
  return speaker?.kind === 'me' ? 'me' : 'others';
}

// −60 dBFS and below is empty, −5 dBFS and above full.
export function levelScale(dbfs) {
  return Math.min(1, Math.max(0, (Number(dbfs) + 60) / 55));
}

export function resetLevels() {
  levels.waveBars = [];
  levels.levelMs = 0;
  levels.heardAt = { me: 0, others: 0 };
}

export function takeLevel(key, dbfs, ms, now = pageNow()) {
  levels.lastLevel[key] = { dbfs, at: now };
  if (dbfs > heardAbove) levels.heardAt[key] = now;
  levels.levelMs = Math.max(levels.levelMs, Number(ms) || 0);
  // The microphone drives the wave; the computer's sound only while no microphone
  // levels arrive.
  const mic = levels.lastLevel.me;
  if (key !== 'me' && mic.at !== 0 && now - mic.at <= systemFallbackMs) return;
  let loudest = levelFloor;
  for (const last of Object.values(levels.lastLevel)) {
    if (now - last.at < freshMs) loudest = Math.max(loudest, last.dbfs);
  }
  levels.waveBars.push(levelScale(loudest));
  if (levels.waveBars.length > waveLength) levels.waveBars.splice(0, levels.waveBars.length - waveLength);
}

export function isHeard(key, now = pageNow()) {
  return now - levels.heardAt[key] < heardWindowMs;
}

export function sizeText(ms, tracks) {
  const size = (ms * bytesPerMsPerTrack * tracks) / megabyte;
  if (size < 1) return 'меньше 1 МБ';
  if (size < 10) return `${size.toFixed(1).replace('.', ',')} МБ`;
  return `${Math.round(size)} МБ`;
}

function colour(style, property, fallback) {
  const value = style.getPropertyValue(property).trim();
  return value === '' ? fallback : value;
}

export function drawWave(canvas, bars = levels.waveBars) {
  const laidOut = canvas.clientWidth;
  if (!laidOut) return;
  const width = Math.round(laidOut * (window.devicePixelRatio || 1));
  if (canvas.width !== width) canvas.width = width;
  const height = canvas.height;
  const context = canvas.getContext('2d');
  if (!context) return;
  context.clearRect(0, 0, width, height);
  const style = getComputedStyle(canvas);
  const step = width / waveLength;
  const barWidth = Math.max(1, step * 0.6);
  context.fillStyle = colour(style, '--color-border', '#ddd');
  context.fillRect(0, Math.floor(height / 2), width, 1);
  context.fillStyle = colour(style, '--color-accent', '#a6533c');
  const first = waveLength - bars.length;
  bars.forEach((value, index) => {
    const h = Math.max(1, value * (height - 4));
    context.fillRect((first + index) * step, (height - h) / 2, barWidth, h);
  });
}
