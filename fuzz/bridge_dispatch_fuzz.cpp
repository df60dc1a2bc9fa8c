// A page's command message, from its text to the answer: decoded as the bridge decodes it and dispatched to
// the bridge's own commands and the program's, with no window open. Every message is answered exactly once.
// Commands that start tasks or reach the overlay's own data are left to the tests; here they are unknown
// names.
#include <cstdint>
#include <cstdlib>
#include <set>

#include "platform/app/app_core.hpp"
#include "platform/app/bridge_internal.hpp"
#include "shell/command_table.hpp"
#include "shell/dispatcher.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::set<std::string> kCommands = [] {
    std::set<std::string> names;
    for (const auto& command : velk_ithra_lib::command_table())
      if (!command.asynchronous() && command.reaches == velk_ithra_lib::Reaches::desktop)
        names.emplace(command.name);
    return names;
  }();
  static const auto core = [] {
    auto c = std::make_shared<platform::app::AppCore>();
    c->config.identifier = "app.velkithra.overlay";
    c->commands = [](platform::bridge::Invocation& inv) {
      return kCommands.contains(inv.command) && velk_ithra_lib::dispatch_command(inv);
    };
    return c;
  }();

  int answers = 0;
  auto reply = platform::bridge::Reply::to([&](bool, std::string) { ++answers; });
  auto message = platform::bridge::decode(std::string_view(reinterpret_cast<const char*>(data), size));
  if (message)
    platform::bridge::dispatch(core, "main", true, std::move(*message), reply);
  else
    reply.reject(message.error());
  if (answers != 1) std::abort();
  return 0;
}
