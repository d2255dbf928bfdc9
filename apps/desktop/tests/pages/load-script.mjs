// Runs a page script in a bare Node context with just enough of a window for its pure helpers:
// a local-storage stand-in, a colour-scheme query, a navigator language and an empty document.
// `name` may be a list of scripts, run in order in the same context (a page after ui-common.js).
import fs from "node:fs";
import path from "node:path";
import vm from "node:vm";
import { fileURLToPath } from "node:url";

export const webDir = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../../web");

export function loadScript(name, { storage = {}, language = "en-US", dark = false } = {}) {
  const items = new Map(Object.entries(storage));
  const attributes = new Map();
  const listeners = [];
  const window = {
    localStorage: {
      getItem: (key) => (items.has(key) ? items.get(key) : null),
      setItem: (key, value) => items.set(key, String(value)),
    },
    matchMedia: () => ({ matches: dark, addEventListener() {} }),
    addEventListener: (type, fn) => listeners.push({ type, fn }),
    dispatchEvent: (event) => listeners.filter((l) => l.type === event.type).forEach((l) => l.fn(event)),
  };
  const documentElement = {
    setAttribute: (k, v) => attributes.set(k, v),
    getAttribute: (k) => attributes.get(k) ?? null,
  };
  const context = vm.createContext({
    window,
    navigator: { language },
    document: { readyState: "complete", documentElement, querySelectorAll: () => [] },
    Node: { ELEMENT_NODE: 1 },
    Event: class {
      constructor(type) {
        this.type = type;
      }
    },
    Intl,
  });
  for (const file of [].concat(name)) {
    vm.runInContext(fs.readFileSync(path.join(webDir, file), "utf8"), context, { filename: file });
  }
  return { window, items, attributes };
}
