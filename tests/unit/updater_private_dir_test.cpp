/*
 * Checks which directories the updater would use for its private files, and in which order, for
 * different environments and target paths. Each table row sets three environment variables, asks
 * for the candidates and compares the whole list. It then asks the store for its cache directory
 * under the same environment, so the two pieces of code cannot drift apart unnoticed.
 */
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include "platform/updater/private_dir.hpp"
#include "store/app_dirs.hpp"
#include "tests/support/updater_test_support.hpp"

namespace fs = std::filesystem;
namespace up = platform::updater;
using namespace updater_test;

namespace {

// The home directory the password database records for this user, as the store falls back to it.
fs::path password_home() {
  // getpwuid returns null when the user has no entry, and otherwise points to storage that later
  // calls may overwrite, so the directory is copied into a path at once.
  const passwd* entry = ::getpwuid(::getuid());
  return entry && entry->pw_dir ? fs::path(entry->pw_dir) : fs::path();
}

TEST(UpdaterPrivateDir, CandidatesAreTheTemporaryDirectoryTheCacheAndTheTargetsDirectory) {
  const fs::path pw_home = password_home();
  // Two rows expect a path below this home, and without one there is nothing to compare them with.
  if (pw_home.empty()) GTEST_SKIP() << "this user has no home directory in the password database";
  using Env = std::optional<std::string>;
  // An unset variable is std::nullopt and an empty one is "", because the rows test the two
  // separately.
  struct Case {
    const char* name;
    Env tmpdir, xdg_cache, home;
    fs::path target;
    std::vector<fs::path> expected;
  };
  const Case cases[] = {
      {"all set", "/t", "/xdg", "/h", "/opt/velk/VelkIthra", {"/t", "/xdg", "/opt/velk"}},
      {"no TMPDIR", std::nullopt, "/xdg", "/h", "/opt/velk/VelkIthra", {"/tmp", "/xdg", "/opt/velk"}},
      {"empty TMPDIR", "", "/xdg", "/h", "/opt/velk/VelkIthra", {"/tmp", "/xdg", "/opt/velk"}},
      {"relative cache ignored", "/t", "cache", "/h", "/a/b", {"/t", "/h/.cache", "/a"}},
      {"empty cache ignored", "/t", "", "/h", "/a/b", {"/t", "/h/.cache", "/a"}},
      {"relative HOME used as it stands", "/t", std::nullopt, "home", "/a/b", {"/t", "home/.cache", "/a"}},
      {"no HOME: the password database's home",
       "/t",
       std::nullopt,
       std::nullopt,
       "/a/b",
       {"/t", pw_home / ".cache", "/a"}},
      {"empty HOME: the password database's home",
       "/t",
       std::nullopt,
       "",
       "/a/b",
       {"/t", pw_home / ".cache", "/a"}},
      {"no HOME but an absolute cache", "/t", "/xdg", std::nullopt, "/a/b", {"/t", "/xdg", "/a"}},
      {"relative target in the current directory", "/t", "/xdg", "/h", "VelkIthra", {"/t", "/xdg", "."}},
      {"no target: no third place", "/t", "/xdg", "/h", "", {"/t", "/xdg"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The variables must be in place before either function is called, and must stay so until the
    // store has been asked as well.
    ScopedEnv tmpdir("TMPDIR", c.tmpdir);
    ScopedEnv cache("XDG_CACHE_HOME", c.xdg_cache);
    ScopedEnv home("HOME", c.home);
    EXPECT_EQ(up::private_dir_candidates(c.target), c.expected);
    // The same base cache directory as the store's, whatever the environment.
    auto store_cache = velk_ithra_lib::store::app_cache_dir();
    ASSERT_TRUE(store_cache) << store_cache.error();
    const auto candidates = up::private_dir_candidates(c.target);
    // Guards the index below: the cache is the second candidate, after the temporary directory.
    ASSERT_GE(candidates.size(), 2u);
    // The store's directory lies one level below the base, so with XDG_CACHE_HOME=/xdg its parent
    // must be /xdg.
    EXPECT_EQ(candidates[1], store_cache->parent_path());
  }
}

}  // namespace
