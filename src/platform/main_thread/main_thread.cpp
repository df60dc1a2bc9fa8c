#include "platform/main_thread/main_thread.hpp"

#include <glib.h>

#include <atomic>
#include <thread>

namespace platform::main_thread {
namespace {

// Set again by every start of an application in the process, while threads left from an earlier one may ask.
std::atomic<bool> g_marked{false};
std::atomic<std::thread::id> g_main_id;
std::atomic<bool> g_accepting{true};

struct Pending {
  std::function<void()> fn;
};

gboolean run_pending(gpointer data) {
  std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
  pending->fn();
  return G_SOURCE_REMOVE;
}

}  // namespace

void mark_current() {
  g_main_id.store(std::this_thread::get_id(), std::memory_order_release);
  g_marked.store(true, std::memory_order_release);
}

bool is_current() {
  return g_marked.load(std::memory_order_acquire) &&
         std::this_thread::get_id() == g_main_id.load(std::memory_order_acquire);
}

bool accepting() {
  return g_accepting;
}
void stop_accepting() {
  g_accepting = false;
}

bool on_main(std::function<void()> fn) {
  if (is_current()) {
    fn();
    return true;
  }
  if (!g_accepting || !g_marked) return false;
  g_idle_add_full(G_PRIORITY_DEFAULT, run_pending, new Pending{std::move(fn)}, nullptr);
  return true;
}

}  // namespace platform::main_thread
