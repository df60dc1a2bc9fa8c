#pragma once
// The page's twelve commands in one table, keyed by name: each command's description and its handler. The
// dispatcher routes by it, start-up takes from it the commands that answer from a task and those that end
// their window, and command_specs
// (hence the page's bindings) reads the descriptions from it.
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/app/bridge.hpp"
#include "shell/command_specs.hpp"

namespace velk_ithra_lib {

// Runs inside the dispatcher's call, on the main thread: reads the arguments and answers, or hands the answer
// to the line that does the command's file work.
struct OnMainThread {
  void (*run)(platform::bridge::Invocation&);
};

// Answers from a detached runtime task that reads the arguments itself. `arrive` runs on the main thread as
// the command comes in and gives the task's body: what the body holds (the process's end, a large document's
// memory) is held from that moment, while the task is still queued.
struct AsTask {
  using Body = std::function<void(platform::bridge::Invocation&)>;
  Body (*arrive)();
};

// What a command works with besides its arguments: only the desktop (the window, the clipboard, the URL
// opener, the environment), or also what the overlay keeps (its documents, the update found at this launch),
// which needs the overlay's directories and managed state.
enum class Reaches { desktop, overlay_data };

// How a command stands to its window's end. One that ends the window is held by the page until the posted
// commands that must come first have been answered: a posted command travels another way and could be
// overtaken. Only those that bring something to keep (a document to store) must come first; a load under way
// has nothing to lose and does not hold the close up.
enum class AtWindowEnd { unrelated, ends_window, comes_first };

struct CommandSignature {
  std::vector<ArgumentDescription> arguments;  // only what the page passes
  TypeDescription result;
};

struct CommandEntry {
  std::string_view name;
  std::variant<OnMainThread, AsTask> handler;
  Reaches reaches;
  CommandSignature (*signature)(TypeCollection&);
  std::string_view doc;  // empty when the command has none
  AtWindowEnd at_window_end = AtWindowEnd::unrelated;

  constexpr bool asynchronous() const { return std::holds_alternative<AsTask>(handler); }
};

// Every command, in declaration order.
std::span<const CommandEntry> command_table();

// The command of exactly this name, compared byte for byte; null for any other name.
const CommandEntry* find_command(std::string_view name);

// The commands that answer from a task, in declaration order.
std::vector<std::string> asynchronous_commands();

// The commands that end their window, in declaration order.
std::vector<std::string> closing_commands();

// The commands that a window's end waits for once sent, in declaration order.
std::vector<std::string> commands_before_close();

}  // namespace velk_ithra_lib
