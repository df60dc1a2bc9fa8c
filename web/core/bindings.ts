// Generated from the native command descriptions by tools/bindings; do not edit.
// Regenerate with: cmake --build build --target bindings
import { emit, emitTo, invoke, listen, once, type NativeEvent, type Unlisten } from "./bridge";

/**
 * A JSON document that the frontend validates; this side only stores it.
 */
export type Json = unknown;

/**
 * A newer version found at this launch: installed for the next launch, or, where the app cannot
 * replace itself, to download from the site.
 */
export type UpdateReady = {
  version: string;
  installed: boolean;
};

export const nativeCommands = {
  copyText(text: string): Promise<null> {
    return invoke("copy_text", { text });
  },
  /**
   * The system's display language as a BCP 47 tag such as `de-DE`. The webview's own
   * `navigator.language` follows its profile, and in WKWebView the app bundle's localizations.
   */
  systemLocale(): Promise<string | null> {
    return invoke("system_locale", {});
  },
  /**
   * Returns the saved settings, if any. The frontend validates the shape; this side only moves JSON.
   */
  loadSettings(): Promise<Json | null> {
    return invoke("load_settings", {});
  },
  saveSettings(settings: Json): Promise<null> {
    return invoke("save_settings", { settings });
  },
  /**
   * Game data downloaded from IthraDB on a previous launch. The frontend validates the shape.
   */
  loadCatalog(): Promise<Json | null> {
    return invoke("load_catalog", {});
  },
  saveCatalog(catalog: Json): Promise<null> {
    return invoke("save_catalog", { catalog });
  },
  setOpacity(opacity: number): Promise<null> {
    return invoke("set_opacity", { opacity });
  },
  minimizeWindow(): Promise<null> {
    return invoke("minimize_window", {});
  },
  closeWindow(): Promise<null> {
    return invoke("close_window", {});
  },
  /**
   * The update found at this launch, if any; `UpdateReady` announces it when found later.
   */
  pendingUpdate(): Promise<UpdateReady | null> {
    return invoke("pending_update", {});
  },
  /**
   * Restarts into the installed update. Async, so the restart goes through the exit event that
   * releases the single-instance lock before the new process checks it.
   */
  restartToUpdate(): Promise<null> {
    return invoke("restart_to_update", {});
  },
  openDownloadPage(): Promise<null> {
    return invoke("open_download_page", {});
  },
} as const;

export const nativeEvents = {
  updateReady: {
    listen(handler: (event: NativeEvent<UpdateReady>) => void): Promise<Unlisten> {
      return listen("update-ready", handler);
    },
    once(handler: (event: NativeEvent<UpdateReady>) => void): Promise<Unlisten> {
      return once("update-ready", handler);
    },
    emit(payload: UpdateReady): Promise<void> {
      return emit("update-ready", payload);
    },
    /**
     * The same operations for the one window `label`: its listeners hear the events sent to every
     * window or to that one, and emit sends to that window only.
     */
    forWindow(label: string) {
      return {
        listen(handler: (event: NativeEvent<UpdateReady>) => void): Promise<Unlisten> {
          return listen("update-ready", handler, label);
        },
        once(handler: (event: NativeEvent<UpdateReady>) => void): Promise<Unlisten> {
          return once("update-ready", handler, label);
        },
        emit(payload: UpdateReady): Promise<void> {
          return emitTo(label, "update-ready", payload);
        },
      };
    },
  },
} as const;
