// The header bar: its empty area drags the window; minimise and close go through the program's own commands.
import { startDragging } from "../core/bridge";
import { nativeCommands } from "../core/bindings";
import type { Settings } from "../core/settings";

const MINIMISE_ICON = '<svg viewBox="0 0 10 10" aria-hidden="true"><path d="M1.5 5h7"/></svg>';
const CLOSE_ICON = '<svg viewBox="0 0 10 10" aria-hidden="true"><path d="M1.5 1.5l7 7M8.5 1.5l-7 7"/></svg>';

function button(className: string, label: string, icon: string, action: () => Promise<unknown>): HTMLButtonElement {
  const b = document.createElement("button");
  b.type = "button";
  b.className = `bar-button ${className}`;
  b.title = label;
  b.setAttribute("aria-label", label);
  b.innerHTML = icon;
  b.addEventListener("click", () => void action().catch(() => undefined));
  return b;
}

export function createHeader(settings: Settings): HTMLElement {
  const bar = document.createElement("header");
  bar.className = "bar";

  const title = document.createElement("span");
  title.className = "bar-title";
  title.textContent = "Velk Ithra";

  const minimise = button("minimise", "Minimise", MINIMISE_ICON, () => nativeCommands.minimizeWindow());
  const close = button("close", "Close", CLOSE_ICON, async () => {
    // A failed save must not keep the window open.
    await settings.save().catch(() => undefined);
    await nativeCommands.closeWindow();
  });

  bar.addEventListener("mousedown", (e) => {
    if (e.button !== 0 || (e.target instanceof Element && e.target.closest("button"))) return;
    e.preventDefault();
    void startDragging().catch(() => undefined);
  });

  bar.append(title, minimise, close);
  return bar;
}
