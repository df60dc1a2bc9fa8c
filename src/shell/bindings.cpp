/*
 * Gathers the command and event descriptions at start-up and later sends the update event to the
 * page. commands() and events() enter their types into one collection; mount() copies the events'
 * identities into managed state, where emit_update_ready() looks them up. So events() comes before
 * mount(), and mount() before the first emit.
 */
#include "shell/bindings.hpp"

#include <mutex>

#include "platform/fatal/fatal.hpp"

namespace velk_ithra_lib {

BindingBuilder::BindingBuilder() = default;

BindingBuilder& BindingBuilder::commands(platform::app::CommandHandler dispatcher) {
  dispatcher_ = std::make_shared<platform::app::CommandHandler>(std::move(dispatcher));
  commands_ = command_specs(types_);
  return *this;
}

BindingBuilder& BindingBuilder::events(const std::vector<EventSpec>& events) {
  // A repeated event name keeps the first description, as emplace does not overwrite.
  for (const auto& e : events) events_.emplace(e.name, e.describe(types_));
  return *this;
}

platform::app::CommandHandler BindingBuilder::invoke_handler() const {
  // The lambda shares ownership, so the handler outlives the builder; commands() must have set the
  // dispatcher beforehand.
  return [dispatcher = dispatcher_](platform::bridge::Invocation& inv) { return (*dispatcher)(inv); };
}

void BindingBuilder::mount(const platform::app::AppHandle& app) const {
  auto* registry = app.try_state<TypedEventRegistry>();
  if (!registry) {
    app.manage(std::make_shared<TypedEventRegistry>());
    registry = &app.state<TypedEventRegistry>();
  }
  std::unique_lock lock(registry->lock);
  for (const auto& [name, description] : events_) registry->prefixes[description.identity] = "";
}

void emit_update_ready(const platform::app::AppHandle& app, const updates::UpdateReady& ready) {
  auto* registry = app.try_state<TypedEventRegistry>();
  if (!registry)
    platform::fatal("the typed-event registry is not in managed state: were the events mounted?");
  TypeCollection types;
  const std::string identity = describe_update_ready(types).identity;
  std::string prefix;
  {
    std::shared_lock lock(registry->lock);
    auto it = registry->prefixes.find(identity);
    if (it == registry->prefixes.end()) platform::fatal("event type " + identity + " is not registered");
    // Copied out so that the lock is released before emitting.
    prefix = it->second;
  }
  app.emit_json(prefix + kebab_case("UpdateReady"), updates::write_update_ready(ready));
}

}  // namespace velk_ithra_lib
