#pragma once
// The command set and the typed event as assembled at start-up, and the typed-event registry through which
// the one event reaches the page.
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "features/updates/update_ready.hpp"
#include "platform/app/app.hpp"
#include "shell/command_specs.hpp"

namespace velk_ithra_lib {

// In managed state: the identities of the mounted event types, each with its name prefix (none here).
struct TypedEventRegistry {
  std::shared_mutex lock;
  std::map<std::string, std::string> prefixes;  // identity -> prefix
};

class BindingBuilder {
 public:
  BindingBuilder();
  // Keeps the dispatcher and describes the commands once.
  BindingBuilder& commands(platform::app::CommandHandler dispatcher);
  BindingBuilder& events(const std::vector<EventSpec>& events);
  // The framework's command handler: shares the dispatcher.
  platform::app::CommandHandler invoke_handler() const;
  // Records every event's type in the registry, creating the registry in managed state when absent.
  void mount(const platform::app::AppHandle& app) const;

 private:
  std::shared_ptr<platform::app::CommandHandler> dispatcher_;
  TypeCollection types_;
  // The commands' descriptions; read by no one at run time (tools/bindings reads the same ones at build
  // time).
  std::vector<CommandDescription> commands_;
  std::map<std::string, EventDescription> events_;  // by event name; mount() reads them
};

// Emits "update-ready" with the record; a registry that is missing or lacks the type is a fatal stop.
void emit_update_ready(const platform::app::AppHandle& app, const updates::UpdateReady& ready);

}  // namespace velk_ithra_lib
