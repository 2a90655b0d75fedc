import { invoke } from './core.js';

export function open(options = {}) {
  return invoke('plugin:dialog|open', { options });
}
