#include "platform/single_instance/single_instance.hpp"

#include <gio/gio.h>
#include <unistd.h>

#include <cstdio>
#include <future>

#include "platform/base/glib_handle.hpp"
#include "platform/runtime/runtime.hpp"

namespace platform::single_instance {
namespace {

constexpr const char* kInterface = "org.SingleInstance.DBus";
constexpr const char* kIntrospection =
    "<node><interface name='org.SingleInstance.DBus'>"
    "<method name='ExecuteCallback'><arg type='as' direction='in'/><arg type='s' direction='in'/></method>"
    "</interface></node>";

enum class Outcome { Owner, Running, NoBus };

using MainContextPtr = std::unique_ptr<GMainContext, base::GlibRelease<g_main_context_unref>>;
using MainLoopPtr = std::unique_ptr<GMainLoop, base::GlibRelease<g_main_loop_unref>>;
using NodeInfoPtr = std::unique_ptr<GDBusNodeInfo, base::GlibRelease<g_dbus_node_info_unref>>;

std::string valid_utf8(const std::string& text) {
  base::GFreePtr<gchar> fixed(g_utf8_make_valid(text.data(), static_cast<gssize>(text.size())));
  return std::string(fixed.get());
}

std::string current_dir() {
  std::vector<char> buffer(4096);
  while (!getcwd(buffer.data(), buffer.size())) {
    if (errno != ERANGE) return "";
    buffer.resize(buffer.size() * 2);
  }
  return valid_utf8(buffer.data());
}

// Argument texts must be valid UTF-8 on the bus; invalid bytes become replacement characters.
GVariant* handover_arguments() {
  GVariantBuilder list;
  g_variant_builder_init(&list, G_VARIANT_TYPE("as"));
  for (const auto& a : app::launch_record().args) g_variant_builder_add(&list, "s", valid_utf8(a).c_str());
  return g_variant_new("(ass)", &list, current_dir().c_str());
}

}  // namespace

struct Service::State {
  app::AppHandle app{nullptr};
  Callback callback;
  Names names;
  MainContextPtr context;
  MainLoopPtr loop;
  base::GObjectPtr<GDBusConnection> connection;
  guint registration = 0;

  // The served object's data is this state: no call may reach it once the state is gone.
  ~State() {
    if (registration != 0) g_dbus_connection_unregister_object(connection.get(), registration);
  }
};

std::optional<Names> names_for(const std::string& identifier) {
  Names names;
  names.bus_name = identifier + ".SingleInstance";
  names.object_path = "/" + names.bus_name;
  for (char& c : names.object_path)
    if (c == '.') c = '/';
  for (char& c : names.object_path)
    if (c == '-') c = '_';
  if (!g_dbus_is_name(names.bus_name.c_str()) || g_dbus_is_unique_name(names.bus_name.c_str()) ||
      !g_variant_is_object_path(names.object_path.c_str()))
    return std::nullopt;
  return names;
}

Service::Service(std::string identifier, Callback callback, std::chrono::milliseconds connect_timeout)
    : identifier_(std::move(identifier)), callback_(std::move(callback)), connect_timeout_(connect_timeout) {}
Service::~Service() = default;

app::Status Service::init(app::AppHandle app, const json::Value&) {
  auto names = names_for(identifier_);
  if (!names) fatal("the application identifier \"" + identifier_ + "\" does not give a valid D-Bus name");
  auto state = std::make_shared<State>();
  state->app = app;
  state->callback = callback_;
  state->names = *names;
  state_ = state;

  // The guard's own thread: method calls are dispatched to the context that registered the object. A bus
  // that accepts the connection but never answers (a stopped daemon) must not hold start-up: past the
  // deadline the guard is given up and the program runs without it, as with no bus at all.
  struct Start {
    std::promise<Outcome> outcome;
    base::GObjectPtr<GCancellable> cancel{g_cancellable_new()};
  };
  auto start = std::make_shared<Start>();
  auto result = start->outcome.get_future();
  runtime::start_thread(
      "single-instance",
      [state, start] {
        state->context.reset(g_main_context_new());
        g_main_context_push_thread_default(state->context.get());
        // Every failure below has one outcome, so GLib's error details are not asked for.
        // A connection of the guard's own: the shared one would keep every other user of the bus waiting
        // behind a connect that never ends.
        base::GFreePtr<gchar> address(
            g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, start->cancel.get(), nullptr));
        if (address) {
          state->connection.reset(g_dbus_connection_new_for_address_sync(
              address.get(),
              GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                   G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
              nullptr, start->cancel.get(), nullptr));
        }
        if (!state->connection) {
          start->outcome.set_value(Outcome::NoBus);
          return;
        }
        g_dbus_connection_set_exit_on_close(state->connection.get(), FALSE);
        static const GDBusInterfaceVTable vtable = {
            [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
               GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
              auto* s = static_cast<State*>(data);
              if (g_strcmp0(method, "ExecuteCallback") == 0 &&
                  g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ass)"))) {
                const gchar** list = nullptr;
                const gchar* cwd = nullptr;
                g_variant_get(parameters, "(^a&s&s)", &list, &cwd);
                base::GFreePtr<const gchar*> owned_list(list);  // the strings belong to `parameters`
                std::vector<std::string> args;
                for (const gchar** a = list; a && *a; ++a) args.emplace_back(*a);
                std::string dir = cwd ? cwd : "";
                g_dbus_method_invocation_return_value(invocation, nullptr);
                s->callback(s->app, std::move(args), std::move(dir));
                return;
              }
              g_dbus_method_invocation_return_dbus_error(
                  invocation, "org.freedesktop.DBus.Error.UnknownMethod", "unknown method");
            },
            nullptr,
            nullptr,
            {}};
        NodeInfoPtr info(g_dbus_node_info_new_for_xml(kIntrospection, nullptr));
        state->registration =
            g_dbus_connection_register_object(state->connection.get(), state->names.object_path.c_str(),
                                              info->interfaces[0], &vtable, state.get(), nullptr, nullptr);

        // DBUS_NAME_FLAG_DO_NOT_QUEUE (4): either we own it now or someone else does.
        base::GVariantPtr reply(g_dbus_connection_call_sync(
            state->connection.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
            "RequestName", g_variant_new("(su)", state->names.bus_name.c_str(), 4u), G_VARIANT_TYPE("(u)"),
            G_DBUS_CALL_FLAGS_NONE, -1, start->cancel.get(), nullptr));
        if (!reply) {
          start->outcome.set_value(Outcome::NoBus);
          return;
        }
        guint32 code = 0;
        g_variant_get(reply.get(), "(u)", &code);
        reply.reset();
        if (code != 1 && code != 4) {
          start->outcome.set_value(Outcome::Running);
          return;
        }
        if (g_cancellable_is_cancelled(start->cancel.get())) {
          // Given up meanwhile: this instance runs without the guard, so it must not keep the name either.
          g_dbus_connection_close_sync(state->connection.get(), nullptr, nullptr);
          return;
        }
        state->loop.reset(g_main_loop_new(state->context.get(), FALSE));
        start->outcome.set_value(Outcome::Owner);
        g_main_loop_run(state->loop.get());
      },
      "failed to start the single-instance thread");

  if (result.wait_for(connect_timeout_) != std::future_status::ready) {
    g_cancellable_cancel(start->cancel.get());
    // The guard's thread may still finish its connect; seeing the cancel it lets the name go again.
    return {};
  }
  switch (result.get()) {
    case Outcome::Owner:
    case Outcome::NoBus:
      return {};
    case Outcome::Running:
      break;
  }

  // Hand over and end. The call expects no reply, so a busy or hung owner cannot hold this launch up.
  if (auto bus = base::adopt(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr))) {
    auto message = base::adopt(g_dbus_message_new_method_call(
        names->bus_name.c_str(), names->object_path.c_str(), kInterface, "ExecuteCallback"));
    g_dbus_message_set_body(message.get(), handover_arguments());
    g_dbus_message_set_flags(message.get(), G_DBUS_MESSAGE_FLAGS_NO_REPLY_EXPECTED);
    g_dbus_connection_send_message(bus.get(), message.get(), G_DBUS_SEND_MESSAGE_FLAGS_NONE, nullptr,
                                   nullptr);
    g_dbus_connection_flush_sync(bus.get(), nullptr, nullptr);
  }
  std::fflush(nullptr);
  _exit(0);
}

void Service::on_exit(app::AppHandle) {
  auto state = state_;
  if (!state || !state->loop || !state->connection) return;
  // Release the name before the process ends, so a restarted instance finds it free.
  base::GVariantPtr reply(g_dbus_connection_call_sync(
      state->connection.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
      "ReleaseName", g_variant_new("(s)", state->names.bus_name.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE,
      2000, nullptr, nullptr));
  g_dbus_connection_flush_sync(state->connection.get(), nullptr, nullptr);
}

}  // namespace platform::single_instance
