// What a request to the "ipc" scheme without the window's bridge key costs the program: a 200 MB POST from
// the page, refused. WebKit carries a request's body into the program before any handler runs, so the least
// it can cost is what a bare GTK + WebKit window pays whose "ipc" handler refuses at once without touching
// the request. Each side runs in a process of its own, alternately, three times; prints the medians and
//  - the time from the page's fetch to its refusal, the program's against the bare handler's (goal: at most
//    1.5x);
//  - the peak rise of the program's resident size during it, against the bare handler's (goal: at most 1.5x).
// Run it under scripts/with-desktop.
#include <gtk/gtk.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "support/median.hpp"
#include "support/report.hpp"
#include "support/resident.hpp"
#include "tests/support/page_session.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

using velk_bench::PeakResident;
using velk_bench::resident_mb;

// The page's request: the shim's body type, no key. Answers the milliseconds until it was refused, or -1
// when it was answered.
constexpr const char* kRequest = R"JS(
  const body = 'x'.repeat(200e6);
  const t0 = performance.now();
  const answered = await fetch('ipc://localhost/', { method: 'POST', body,
                                                     headers: { 'Content-Type': 'text/plain;charset=UTF-8' } })
    .then((r) => r.ok, () => false);
  return answered ? -1 : performance.now() - t0;)JS";

// One measurement, printed as "<ms> <MB>" for the parent.
void report(double ms, double rise_mb) {
  std::printf("%.1f %.1f\n", ms, rise_mb);
  std::fflush(stdout);
}

// ---- the bare window ----

constexpr const char* kBarePage =
    "<!doctype html><meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'self' ipc:; "
    "connect-src 'self' ipc:\"><title>bare</title>";

void serve_page(WebKitURISchemeRequest* request, gpointer) {
  GInputStream* stream = g_memory_input_stream_new_from_data(kBarePage, -1, nullptr);
  webkit_uri_scheme_request_finish(request, stream, -1, "text/html");
  g_object_unref(stream);
}

void refuse(WebKitURISchemeRequest* request, gpointer) {
  GInputStream* stream = g_memory_input_stream_new_from_data("refused", -1, nullptr);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, -1);
  webkit_uri_scheme_response_set_status(response, 403, nullptr);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

struct Bare {
  WebKitWebView* view = nullptr;
  double idle_mb = 0;
  PeakResident* peak = nullptr;
};

void on_bare_result(GObject* source, GAsyncResult* result, gpointer data) {
  auto* bare = static_cast<Bare*>(data);
  JSCValue* value =
      webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
  const double ms = value && jsc_value_is_number(value) ? jsc_value_to_double(value) : -1;
  if (value) g_object_unref(value);
  report(ms, bare->peak->finish() - bare->idle_mb);
  gtk_main_quit();
}

void on_bare_loaded(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  if (event != WEBKIT_LOAD_FINISHED) return;
  auto* bare = static_cast<Bare*>(data);
  bare->idle_mb = resident_mb();
  bare->peak = new PeakResident();
  webkit_web_view_call_async_javascript_function(view, kRequest, -1, nullptr, nullptr, nullptr, nullptr,
                                                 on_bare_result, bare);
}

int run_bare() {
  gtk_init(nullptr, nullptr);
  WebKitWebContext* context = webkit_web_context_get_default();
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_web_context_register_uri_scheme(context, "velk", serve_page, nullptr, nullptr);
  webkit_web_context_register_uri_scheme(context, "ipc", refuse, nullptr, nullptr);
  for (const char* scheme : {"velk", "ipc"}) {
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme);
  }
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 400, 600);
  Bare bare;
  bare.view = WEBKIT_WEB_VIEW(webkit_web_view_new());
  g_signal_connect(bare.view, "load-changed", G_CALLBACK(on_bare_loaded), &bare);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(bare.view));
  gtk_widget_show_all(window);
  webkit_web_view_load_uri(bare.view, "velk://localhost/index.html");
  gtk_main();
  return 0;
}

// ---- the program ----

int run_program() {
  const fs::path home = fs::path(VELK_BINARY_DIR) / "bench-ipc-refusal-home";
  fs::remove_all(home);
  fs::create_directories(home);
  setenv("HOME", home.c_str(), 1);
  unsetenv("XDG_CONFIG_HOME");
  unsetenv("XDG_CACHE_HOME");
  testing_support::PageSession::run([&](testing_support::PageSession& page) {
    if (!page.wait_ready()) return void(std::fprintf(stderr, "the page did not start\n"));
    const double idle_mb = resident_mb();
    PeakResident peak;
    auto ms = page.eval(kRequest, std::chrono::seconds(300));
    const double rise = peak.finish() - idle_mb;
    report(ms && ms->is_number() ? ms->get<double>() : -1, rise);
  });
  return 0;
}

// ---- the comparison ----

// Runs this program with `mode` and reads its "<ms> <MB>" line.
std::pair<double, double> measure(const char* self, const char* mode) {
  int out[2];
  if (pipe(out) != 0) return {-1, -1};
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], 1);
    close(out[0]);
    close(out[1]);
    execl(self, self, mode, nullptr);
    _exit(127);
  }
  close(out[1]);
  std::string text;
  char buffer[256];
  for (ssize_t n; (n = read(out[0], buffer, sizeof buffer)) > 0;)
    text.append(buffer, static_cast<std::size_t>(n));
  close(out[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  double ms = -1, mb = -1;
  if (std::sscanf(text.c_str(), "%lf %lf", &ms, &mb) != 2) return {-1, -1};
  return {ms, mb};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "--bare") return run_bare();
  if (argc > 1 && std::string(argv[1]) == "--program") return run_program();

  std::vector<double> bare_ms, bare_mb, program_ms, program_mb;
  for (int round = 0; round < 3; ++round) {
    velk_bench::progress("round %d of 3: a 200 MB request refused, bare window then program", round + 1);
    auto [b_ms, b_mb] = measure(argv[0], "--bare");
    auto [p_ms, p_mb] = measure(argv[0], "--program");
    if (b_ms < 0 || p_ms < 0) {
      std::fprintf(stderr, "a run failed (bare %.1f ms, program %.1f ms): was a request answered?\n", b_ms,
                   p_ms);
      return 1;
    }
    bare_ms.push_back(b_ms), bare_mb.push_back(b_mb), program_ms.push_back(p_ms), program_mb.push_back(p_mb);
  }
  using velk_bench::median;
  const double t = median(program_ms) / median(bare_ms);
  const double m = median(program_mb) / median(bare_mb);
  std::printf("%-58s %8.1f ms / %8.1f ms = %5.2fx  (goal <= 1.5x) %s\n",
              "keyless 200 MB POST refused: program / bare refusing handler", median(program_ms),
              median(bare_ms), t, velk_bench::verdict(t, 1.5));
  std::printf("%-58s %8.1f MB / %8.1f MB = %5.2fx  (goal <= 1.5x) %s\n",
              "  peak resident rise meanwhile: program / bare handler", median(program_mb), median(bare_mb),
              m, velk_bench::verdict(m, 1.5));
  return 0;
}
