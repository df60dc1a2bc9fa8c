/*
 * Connects the desktop's URL handler to the application: init registers the service, page_scripts
 * supplies the click script, and open_url launches xdg-open.
 */
#include "platform/opener/opener.hpp"

#include <glib.h>

#include "platform/opener/page_script.hpp"

namespace platform::opener {

app::Status Service::init(app::AppHandle app, const json::Value&) {
  // The deleter does nothing because the shared pointer does not own the service, which must
  // outlive its use by the application.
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
  // Success means only that the launcher started; its exit status is not seen.
  return {};
}

std::vector<std::string> Service::page_scripts() const {
  return {std::string(kLinkClicksScript)};
}

}  // namespace platform::opener
