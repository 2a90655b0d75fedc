// The modal yes/no question asked before a destructive action. The window answers
// the engine's confirmation with a dialog of its own, in Russian, and the page's
// script waits in it until the user has answered.
export async function askYesNo(question) {
  return window.confirm(question) === true;
}
