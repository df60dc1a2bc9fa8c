// Page messages from their text to their command: decoded off the main thread, run on it.
#include <limits>

#include "platform/app/bridge_internal.hpp"
#include "platform/main_thread/main_thread.hpp"
#include "platform/runtime/memory_return.hpp"
#include "platform/runtime/runtime.hpp"

namespace platform::bridge {
namespace {

// Messages are decoded off the main thread, so that a large document (a catalogue of megabytes) does not hold
// the window up while it is parsed, and handed back to the main thread to run. Commands that keep an order
// (the synchronous ones, which the page may chain: a save, then a load) are decoded one at a time in arrival
// order; those that answer from a task and so promise no order with later commands are decoded on a line of
// their own, so that a small command is not kept waiting behind a large document.
runtime::SerialQueue& ordered_decoder() {
  static runtime::SerialQueue* queue = new runtime::SerialQueue("bridge-decoder");
  return *queue;
}
runtime::SerialQueue& task_decoder() {
  static runtime::SerialQueue* queue = new runtime::SerialQueue("bridge-tasks");
  return *queue;
}

// The command name as a JSON string, a line feed, then the arguments as a JSON object. Every part is read by
// the strict reader: an argument nested deeper than a document may be is left out and named, so that the
// command can refuse it as an invalid argument.
std::expected<std::string, std::string> decode_command(std::string_view text) {
  const auto line = text.find('\n');
  if (line == std::string_view::npos) return std::unexpected(std::string("malformed command message"));
  auto name = json::parse(text.substr(0, line));
  if (!name || !name->is_string()) return std::unexpected(std::string("malformed command message"));
  return std::move(name->get_ref<std::string&>());
}

}  // namespace

std::expected<Message, std::string> decode(std::string_view text) {
  auto command = decode_command(text);
  if (!command) return std::unexpected(std::move(command.error()));
  const std::string_view args_text = text.substr(text.find('\n') + 1);
  // Only a large message can hold a large argument; the others' arguments are built as they are read.
  auto args = json::parse_members(
      args_text, {},
      args_text.size() < kLargeMessage ? std::numeric_limits<std::size_t>::max() : kLargeMessage);
  if (!args) {
    // Arguments that are not an object are read as none, as long as they are a valid text.
    if (!json::parse(args_text)) return std::unexpected(std::string("malformed command message"));
    args = json::Members{};
  }
  return Message{std::move(*command), std::move(*args)};
}

void dispatch(const std::shared_ptr<app::AppCore>& core, const std::string& label, bool own_page,
              Message message, Reply answer) {
  Invocation inv{
      std::move(message.command),       std::move(message.args.object), label, app::AppHandle(core), answer,
      std::move(message.args.too_deep), std::move(message.args.texts)};

  // Not from the top page: no command of any kind runs, and it is refused as the access table refuses.
  if (!own_page) return answer.reject(not_allowed_text(inv.command));
  if (inv.command.starts_with("plugin:")) {
    if (!core->config.access || !core->config.access(inv.window_label, inv.command))
      return answer.reject(not_allowed_text(inv.command));
    return run_builtin(core, inv);
  }
  if (!core->commands || !core->commands(inv)) {
    if (!answer.answered()) answer.reject(not_found_text(inv.command));
  }
}

namespace {

bool keeps_no_order(const std::shared_ptr<app::AppCore>& core, std::string_view command) {
  return std::ranges::find(core->unordered_commands, command) != core->unordered_commands.end();
}

}  // namespace

void post_message(const std::shared_ptr<app::AppCore>& core, const std::string& label, bool own_page,
                  MessageText text, Reply answer) {
  const std::string_view whole = text.view();
  auto command = decode_command(whole);
  if (!command) return answer.reject(command.error());
  const bool unordered = keeps_no_order(core, *command);
  auto& line = unordered ? task_decoder() : ordered_decoder();
  // A command read on its own line can be overtaken by a close sent after it; what it may start (a save the
  // page was promised) holds the process's end from the moment it arrives, not only once it has been read.
  auto hold = unordered ? std::make_shared<runtime::ExitHold>() : nullptr;
  auto large = whole.size() > kLargeMessage ? std::make_shared<runtime::LargeWork>() : nullptr;
  line.post([core, label, own_page, text = std::move(text), answer, hold, large]() mutable {
    auto message = decode(text.view());
    text = MessageText();
    if (!message) return answer.reject(message.error());
    auto decoded = std::make_shared<Message>(std::move(*message));
    if (!main_thread::on_main([core, label, own_page, decoded, answer, hold] {
          dispatch(core, label, own_page, std::move(*decoded), answer);
        }))
      answer.reject("the event loop is no longer running");
    decoded.reset();
    large.reset();
  });
}

}  // namespace platform::bridge
