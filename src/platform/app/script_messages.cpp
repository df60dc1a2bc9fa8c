// The page's script messages ("velk"), and the scripts that hand events to it.
#include "platform/app/bridge_internal.hpp"

namespace platform::bridge {

void handle_message(const std::shared_ptr<app::AppCore>& core,
                    const std::shared_ptr<window::WindowRecord>& window, JSCValue* value,
                    WebKitScriptMessageReply* reply) {
  auto state = std::make_shared<ReplyState>();
  state->reply.reset(webkit_script_message_reply_ref(reply));
  state->context.reset(JSC_CONTEXT(g_object_ref(jsc_value_get_context(value))));
  Reply answer(state);

  if (!shows_own_page(*window))
    return answer.reject("commands are only accepted from the application's own pages");

  MessageText text;
  if (jsc_value_is_string(value)) text = MessageText(jsc_value_to_string(value));
  std::string_view rest = text.view();
  const bool own_page = from_top_page(*window, rest);
  text.drop_front(text.view().size() - rest.size());
  post_message(core, window->label, own_page, std::move(text), answer);
}

std::string dispatch_script(std::string_view event, const std::string& payload_json,
                            std::optional<std::string_view> target) {
  // Every argument is a JSON text, which is a valid script expression.
  json::Value to = target ? json::Value(std::string(*target)) : json::Value();
  return "window.__VELK__&&window.__VELK__.__dispatch(" + to_text(json::Value(std::string(event))) + "," +
         payload_json + "," + to_text(to) + ");";
}

}  // namespace platform::bridge
