#pragma once
// How the benchmarks speak: every ratio ends with its verdict against its goal, and a run that takes minutes
// says on the standard error stream what it is doing as it goes.
#include <chrono>
#include <cstdarg>
#include <cstdio>

namespace velk_bench {

// "ok", or "OVER": each line that prints it shows the goal beside the ratio.
inline const char* verdict(double ratio, double goal) {
  return ratio <= goal ? "ok" : "OVER";
}

// One line of progress on stderr, stamped with the seconds since the first.
[[gnu::format(printf, 1, 2)]] inline void progress(const char* format, ...) {
  static const auto start = std::chrono::steady_clock::now();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::fprintf(stderr, "[%6.1f s] ", seconds);
  va_list args;
  va_start(args, format);
  std::vfprintf(stderr, format, args);
  va_end(args);
  std::fputc('\n', stderr);
}

}  // namespace velk_bench
