// The modal yes/no question asked before a destructive action: the web engine's own
// confirmation dialog, which blocks the page until it is answered.
export async function askYesNo(question) {
  return window.confirm(question) === true;
}
