// The routes of the URL fragment and the view each one shows.
import { homeView } from '../views/home.js';
import { meetingView } from '../views/meeting.js';
import { newRecordingView } from '../views/new-recording.js';
import { settingsView } from '../views/settings.js';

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

// The view of a route, called with the page root and the route's scope.
export function routeView({ section, id, tab }) {
  if (section === 'm' && id) return (root, scope) => meetingView(root, scope, id, tab);
  if (section === 'new') return (root, scope) => newRecordingView(root, scope);
  if (section === 'settings') return (root) => settingsView(root);
  return (root, scope) => homeView(root, scope);
}
