// The settings document as the native side stores it: kept whole, read only for its opacity here.
import { nativeCommands } from "./bindings";

export type SettingsDocument = Record<string, unknown>;

export interface Settings {
  readonly document: SettingsDocument;
  readonly locale: string | null;
  // Writes the document back; rejects with the native error text.
  save(): Promise<void>;
}

function isObject(value: unknown): value is SettingsDocument {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

// Asks the locale and the stored document, applies its opacity and writes it back at once.
export async function startSettings(): Promise<Settings> {
  const [locale, stored] = await Promise.allSettled([nativeCommands.systemLocale(), nativeCommands.loadSettings()]);
  const doc = stored.status === "fulfilled" && isObject(stored.value) ? stored.value : {};
  // When the stored document could not be read at all, writing an empty one over it would lose it.
  const writable = stored.status === "fulfilled";

  const settings: Settings = {
    document: doc,
    locale: locale.status === "fulfilled" && typeof locale.value === "string" ? locale.value : null,
    async save() {
      if (writable) await nativeCommands.saveSettings(doc);
    },
  };

  const opacity = doc["opacity"];
  if (typeof opacity === "number" && Number.isFinite(opacity)) {
    await nativeCommands.setOpacity(opacity).catch(() => undefined);
  }
  await settings.save().catch(() => undefined);
  return settings;
}
