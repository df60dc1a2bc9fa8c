/*
 * Keeps a copy of the updater's settings and publishes the service as managed state.
 */
#include "platform/updater/updater_service.hpp"

namespace platform::updater {

app::Status Service::init(app::AppHandle app, const json::Value& settings) {
  if (!settings.is_object()) return std::unexpected(std::string("the updater has no settings"));
  settings_ = settings;
  // The empty deleter leaves ownership elsewhere, so this object must outlive the managed pointer.
  app.manage(std::shared_ptr<Service>(this, [](Service*) {}));
  return {};
}

}  // namespace platform::updater
