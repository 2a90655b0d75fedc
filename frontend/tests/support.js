// A page for the tests: jsdom with the app's skeleton, and a stand-in for the bridge
// that the window installs, recording every call and delivering events.
import { readFileSync } from 'node:fs';
import { after } from 'node:test';
import { JSDOM } from 'jsdom';

const skeleton = readFileSync(new URL('../index.html', import.meta.url), 'utf8').replace(
  /<script[^>]*><\/script>|<link[^>]*>/g,
  '',
);

const pageGlobals = ['window', 'document', 'location', 'history', 'navigator', 'Element', 'Node', 'NodeFilter', 'HTMLElement', 'Event', 'KeyboardEvent', 'MouseEvent', 'getComputedStyle', 'requestAnimationFrame', 'cancelAnimationFrame'];

export function installPage({ url = 'http://localhost/', reducedMotion = false } = {}) {
  const dom = new JSDOM(skeleton, { url, pretendToBeVisual: true });
  const { window } = dom;
  window.matchMedia = (query) => ({ matches: reducedMotion && query.includes('reduce'), media: query });
  for (const name of pageGlobals) {
    Object.defineProperty(globalThis, name, { value: window[name], configurable: true, writable: true });
  }
  // The last toast's hide timer would hold the test file open for up to 8 s.
  after(() => clearTimeout(Number(window.document.getElementById('toast')?.dataset.timer)));
  return window;
}

// replies: command name -> value, or a function (args) -> value; a thrown value or a
// rejected promise is the command's error.
export function installCore(replies = {}) {
  const calls = [];
  const callbacks = new Map();
  const listeners = [];
  let nextId = 1;
  const core = {
    calls,
    replies,
    invoke(cmd, args) {
      calls.push({ cmd, args });
      if (cmd === 'plugin:event|listen') {
        const id = nextId++;
        listeners.push({ id, event: args.event, handler: args.handler });
        return Promise.resolve(id);
      }
      if (cmd === 'plugin:event|unlisten') {
        const at = listeners.findIndex((entry) => entry.id === args.eventId);
        if (at >= 0) listeners.splice(at, 1);
        return Promise.resolve(null);
      }
      if (!(cmd in replies)) return Promise.reject(`Command ${cmd} not allowed by ACL`);
      try {
        const reply = typeof replies[cmd] === 'function' ? replies[cmd](args) : replies[cmd];
        return Promise.resolve(reply);
      } catch (error) {
        return Promise.reject(error);
      }
    },
    transformCallback(callback) {
      const id = nextId++;
      callbacks.set(id, callback);
      return id;
    },
    convertFileSrc(path) {
      return `http://127.0.0.1:1/token/${encodeURIComponent(path)}`;
    },
    emit(event, payload) {
      for (const entry of listeners.filter((candidate) => candidate.event === event)) {
        callbacks.get(entry.handler)({ event, id: entry.id, payload });
      }
    },
    listening(event) {
      return listeners.filter((entry) => entry.event === event).length;
    },
    commands() {
      return calls.filter((call) => !call.cmd.startsWith('plugin:')).map((call) => call.cmd);
    },
  };
  window.__DAZO__ = core;
  return core;
}

export const settle = () => new Promise((resolve) => setTimeout(resolve, 0));

export function meeting(fields = {}) {
  return {
    id: '20261219-100000',
    title: 'Встреча',
    created_at: '2026-12-19T10:00:00Z',
    updated_at: '2026-12-19T10:00:00Z',
    audio: [],
    recording: false,
    transcribed_at: null,
    markers: [],
    ...fields,
  };
}

// Audio elements that play nothing: their clock is the test's. Returns the list of
// the elements made from now on.
export function fakeMedia() {
  const media = [];
  const createElement = document.createElement.bind(document);
  document.createElement = (tag, ...rest) => {
    const element = createElement(tag, ...rest);
    if (tag !== 'audio') return element;
    // With slow set, a start waits for its data, and a pause meanwhile refuses it with
    // AbortError, as an engine does.
    const state = { currentTime: 0, duration: Number.NaN, paused: true, playbackRate: 1, refuse: null, slow: false };
    let starting = null;
    for (const name of ['currentTime', 'duration', 'paused', 'playbackRate']) {
      Object.defineProperty(element, name, { get: () => state[name], set: (value) => { state[name] = value; } });
    }
    element.play = async () => {
      if (state.refuse) throw new Error(state.refuse);
      state.paused = false;
      if (state.slow) await new Promise((resolve, reject) => (starting = { resolve, reject }));
    };
    element.pause = () => {
      state.paused = true;
      starting?.reject(new window.DOMException('The operation was aborted.', 'AbortError'));
      starting = null;
    };
    element.arrive = () => {
      starting?.resolve();
      starting = null;
    };
    element.load = () => {};
    element.state = state;
    media.push(element);
    return element;
  };
  return media;
}

// Timers under the test's control, with numeric handles as a web engine gives them.
export function fakeClock() {
  const real = { setTimeout: globalThis.setTimeout, clearTimeout: globalThis.clearTimeout };
  const pending = new Map();
  let now = 0;
  let nextId = 1;
  globalThis.setTimeout = (callback, ms = 0) => {
    const id = nextId++;
    pending.set(id, { at: now + ms, callback });
    return id;
  };
  globalThis.clearTimeout = (id) => pending.delete(id);
  return {
    tick(ms) {
      const until = now + ms;
      for (;;) {
        const due = [...pending].filter(([, timer]) => timer.at <= until).sort((a, b) => a[1].at - b[1].at)[0];
        if (!due) break;
        pending.delete(due[0]);
        now = due[1].at;
        due[1].callback();
      }
      now = until;
    },
    restore() {
      Object.assign(globalThis, real);
    },
  };
}
