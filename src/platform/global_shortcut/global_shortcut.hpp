#pragma once
// System-wide shortcuts through an X display: a listener thread with its own X connection grabs each shortcut
// on the root window (also with NumLock and CapsLock on) and reports presses and releases to the handler,
// on that thread.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/app/app.hpp"

namespace platform::global_shortcut {

enum Modifier : uint32_t { Shift = 1, Control = 2, Alt = 4, Super = 8 };

struct Shortcut {
  uint32_t modifiers = 0;
  std::string key;  // an X keysym name, e.g. "p"
  uint32_t id = 0;  // derived from modifiers and key
  static Shortcut make(uint32_t modifiers, std::string key);
  bool operator==(const Shortcut&) const = default;
};

enum class KeyState { Pressed, Released };

using Handler = std::function<void(app::AppHandle, const Shortcut&, KeyState)>;

class Service : public app::Service {
 public:
  Service(std::vector<Shortcut> shortcuts, Handler handler);
  std::string name() const override { return "global-shortcut"; }
  // Fails when a shortcut cannot be grabbed (another client holds it).
  app::Status init(app::AppHandle app, const json::Value& settings) override;
  // Gives the keys back before the process ends: a restarted instance grabs them while this one still exits.
  void on_exit(app::AppHandle app) override;

 private:
  struct Listener;
  std::vector<Shortcut> shortcuts_;
  Handler handler_;
  std::shared_ptr<Listener> listener_;
};

}  // namespace platform::global_shortcut
