#include "platform/opener/opener.hpp"

#include <glib.h>

namespace platform::opener {

app::Status Service::init(app::AppHandle app, const json::Value&) {
  app.manage(std::shared_ptr<Service>(this, [](Service*) {}));
  return {};
}

app::Status Service::open_url(const std::string& url) {
  // An argument list, never a shell line: the URL cannot become a command.
  const gchar* argv[] = {"xdg-open", url.c_str(), nullptr};
  GError* error = nullptr;
  if (!g_spawn_async(
          nullptr, const_cast<gchar**>(argv), nullptr,
          GSpawnFlags(G_SPAWN_SEARCH_PATH | G_SPAWN_STDOUT_TO_DEV_NULL | G_SPAWN_STDERR_TO_DEV_NULL), nullptr,
          nullptr, nullptr, &error)) {
    std::string text = error ? error->message : "cannot start the desktop's URL handler";
    g_clear_error(&error);
    return std::unexpected(text);
  }
  return {};
}

// Kept as the opener's default behaviour: the access table refuses open_url to the page, so such a click is
// cancelled and opens nothing.
std::vector<std::string> Service::page_scripts() const {
  return {R"JS((() => {
  window.addEventListener('click', (event) => {
    if (event.defaultPrevented || event.button !== 0 || event.metaKey || event.altKey) return;
    const link = event.composedPath().find((el) => el instanceof Element && el.tagName === 'A');
    if (!link || !link.href) return;
    if (!(link.target === '_blank' || event.ctrlKey || event.shiftKey)) return;
    const url = new URL(link.href, window.location.href);
    if (!['http:', 'https:', 'mailto:', 'tel:'].includes(url.protocol)) return;
    event.preventDefault();
    window.__VELK__.invoke('plugin:opener|open_url', { url: url.toString() }).catch(() => {});
  });
})();)JS"};
}

}  // namespace platform::opener
