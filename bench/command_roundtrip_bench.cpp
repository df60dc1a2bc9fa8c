// A command's round trip from the page, measured in the page: `invoke('system_locale')` and
// `invoke('pending_update')` through the real bridge, against a raw script-message echo added to the same
// page (the message's text handed straight back by a handler on the main thread, parsed by the page as the
// bridge's answer is). Sequential calls in blocks, the three sides' order turning round by round so that
// drift on a busy machine hits all alike. Prints each side's median time per call and the ratios to the
// echo (goal: at most 1.5x: the bridge's thread hops and dispatch may cost half again a bare round trip).
// Needs a display: run it under scripts/with-desktop.
#include <webkit2/webkit2.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "support/median.hpp"
#include "tests/support/page_session.hpp"

namespace fs = std::filesystem;

namespace {

constexpr double kGoal = 1.5;
constexpr int kCalls = 200;  // per block
constexpr int kRounds = 60;

gboolean echo(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer) {
  char* text = jsc_value_to_string(value);
  JSCValue* answer = jsc_value_new_string(jsc_value_get_context(value), text);
  g_free(text);
  webkit_script_message_reply_return_value(reply, answer);
  g_object_unref(answer);
  return TRUE;
}

// Runs kCalls calls of one side one after the other; milliseconds per call.
std::string block_script(const std::string& call) {
  return "const call = " + call + ";\n" + "const t0 = performance.now();\n" + "for (let i = 0; i < " +
         std::to_string(kCalls) + "; ++i) await call();\n" + "return (performance.now() - t0) / " +
         std::to_string(kCalls) + ";";
}

using velk_bench::median;

}  // namespace

int main() {
  if (!std::getenv("DISPLAY")) {
    std::fprintf(stderr, "command_roundtrip_bench: no display; run it under scripts/with-desktop\n");
    return 1;
  }
  char home_template[] = "/tmp/velk-roundtrip-bench.XXXXXX";
  const fs::path home = mkdtemp(home_template);
  setenv("HOME", home.c_str(), 1);
  unsetenv("XDG_CONFIG_HOME");
  unsetenv("XDG_CACHE_HOME");

  struct Side {
    const char* name;
    std::string script;
    std::vector<double> ms;
  };
  std::array<Side, 3> sides{{
      {"raw echo",
       block_script("() => window.webkit.messageHandlers.benchEcho.postMessage("
                    "JSON.stringify({ cmd: 'system_locale', args: {} })).then((r) => JSON.parse(r))"),
       {}},
      {"system_locale", block_script("() => window.__VELK__.invoke('system_locale', {})"), {}},
      {"pending_update", block_script("() => window.__VELK__.invoke('pending_update', {})"), {}},
  }};
  std::string failure;
  testing_support::PageSession::run([&](testing_support::PageSession& page) {
    if (!page.wait_ready()) return void(failure = "the page did not start");
    // Handed to the main loop ahead of the script below, so it is in place when the script runs.
    page.app().get_window("main")->with_webview([](GtkWidget* widget) {
      auto* content = webkit_web_view_get_user_content_manager(WEBKIT_WEB_VIEW(widget));
      webkit_user_content_manager_register_script_message_handler_with_reply(content, "benchEcho", nullptr);
      g_signal_connect(content, "script-message-with-reply-received::benchEcho", G_CALLBACK(echo), nullptr);
    });
    auto present = page.eval("return !!window.webkit.messageHandlers.benchEcho;");
    if (!present || *present != true) return void(failure = "the echo handler did not reach the page");
    for (auto& side : sides) {  // warm every path
      if (auto r = page.eval(side.script); !r || !r->is_number())
        return void(failure = std::string(side.name) + " failed: " + (r ? r->dump() : r.error()));
    }
    for (int round = 0; round < kRounds; ++round) {
      for (int k = 0; k < 3; ++k) {
        // Every order of the three comes once in six rounds.
        const int index = round % 2 ? 2 - (k + round / 2) % 3 : (k + round / 2) % 3;
        auto r = page.eval(sides[index].script);
        if (!r || !r->is_number())
          return void(failure = std::string(sides[index].name) + " failed: " + (r ? r->dump() : r.error()));
        sides[index].ms.push_back(r->get<double>());
      }
    }
  });
  std::error_code ec;
  fs::remove_all(home, ec);
  if (!failure.empty()) {
    std::fprintf(stderr, "command_roundtrip_bench: %s\n", failure.c_str());
    return 1;
  }

  const double echo_ms = median(sides[0].ms);
  std::printf("command round trip from the page, %d sequential calls a block, median of %d blocks each\n",
              kCalls, kRounds);
  bool met = true;
  for (const auto& side : sides) {
    const double ms = median(side.ms);
    std::printf("  %-15s %8.1f us/call", side.name, ms * 1000);
    if (&side == &sides[0]) {
      std::printf("   (baseline)\n");
      continue;
    }
    const double ratio = ms / echo_ms;
    met = met && ratio <= kGoal;
    std::printf("   %.2fx the echo (goal <= %.1fx) %s\n", ratio, kGoal, ratio <= kGoal ? "ok" : "OVER");
  }
  std::printf("command_roundtrip_bench goal: a no-op command <= %.1fx a raw echo: %s\n", kGoal,
              met ? "met" : "NOT met");
  return 0;
}
