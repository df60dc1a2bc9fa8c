// Start-up of the real program next to a bare GTK + WebKit window that loads the same page from memory and
// answers its commands with null (bench/baseline/bare_webview.cpp), run alternately in the same session
// (A B B A ...). For each: the time from exec until the native side acts on the page's "load_settings"
// message (the program opens its settings file; the baseline creates its marker), the page's first round
// of calls; then, after the same pause, the memory of the whole process tree (the program and its WebKit
// processes) read from /proc/PID/smaps_rollup: RSS, and USS (private clean + private dirty), the memory
// that would go with the process. Prints the medians and the ratios (goals: start-up at most 1.15x the
// baseline, USS at most baseline + 10 MB). Needs a display: run it under scripts/with-desktop.
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <unistd.h>
#include "support/median.hpp"
#include "support/report.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kRuns = 6;  // of each; even, so that each order comes as often
constexpr double kTimeGoal = 1.15;
constexpr double kMemoryGoalMb = 10;

struct Sample {
  double ms = 0;
  double uss_mb = 0, rss_mb = 0;
  int processes = 0;
};

// The pid and every process descended from it.
std::vector<pid_t> tree(pid_t root) {
  std::vector<std::pair<pid_t, pid_t>> parent_of;
  for (auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    // pid (comm) state ppid ...; comm may hold spaces and parentheses.
    auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    char state;
    pid_t ppid;
    rest >> state >> ppid;
    parent_of.emplace_back(std::stoi(name), ppid);
  }
  std::set<pid_t> found{root};
  for (bool grew = true; grew;) {
    grew = false;
    for (auto [pid, ppid] : parent_of)
      if (found.contains(ppid) && found.insert(pid).second) grew = true;
  }
  return {found.begin(), found.end()};
}

double kb_field(const fs::path& file, const std::string& key) {
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);)
    if (line.rfind(key, 0) == 0) return std::stod(line.substr(key.size()));
  return 0;
}

void measure_memory(pid_t root, Sample& s) {
  for (pid_t p : tree(root)) {
    const fs::path rollup = "/proc/" + std::to_string(p) + "/smaps_rollup";
    s.rss_mb += kb_field(rollup, "Rss:") / 1024;
    s.uss_mb += (kb_field(rollup, "Private_Clean:") + kb_field(rollup, "Private_Dirty:")) / 1024;
    ++s.processes;
  }
}

// Starts argv in a process group of its own with HOME set, waits until a file named `marker` in `watch_dir`
// is opened or created, then lets it settle and measures its tree; the whole group is killed afterwards.
std::optional<Sample> one_run(const std::vector<std::string>& argv, const fs::path& home,
                              const fs::path& watch_dir, const std::string& marker) {
  fs::create_directories(watch_dir);
  int watch = inotify_init1(IN_CLOEXEC);
  inotify_add_watch(watch, watch_dir.c_str(), IN_OPEN | IN_CREATE);
  const auto start = Clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    setpgid(0, 0);
    setenv("HOME", home.c_str(), 1);
    unsetenv("XDG_CONFIG_HOME");
    unsetenv("XDG_CACHE_HOME");
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  setpgid(pid, pid);
  std::optional<Sample> sample;
  for (bool seen = false; !seen;) {
    pollfd p{watch, POLLIN, 0};
    if (poll(&p, 1, 30'000) <= 0) break;
    alignas(inotify_event) char buffer[4096];
    ssize_t n = read(watch, buffer, sizeof buffer);
    for (char* q = buffer; n > 0 && q < buffer + n;) {
      auto* ev = reinterpret_cast<inotify_event*>(q);
      if (ev->len && marker == ev->name) seen = true;
      q += sizeof(inotify_event) + ev->len;
    }
    if (seen) {
      sample = Sample{std::chrono::duration<double, std::milli>(Clock::now() - start).count()};
      std::this_thread::sleep_for(std::chrono::milliseconds(1500));
      measure_memory(pid, *sample);
    }
  }
  close(watch);
  auto members = tree(pid);
  kill(-pid, SIGKILL);
  for (pid_t p : members) kill(p, SIGKILL);
  waitpid(pid, nullptr, 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // let the web processes go
  return sample;
}

using velk_bench::median;

}  // namespace

int main() {
  if (!std::getenv("DISPLAY")) {
    std::fprintf(stderr, "startup_bench: no display; run it under scripts/with-desktop\n");
    return 1;
  }
  char root_template[] = "/tmp/velk-startup-bench.XXXXXX";
  const fs::path root = mkdtemp(root_template);
  std::vector<double> ours_ms, base_ms, ours_uss, base_uss, ours_rss, base_rss;
  int ours_procs = 0, base_procs = 0;
  for (int run = 0; run < 2 * kRuns; ++run) {
    velk_bench::progress("start-up %d of %d", run + 1, 2 * kRuns);
    const fs::path home = root / ("home" + std::to_string(run));
    // The program is given a stored settings document, so that its page's load opens the file.
    const fs::path config = home / ".config/app.velkithra.overlay";
    fs::create_directories(config);
    std::ofstream(config / "settings.json") << "{}\n";
    const bool program = (run % 4 == 1 || run % 4 == 2);
    auto sample = program
                      ? one_run({VELK_PROGRAM}, home, config, "settings.json")
                      : one_run({VELK_BASELINE, (home / "marker").string()}, home, home / "marker", "loaded");
    if (!sample) {
      std::fprintf(stderr, "startup_bench: run %d: the %s never loaded its settings\n", run,
                   program ? "program" : "baseline");
      fs::remove_all(root);
      return 1;
    }
    (program ? ours_ms : base_ms).push_back(sample->ms);
    (program ? ours_uss : base_uss).push_back(sample->uss_mb);
    (program ? ours_rss : base_rss).push_back(sample->rss_mb);
    (program ? ours_procs : base_procs) = sample->processes;
  }
  fs::remove_all(root);

  const double t_ratio = median(ours_ms) / median(base_ms);
  const double uss_extra = median(ours_uss) - median(base_uss);
  std::printf(
      "start-up, exec to the page's settings load reaching the native side, median of %d runs each,"
      " alternating\n",
      kRuns);
  std::printf("  program   %7.0f ms   USS %6.1f MB   RSS %6.1f MB   (%d processes)\n", median(ours_ms),
              median(ours_uss), median(ours_rss), ours_procs);
  std::printf("  baseline  %7.0f ms   USS %6.1f MB   RSS %6.1f MB   (%d processes)\n", median(base_ms),
              median(base_uss), median(base_rss), base_procs);
  std::printf("  start-up ratio program/baseline %.2fx (goal <= %.2fx) %s\n", t_ratio, kTimeGoal,
              t_ratio <= kTimeGoal ? "ok" : "OVER");
  std::printf("  memory (USS) program - baseline %+.1f MB (goal <= +%.0f MB) %s; RSS %+.1f MB (tracked)\n",
              uss_extra, kMemoryGoalMb, uss_extra <= kMemoryGoalMb ? "ok" : "OVER",
              median(ours_rss) - median(base_rss));
  return 0;
}
