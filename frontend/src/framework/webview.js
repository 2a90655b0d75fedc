import { listen } from './event.js';

// The window reports only completed drops, as {paths}; entering, moving over and
// leaving never reach the page.
const dragDropEvent = 'window://drag-drop';

export function getCurrentWebview() {
  return {
    onDragDropEvent(handler) {
      return listen(dragDropEvent, (envelope) => {
        const payload = envelope?.payload ?? {};
        handler({ ...envelope, payload: { type: payload.type ?? 'drop', paths: payload.paths ?? [] } });
      });
    },
  };
}
