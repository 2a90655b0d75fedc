// The URL fragment: where a link leads and which page the current one names.
function decodePart(part) {
  try {
    return decodeURIComponent(part);
  } catch {
    return part;
  }
}

// The fragment less "#" and one optional "/", split at "/".
function fragmentParts(fragment) {
  let text = String(fragment ?? '');
  if (text.startsWith('#')) text = text.slice(1);
  if (text.startsWith('/')) text = text.slice(1);
  return text.split('/');
}

export function splitRoute(fragment = location.hash) {
  const [section = '', id, tab] = fragmentParts(fragment);
  return {
    section,
    id: id === undefined ? null : decodePart(id),
    tab: tab === undefined ? null : decodePart(tab),
  };
}

export function parseRoute(fragment = location.hash) {
  const { section, id } = splitRoute(fragment);
  return { section, id: section === 'm' ? id : null };
}

export function meetingHref(id) {
  return `#/m/${encodeURIComponent(id)}`;
}
