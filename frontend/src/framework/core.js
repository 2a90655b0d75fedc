// Thin wrappers over the page bridge that the window installs as window.__DAZO__.
function page() {
  return window.__DAZO__;
}

export function invoke(cmd, args = {}) {
  return page().invoke(cmd, args);
}

export function transformCallback(callback, once = false) {
  return page().transformCallback(callback, once);
}

export function convertFileSrc(path, protocol = 'asset') {
  return page().convertFileSrc(path, protocol);
}
