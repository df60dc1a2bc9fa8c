#pragma once
// Every GTK and WebKit call happens on the main thread. Other threads hand work to it here.
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <type_traits>

namespace platform::main_thread {

// Records the calling thread as the main thread; called once by the application before its loop runs.
void mark_current();
bool is_current();

// Whether the main loop still takes work (it stops when the application exits).
bool accepting();
void stop_accepting();

// Runs fn on the main thread: at once when already there, else queued. False when the loop no longer runs.
bool on_main(std::function<void()> fn);

// Runs fn on the main thread and waits for its result; nothing when the loop no longer runs.
template <class F>
auto on_main_wait(F&& fn) -> std::optional<std::invoke_result_t<F>> {
  using R = std::invoke_result_t<F>;
  if (is_current()) return std::optional<R>(fn());
  auto task = std::make_shared<std::packaged_task<R()>>(std::forward<F>(fn));
  auto result = task->get_future();
  if (!on_main([task] { (*task)(); })) return std::nullopt;
  return std::optional<R>(result.get());
}

}  // namespace platform::main_thread
