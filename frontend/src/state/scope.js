// The lifetime of one rendered view: whatever the view starts is ended with it.
export class PageScope {
  disposers = [];
  closed = false;

  get alive() {
    return !this.closed;
  }

  add(disposer) {
    if (this.closed) runDisposer(disposer);
    else this.disposers.push(disposer);
  }

  // Subscriptions resolve to their end only after the bridge has answered; one that
  // answers after the view is gone is ended at once.
  on(promise) {
    Promise.resolve(promise).then(
      (disposer) => {
        if (typeof disposer === 'function') this.add(disposer);
      },
      () => {},
    );
  }

  every(ms, callback) {
    if (this.closed) return;
    const timer = setInterval(callback, ms);
    this.disposers.push(() => clearInterval(timer));
  }

  child() {
    const scope = new PageScope();
    this.add(() => scope.dispose());
    return scope;
  }

  dispose() {
    this.closed = true;
    for (const disposer of this.disposers.splice(0)) runDisposer(disposer);
  }
}

// One failing disposer must not keep the others from running.
function runDisposer(disposer) {
  try {
    disposer();
  } catch (error) {
    console.error(error);
  }
}
