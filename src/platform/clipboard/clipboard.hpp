#pragma once
// Text on the system clipboard, through the toolkit (X11 or Wayland). Main thread only.
#include "platform/app/app.hpp"

namespace platform::clipboard {

class Service : public app::Service {
 public:
  std::string name() const override { return "clipboard-manager"; }
  app::Status init(app::AppHandle app, const json::Value& settings) override;
  app::Status write_text(const std::string& text);

 private:
  std::optional<std::string> startup_error_;  // the failure text when the clipboard could not be opened
};

}  // namespace platform::clipboard
