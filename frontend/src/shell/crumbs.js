import { escapeHtml } from '../state/format.js';
import { parseRoute } from './links.js';

let crumbTitle = null;

export function crumbsHtml(route = parseRoute()) {
  let name = null;
  if (route.section === 'settings') name = 'Настройки';
  else if (route.section === 'new') name = 'Новая запись';
  else if (route.section === 'm') name = crumbTitle;
  const home = `<a class="hdr-crumb${name ? '' : ' hdr-crumb-strong'}" href="#/">Zandrik Dazo</a>`;
  if (!name) return home;
  return (
    `${home}<span class="hdr-slash">/</span>` +
    `<span class="hdr-crumb hdr-crumb-strong" aria-current="page">${escapeHtml(name)}</span>`
  );
}

export function renderCrumbs() {
  const crumbs = document.getElementById('crumbs');
  if (crumbs) crumbs.innerHTML = crumbsHtml();
}

export function setCrumbTitle(title) {
  crumbTitle = title ?? null;
  renderCrumbs();
}
