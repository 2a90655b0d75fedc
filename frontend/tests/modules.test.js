import assert from 'node:assert/strict';
import { readdirSync, readFileSync } from 'node:fs';
import { dirname, join, relative, resolve } from 'node:path';
import { test } from 'node:test';
import { fileURLToPath } from 'node:url';

const source = resolve(dirname(fileURLToPath(import.meta.url)), '../src');

function modules(folder) {
  return readdirSync(folder, { withFileTypes: true }).flatMap((entry) => {
    const path = join(folder, entry.name);
    if (entry.isDirectory()) return modules(path);
    return entry.name.endsWith('.js') ? [path] : [];
  });
}

// The page's own modules each one imports, by path.
function importsOf(path) {
  const text = readFileSync(path, 'utf8');
  const found = [...text.matchAll(/^\s*(?:import|export)\b[^'";]*?\bfrom\s*'(\.[^']+)'|^\s*import\s*'(\.[^']+)'/gm)];
  return found.map((match) => resolve(dirname(path), match[1] ?? match[2]));
}

test("the page's modules import one another without a circle", () => {
  const graph = new Map(modules(source).map((path) => [path, importsOf(path)]));
  const done = new Set();
  const onPath = [];
  const visit = (path) => {
    const at = onPath.indexOf(path);
    if (at >= 0) {
      const circle = [...onPath.slice(at), path].map((step) => relative(source, step));
      assert.fail(`import circle: ${circle.join(' -> ')}`);
    }
    if (done.has(path)) return;
    onPath.push(path);
    for (const next of graph.get(path) ?? []) visit(next);
    onPath.pop();
    done.add(path);
  };
  for (const path of graph.keys()) visit(path);
  assert.ok(graph.get(join(source, 'main.js')).length > 3, 'the imports are read');
});
