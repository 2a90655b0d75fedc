// Saves of a meeting's note, one in flight at a time per meeting.
//
// Every save writes the whole note, and every text the page saves is built on the one
// before it. Two saves in flight together could land in either order, and a text put
// back after a failed one would be older than what a later save wrote. So a save
// waits for the one in flight; while it waits, a newer text takes its place (the newer
// one already holds its edit); and when a save fails, the texts waiting behind it,
// which were built on the failed one, are dropped: the caller of the failed save reads
// the disk again, which is then what the page shows.

export class NoteSaves {
  constructor(save) {
    this.save = save;
    this.meetings = new Map();
  }

  // Resolves to {ok: true}, {ok: false, error} for the save that failed, or
  // {ok: false, dropped: true} for a text that was never written because an earlier
  // save failed.
  store(id, text) {
    const state = this.stateOf(id);
    return new Promise((resolve) => {
      if (!state.running) {
        this.run(id, state, text, [resolve]);
      } else if (state.next) {
        state.next.text = text;
        state.next.waiters.push(resolve);
      } else {
        state.next = { text, waiters: [resolve] };
      }
    });
  }

  // Resolves once no save of the meeting is in flight or waiting.
  settled(id) {
    const state = this.meetings.get(id);
    if (!state?.running) return Promise.resolve();
    return new Promise((resolve) => state.idle.push(resolve));
  }

  stateOf(id) {
    let state = this.meetings.get(id);
    if (!state) {
      state = { running: false, next: null, idle: [] };
      this.meetings.set(id, state);
    }
    return state;
  }

  async run(id, state, text, waiters) {
    state.running = true;
    let outcome;
    try {
      await this.save(id, text);
      outcome = { ok: true };
    } catch (error) {
      outcome = { ok: false, error };
    }
    for (const resolve of waiters) resolve(outcome);
    const next = state.next;
    state.next = null;
    if (next && outcome.ok) {
      this.run(id, state, next.text, next.waiters);
      return;
    }
    for (const resolve of next?.waiters ?? []) resolve({ ok: false, dropped: true });
    state.running = false;
    this.meetings.delete(id);
    for (const resolve of state.idle.splice(0)) resolve();
  }
}
