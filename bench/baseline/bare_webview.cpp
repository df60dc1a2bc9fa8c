// The least a GTK 3 + WebKitGTK 4.1 program can do to show the overlay's page: one window of the same size
// and kind, one web view, the same embedded page answered from memory, and a bare message handler that
// answers each of the page's commands with null at once. Start-up is measured against it.
//   bare_webview MARKER_DIR   (creates MARKER_DIR/loaded when the page's "load_settings" message arrives:
//   the moment the program, given the same message, opens its settings file)
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <string>

#include "manifest/embedded_assets.hpp"

namespace {

platform::assets::AssetProvider* assets = nullptr;
std::string marker_dir;

const char* mime_of(const std::string& path) {
  auto ends = [&](const char* s) { return path.ends_with(s); };
  if (ends(".html")) return "text/html";
  if (ends(".js")) return "text/javascript";
  if (ends(".css")) return "text/css";
  if (ends(".svg")) return "image/svg+xml";
  if (ends(".png")) return "image/png";
  if (ends(".woff2")) return "font/woff2";
  return "application/octet-stream";
}

void answer(WebKitURISchemeRequest* request, gpointer) {
  std::string path = webkit_uri_scheme_request_get_path(request);
  auto body = assets->get(path);
  if (!body) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  auto* bytes = new std::vector<std::uint8_t>(std::move(*body));
  GInputStream* stream =
      g_memory_input_stream_new_from_data(bytes->data(), static_cast<gssize>(bytes->size()), [](gpointer) {});
  g_object_set_data_full(G_OBJECT(stream), "bytes", bytes,
                         [](gpointer p) { delete static_cast<std::vector<std::uint8_t>*>(p); });
  webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(bytes->size()), mime_of(path));
  g_object_unref(stream);
}

// The page's commands, answered with null; the settings load also leaves the marker.
gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer) {
  static bool marked = false;
  char* text = jsc_value_to_string(value);
  if (!marked && std::string(text).find("\"cmd\":\"load_settings\"") != std::string::npos) {
    marked = true;
    if (FILE* f = std::fopen((marker_dir + "/loaded").c_str(), "w")) std::fclose(f);
  }
  g_free(text);
  JSCValue* answer = jsc_value_new_string(jsc_value_get_context(value), "null");
  webkit_script_message_reply_return_value(reply, answer);
  g_object_unref(answer);
  return TRUE;
}

// The page's own calling convention, reduced to one message and its answer.
constexpr const char* kShim = R"JS(
window.__VELK__ = {
  invoke: (cmd, args = {}) =>
    window.webkit.messageHandlers.velk.postMessage(JSON.stringify({ cmd, args })).then((r) => JSON.parse(r)),
  listen: async () => () => {},
  emit: async () => {},
};
)JS";

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  marker_dir = argv[1];
  gtk_init(&argc, &argv);
  platform::assets::AssetProvider provider(velk_ithra_lib::manifest::embedded_assets());
  assets = &provider;

  WebKitWebContext* context = webkit_web_context_get_default();
  webkit_web_context_register_uri_scheme(context, "velk", answer, nullptr, nullptr);
  webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(context),
                                                        "velk");

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "Bare web view");
  gtk_window_set_default_size(GTK_WINDOW(window), 300, 220);
  gtk_window_set_decorated(GTK_WINDOW(window), FALSE);
  gtk_window_set_keep_above(GTK_WINDOW(window), TRUE);
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "velk", nullptr);
  g_signal_connect(content, "script-message-with-reply-received::velk", G_CALLBACK(on_message), nullptr);
  WebKitUserScript* script =
      webkit_user_script_new(kShim, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
  GtkWidget* view = GTK_WIDGET(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content, nullptr));
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_container_add(GTK_CONTAINER(window), view);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "velk://localhost/index.html");
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
