#pragma once
// The application handle: managed state keyed by type, windows by label, events to pages, exit and restart.
// Copyable and usable from every thread.
#include <cxxabi.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <typeinfo>
#include <vector>

#include "platform/fatal/fatal.hpp"
#include "platform/json/json.hpp"
#include "platform/window/window.hpp"

namespace platform::app {

struct AppCore;

// The full path of a type as written in C++ (e.g. "velk_ithra_lib::overlay::OverlayState").
template <class T>
std::string type_path() {
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> name(
      abi::__cxa_demangle(typeid(T).name(), nullptr, nullptr, &status), std::free);
  return status == 0 && name ? std::string(name.get()) : std::string(typeid(T).name());
}

// What the process recorded at start, for a restart.
struct LaunchRecord {
  std::vector<std::string> args;  // the program name first
  std::optional<std::string> appimage;
  std::optional<std::string> appdir;  // $APPDIR of an AppImage launch; read by no one (a restart needs none)
  std::filesystem::path executable;
};

// Read once, on first use: call it first thing in the process, so that a program file moved or replaced
// later (by an update) does not change what a restart starts.
const LaunchRecord& launch_record();

class AppHandle {
 public:
  explicit AppHandle(std::shared_ptr<AppCore> core) : core_(std::move(core)) {}

  // The managed value of type T; stops the program when none was put under management.
  template <class T>
  T& state() const {
    if (T* value = try_state<T>()) return *value;
    fatal("state() called before manage() for " + type_path<T>());
  }
  template <class T>
  T* try_state() const {
    return static_cast<T*>(find_state(typeid(T)));
  }
  // Puts value under management unless a value of that type is already there; says whether it took it.
  template <class T>
  bool manage(std::shared_ptr<T> value) const {
    return insert_state(typeid(T), std::shared_ptr<void>(std::move(value)));
  }

  std::optional<window::Window> get_window(std::string_view label) const;
  std::vector<window::Window> windows() const;

  // Delivers an event to the listeners of every page.
  void emit(std::string_view event, const json::Value& payload) const;
  // The same with the payload already written as JSON text (its member order kept as written).
  void emit_json(std::string_view event, const std::string& payload_json) const;

  // Asks the event loop to exit; the process then ends with `code` after the exit hooks.
  void exit(int code) const;
  // Marks the application for a restart on exit, asks the loop to exit and never returns. Call it from a
  // worker thread: the exit hooks (which release the single-instance name) must run before the new process.
  [[noreturn]] void restart() const;

  const LaunchRecord& launch() const;

  // The application behind a handle, for the framework's own parts (app_core.hpp) and their tests.
  friend const std::shared_ptr<AppCore>& core_of(const AppHandle& app) { return app.core_; }

 private:
  void* find_state(std::type_index type) const;
  bool insert_state(std::type_index type, std::shared_ptr<void> value) const;
  std::shared_ptr<AppCore> core_;
};

}  // namespace platform::app
