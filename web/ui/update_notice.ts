// The lasting notice of an update found at this launch. The event may have gone out before the page listened,
// so the pending update is asked once the listener is in place.
import { nativeCommands, nativeEvents, type UpdateReady } from "../core/bindings";
import type { Settings } from "../core/settings";

function isUpdateReady(value: unknown): value is UpdateReady {
  if (typeof value !== "object" || value === null) return false;
  const v = value as Record<string, unknown>;
  return typeof v.version === "string" && typeof v.installed === "boolean";
}

function createNotice(update: UpdateReady, settings: Settings): HTMLElement {
  const notice = document.createElement("div");
  notice.className = "notice";
  notice.setAttribute("role", "status");
  notice.dataset.update = update.installed ? "installed" : "download";

  const text = document.createElement("span");
  text.className = "notice-text";
  text.textContent = update.installed
    ? `Velk Ithra ${update.version} is installed.`
    : `Velk Ithra ${update.version} is available.`;

  const error = document.createElement("span");
  error.className = "notice-error";

  const action = document.createElement("button");
  action.type = "button";
  action.className = "notice-action";
  action.textContent = update.installed ? "Restart" : "Download";
  action.addEventListener("click", async () => {
    action.disabled = true;
    error.textContent = "";
    try {
      if (update.installed) {
        await settings.save().catch(() => undefined);
        await nativeCommands.restartToUpdate();
      } else {
        await nativeCommands.openDownloadPage();
      }
    } catch (reason) {
      error.textContent = String(reason);
    } finally {
      action.disabled = false;
    }
  });

  notice.append(text, action, error);
  return notice;
}

// Resolves once the listener is in place.
export async function watchForUpdates(host: HTMLElement, settings: Settings): Promise<void> {
  let shown = false;
  const show = (update: unknown) => {
    if (shown || !isUpdateReady(update)) return;
    shown = true;
    host.append(createNotice(update, settings));
  };
  await nativeEvents.updateReady.listen((e) => show(e.payload)).catch(() => undefined);
  void nativeCommands
    .pendingUpdate()
    .then(show)
    .catch(() => undefined);
}
