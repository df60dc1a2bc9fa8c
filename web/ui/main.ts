// The page's entry: settings round trip first, then the shell. data-ready="1" on <html> marks the end of
// start-up for tests.
import "../styles/app.css";
import { startSettings } from "../core/settings";
import { createHeader } from "./header";
import { watchForUpdates } from "./update_notice";

async function start(): Promise<void> {
  const settings = await startSettings();
  if (settings.locale) document.documentElement.lang = settings.locale;

  const app = document.getElementById("app")!;
  const content = document.createElement("main");
  content.className = "content";
  const notices = document.createElement("div");
  notices.className = "notices";
  app.append(createHeader(settings), content, notices);

  await watchForUpdates(notices, settings);
  document.documentElement.dataset.ready = "1";
}

void start();
