#pragma once
#include <webkit2/webkit2.h>

#include <map>
#include <mutex>
#include <typeindex>

#include "platform/app/app.hpp"
#include "platform/window/window_record.hpp"

namespace platform::app {

struct AppCore : AppParts, std::enable_shared_from_this<AppCore> {
  Config config;
  LaunchRecord launch;

  std::mutex states_mutex;
  std::map<std::type_index, std::shared_ptr<void>> states;

  std::mutex windows_mutex;
  std::map<std::string, std::shared_ptr<window::WindowRecord>> windows;

  WebKitWebContext* web_context = nullptr;
  std::vector<std::string> page_scripts;
  int exit_code = 0;
  std::atomic<bool> restart_requested{false};
};

// The windows' side (window_host.cpp): a window made from its WindowSpec, and the web context that every
// window's web view shares, with the application's schemes registered on it.
// Whether `uri` is one of the application's own pages, the only ones a window may show and the bridge obey.
bool is_own_page(const char* uri);
void create_window(const std::shared_ptr<AppCore>& core, const window::WindowSpec& spec);
void setup_web_context(const std::shared_ptr<AppCore>& core);

}  // namespace platform::app
