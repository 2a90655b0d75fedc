// The routes of the URL fragment, the view each one shows, and the route change that swaps the view.
import { errorText, escapeHtml } from '../state/format.js';
import { PageScope } from '../state/scope.js';
import { homeView } from '../views/home.js';
import { meetingView } from '../views/meeting.js';
import { newRecordingView } from '../views/new-recording.js';
import { settingsView } from '../views/settings.js';
import { setCrumbTitle } from './crumbs.js';
import { splitRoute } from './links.js';
import { appRoot, refreshShell, shellState } from './shell.js';

// The view of a route, called with the page root and the route's scope.
export function routeView({ section, id, tab }) {
  if (section === 'm' && id) return (root, scope) => meetingView(root, scope, id, tab);
  if (section === 'new') return (root, scope) => newRecordingView(root, scope);
  if (section === 'settings') return (root) => settingsView(root);
  return (root, scope) => homeView(root, scope);
}

export async function route() {
  shellState.currentScope?.dispose();
  const scope = new PageScope();
  shellState.currentScope = scope;
  const root = appRoot();
  root.scrollTop = 0;
  setCrumbTitle(null);
  refreshShell();
  try {
    await routeView(splitRoute())(root, scope);
  } catch (error) {
    // A view that fails after the route has moved on must not cover the new one.
    if (scope.alive) root.innerHTML = `<div class="page"><p class="error">${escapeHtml(errorText(error))}</p></div>`;
  }
}
