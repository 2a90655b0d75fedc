// Inline line icons drawn in the current text colour.
export function svgIcon(drawing) {
  return (
    '<svg class="icon" width="16" height="16" viewBox="0 0 24 24" fill="none" stroke="currentColor"' +
    ' stroke-width="2.25" stroke-linecap="round" stroke-linejoin="round" aria-hidden="true">' +
    `${drawing}</svg>`
  );
}

export const icons = Object.freeze({
  home: svgIcon('<path d="M3 10.5 12 3l9 7.5"/><path d="M5 9v12h14V9"/><path d="M10 21v-6h4v6"/>'),
  mic: svgIcon(
    '<rect x="9" y="2" width="6" height="12" rx="3"/><path d="M5 10a7 7 0 0 0 14 0"/><path d="M12 17v4"/><path d="M8 21h8"/>',
  ),
  file: svgIcon(
    '<path d="M14 2H6v20h12V6z"/><path d="M14 2v4h4"/><path d="M12 18v-7"/><path d="m9 14 3-3 3 3"/>',
  ),
  settings: svgIcon(
    '<circle cx="12" cy="12" r="3"/><path d="M12 2v3M12 19v3M4.9 4.9l2.1 2.1M17 17l2.1 2.1M2 12h3M19 12h3M4.9 19.1 7 17M17 7l2.1-2.1"/><circle cx="12" cy="12" r="7"/>',
  ),
  search: svgIcon('<circle cx="11" cy="11" r="7"/><path d="m20 20-4-4"/>'),
  record: svgIcon('<rect x="6" y="6" width="12" height="12"/>'),
  close: svgIcon('<path d="M6 6l12 12M18 6 6 18"/>'),
  play: svgIcon('<path d="M7 4v16l13-8z"/>'),
  pause: svgIcon('<path d="M8 4v16M16 4v16"/>'),
  star: svgIcon('<path d="m12 3 2.8 5.7 6.2.9-4.5 4.4 1.1 6.2L12 17.3 6.4 20.2l1.1-6.2L3 9.6l6.2-.9z"/>'),
});
