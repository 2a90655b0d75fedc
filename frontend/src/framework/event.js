import { invoke, transformCallback } from './core.js';

// Resolves to the function that ends the subscription. The native side keeps the
// callback for the life of the page, so it only forwards while subscribed: an ended
// subscription holds no reference to the handler or to what the handler closes over.
export async function listen(event, handler) {
  let forward = handler;
  const callback = transformCallback((envelope) => forward?.(envelope));
  const eventId = await invoke('plugin:event|listen', { event, handler: callback });
  return () => {
    if (!forward) return;
    forward = null;
    invoke('plugin:event|unlisten', { event, eventId }).catch(() => {});
  };
}
