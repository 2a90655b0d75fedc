// The page's side of the bridge, injected at document start into the main
// frame of the application's own pages. Every call travels as one JSON text
// through the "dazo" script message handler and comes back as
// {"ok": reply} or {"err": text}.
(() => {
  if (window.top !== window || location.protocol !== 'dazo:' || location.host !== 'app') return;
  const handler = window.webkit.messageHandlers.dazo;
  const post = handler.postMessage.bind(handler);
  const media = '@MEDIA_PREFIX@';
  const callbacks = new Map();
  let nextCallback = 1;

  const transformCallback = (fn, once = false) => {
    const id = nextCallback++;
    callbacks.set(id, { fn, once: Boolean(once) });
    return id;
  };

  const invoke = async (cmd, args = {}) => {
    const reply = JSON.parse(await post(JSON.stringify({ cmd, args })));
    if (Object.prototype.hasOwnProperty.call(reply, 'err')) throw reply.err;
    return reply.ok;
  };

  // Called by the native side for each event: [listener id, callback id] pairs.
  const deliver = (targets, event, payload) => {
    for (const [id, callback] of targets) {
      const entry = callbacks.get(callback);
      if (!entry) continue;
      if (entry.once) callbacks.delete(callback);
      try {
        entry.fn({ event, id, payload });
      } catch (e) {
        console.error(e);
      }
    }
  };

  const convertFileSrc = (path) => media + encodeURIComponent(path);

  Object.defineProperty(window, '__DAZO__', {
    value: Object.freeze({ invoke, transformCallback, convertFileSrc, __deliver: deliver }),
    writable: false,
    enumerable: false,
    configurable: false,
  });
})();
