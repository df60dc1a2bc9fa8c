/*
 * Exercises the JSON document store, and the settings and catalogue commands on top of it, with
 * real files: where the directories resolve, which files load, the exact bytes written and what is
 * left after a failed or killed save. A save writes a .json.tmp sibling and renames it over the
 * target, so the failure tests put obstacles at one of these paths or stop the write midway, then
 * check what still loads. The directory variables are state of the whole process, so tests that
 * change them hold a DirEnvironment. Resource limits, kills and a change of user are confined to
 * child processes.
 */
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "features/catalog/catalog_commands.hpp"
#include "features/settings/settings_commands.hpp"
#include "platform/json/reader.hpp"
#include "platform/json/writer.hpp"
#include "platform/runtime/runtime.hpp"
#include "store/app_dirs.hpp"
#include "store/store.hpp"

namespace fs = std::filesystem;
namespace settings = velk_ithra_lib::settings;
namespace store = velk_ithra_lib::store;
namespace catalog = velk_ithra_lib::catalog;
using platform::json::Value;
using store::Json;

namespace {

// Saving, restoring and the no-home check all walk this list, so a further directory variable
// changed by a test has to be added here or it leaks into later tests.
constexpr const char* kDirVariables[] = {"HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME"};

// Puts the three directory variables back as they were.
class DirEnvironment {
 public:
  DirEnvironment() {
    for (const char* name : kDirVariables) {
      const char* value = std::getenv(name);
      // Unset is saved as nothing and empty as "", so restoring does not turn one into the other.
      // The value is copied because getenv's pointer may not outlive a later setenv.
      saved_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
    }
  }
  ~DirEnvironment() {
    for (const auto& [name, value] : saved_) set(name.c_str(), value);
  }
  static void set(const char* name, const std::optional<std::string>& value) {
    if (value) {
      setenv(name, value->c_str(), 1);
    } else {
      unsetenv(name);
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Reads raw bytes. A file that cannot be opened gives an empty string, not an error, so compare
// against the expected content rather than against emptiness.
std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Creates missing parent directories and replaces any earlier content. It writes in place, unlike
// the store, and so can plant broken or partial documents.
void put(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// Text that does not parse is recorded as a test failure and replaced by a null document, so the
// caller can go on without touching an empty result.
Json doc(std::string_view text) {
  auto document = Json::parse(text);
  EXPECT_TRUE(document.has_value()) << document.error();
  return document.value_or(Json::from_compact("null"));
}

// Sorted, because directory order is unspecified. An absent directory throws here and thereby
// fails the test.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Runs fn in a forked child and gives its exit status (fn's result), or -signal when it was killed.
// The child only touches files: the runtime's threads do not exist there.
int in_child(const std::function<int()>& fn) {
  const pid_t pid = fork();
  if (pid == 0) {
    // A child that hangs is killed by SIGALRM after 30 seconds and shows up as -14, so waitpid
    // cannot block forever.
    alarm(30);
    // _exit skips the exit handlers and stream buffers inherited from the test process, which
    // would otherwise run or be flushed twice.
    _exit(fn());
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
}

// One environment and the two directories it must give. An absent optional means the variable is
// unset, which is distinct from an empty one.
struct DirCase {
  const char* name;
  std::optional<std::string> home, xdg_config, xdg_cache;
  std::string config, cache;
};
void PrintTo(const DirCase& c, std::ostream* out) {
  *out << c.name;
}

class AppDirs : public testing::TestWithParam<DirCase> {
  // Created before the test body and destroyed after it, so the variables are restored even when a
  // check ends the test early.
  DirEnvironment restore_;
};

TEST_P(AppDirs, FollowTheEnvironment) {
  const auto& c = GetParam();
  DirEnvironment::set("HOME", c.home);
  DirEnvironment::set("XDG_CONFIG_HOME", c.xdg_config);
  DirEnvironment::set("XDG_CACHE_HOME", c.xdg_cache);
  EXPECT_EQ(store::app_config_dir(), fs::path(c.config));
  EXPECT_EQ(store::app_cache_dir(), fs::path(c.cache));
}

// An XDG value counts only if it is absolute, and each variable is judged alone: with "/srv/conf"
// and "cache", the configuration goes below /srv/conf while the cache falls back to
// /home/ann/.cache. HOME gets no such check, so a relative one is used as it stands.
INSTANTIATE_TEST_SUITE_P(
    Cases, AppDirs,
    testing::Values(
        DirCase{"HomeOnly", "/home/ann", std::nullopt, std::nullopt,
                "/home/ann/.config/app.velkithra.overlay", "/home/ann/.cache/app.velkithra.overlay"},
        DirCase{"AbsoluteXdg", "/home/ann", "/srv/conf", "/var/cache/ann", "/srv/conf/app.velkithra.overlay",
                "/var/cache/ann/app.velkithra.overlay"},
        DirCase{"RelativeXdgIsIgnored", "/home/ann", "conf", "./cache",
                "/home/ann/.config/app.velkithra.overlay", "/home/ann/.cache/app.velkithra.overlay"},
        DirCase{"EmptyXdgIsIgnored", "/home/ann", "", "", "/home/ann/.config/app.velkithra.overlay",
                "/home/ann/.cache/app.velkithra.overlay"},
        DirCase{"EachXdgOnItsOwn", "/home/ann", "/srv/conf", "cache", "/srv/conf/app.velkithra.overlay",
                "/home/ann/.cache/app.velkithra.overlay"},
        DirCase{"RelativeHomeIsUsedUnchanged", "rel/home", std::nullopt, std::nullopt,
                "rel/home/.config/app.velkithra.overlay", "rel/home/.cache/app.velkithra.overlay"},
        DirCase{"HomeWithTrailingSlash", "/home/ann/", std::nullopt, std::nullopt,
                "/home/ann/.config/app.velkithra.overlay", "/home/ann/.cache/app.velkithra.overlay"},
        DirCase{"RootHome", "/", std::nullopt, std::nullopt, "/.config/app.velkithra.overlay",
                "/.cache/app.velkithra.overlay"}),
    [](const testing::TestParamInfo<DirCase>& info) { return info.param.name; });

TEST(AppDirsFallback, EmptyOrUnsetHomeFallsBackToThePasswordDatabase) {
  DirEnvironment restore;
  const passwd* entry = getpwuid(getuid());
  // Without a recorded home there is nothing to compare with, so the test is skipped rather than
  // failed.
  if (entry == nullptr || entry->pw_dir == nullptr || *entry->pw_dir == '\0')
    GTEST_SKIP() << "no home on record";
  const fs::path recorded = fs::path(entry->pw_dir) / ".config" / "app.velkithra.overlay";
  unsetenv("XDG_CONFIG_HOME");
  // Empty and unset must both lead to the recorded home.
  for (const std::optional<std::string>& home :
       {std::optional<std::string>(""), std::optional<std::string>()}) {
    DirEnvironment::set("HOME", home);
    EXPECT_EQ(store::app_config_dir(), recorded);
  }
}

TEST(AppDirsFallback, AreResolvedAnewOnEveryCallAndNeverCreated) {
  DirEnvironment restore;
  const fs::path root = fs::path(testing::TempDir()) / "velk-dirs-anew";
  unsetenv("XDG_CACHE_HOME");
  setenv("HOME", (root / "first").c_str(), 1);
  // HOME changes between these calls and the results must follow, so a path kept from the first
  // call would fail the later checks.
  EXPECT_EQ(store::app_cache_dir(), root / "first/.cache/app.velkithra.overlay");
  EXPECT_EQ(catalog::catalog_path(), root / "first/.cache/app.velkithra.overlay/catalog.json");
  setenv("HOME", (root / "second").c_str(), 1);
  EXPECT_EQ(catalog::catalog_path(), root / "second/.cache/app.velkithra.overlay/catalog.json");
  setenv("XDG_CACHE_HOME", (root / "xdg").c_str(), 1);
  EXPECT_EQ(catalog::catalog_path(), root / "xdg/app.velkithra.overlay/catalog.json");
  EXPECT_FALSE(fs::exists(root));
}

// Runs the calling test again in a process of its own, started anew with `marker` set in its environment: it
// then has none of the threads earlier tests left running, so it cannot inherit a lock one of them held when
// it was forked (the password database's look-ups take the loader's).
int in_fresh_process(const char* marker) {
  const auto* test = testing::UnitTest::GetInstance()->current_test_info();
  // Limits the new process to the running test, which then takes its child branch because the
  // marker is set.
  const std::string filter = std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name();
  std::vector<std::string> env{std::string(marker) + "=1"};
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  std::vector<char*> envp;
  // envp points into the strings of env, so env must be complete before this loop and stay
  // unchanged until execle. All of it is built before the fork, which leaves the child nothing to
  // allocate.
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    // A pending alarm survives exec, so the limit of 30 seconds also covers the newly started
    // program.
    alarm(30);
    // The null pointer ends the argument list, and the environment follows it. The cast is needed
    // because a bare nullptr or 0 has no reliable pointer type to a variadic function.
    execle("/proc/self/exe", "unit_tests", filter.c_str(), static_cast<char*>(nullptr), envp.data());
    // Reached only when exec fails; 127 stays apart from the check numbers 1 to 6 and the set-up
    // code 90.
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
}

// Gives up root for a user without a password entry, then returns 0 or the number of the first
// check that failed; 90 means the set-up itself did not work. The change of user cannot be undone,
// so this must run in a child.
int with_no_home_anywhere() {
  // The group goes first: once the user id is no longer root, setgid would be refused.
  if (setgid(54321) != 0 || setuid(54321) != 0 || getpwuid(54321) != nullptr) return 90;
  for (const char* name : kDirVariables) unsetenv(name);
  // An empty HOME and a relative XDG_CONFIG_HOME both count as absent, which leaves only the
  // password database, and that has no entry for this user.
  setenv("HOME", "", 1);
  setenv("XDG_CONFIG_HOME", "relative", 1);
  auto unknown = [](const auto& result) { return !result && result.error() == "unknown path"; };
  if (!unknown(settings::load_settings())) return 1;
  if (!unknown(settings::save_settings(doc("{}")))) return 2;
  if (!unknown(catalog::load_catalog())) return 3;
  if (!unknown(catalog::save_catalog(doc("[]")))) return 4;
  // An absolute XDG variable needs no home.
  setenv("XDG_CONFIG_HOME", "/nonexistent-velk", 1);
  if (store::settings_path() != fs::path("/nonexistent-velk/app.velkithra.overlay/settings.json")) return 5;
  // The absolute variable set above serves the configuration directory only; the cache directory
  // still has nothing to start from.
  if (!unknown(catalog::catalog_path())) return 6;
  return 0;
}

TEST(AppDirsFallback, WithNoHomeAnywhereEveryCommandFailsWithUnknownPath) {
  // Only a user with no password-database entry has no recorded home; becoming one needs root.
  if (geteuid() != 0) GTEST_SKIP() << "needs root to switch to a user with no password entry";
  // Entered in the restarted process, where the marker is set. _exit hands the check number to the
  // parent directly, bypassing the test runner's own exit status.
  if (std::getenv("VELK_NO_HOME_CHILD")) _exit(with_no_home_anywhere());
  EXPECT_EQ(in_fresh_process("VELK_NO_HOME_CHILD"), 0);
}

struct SiblingCase {
  std::string target, temp;
};
void PrintTo(const SiblingCase& c, std::ostream* out) {
  *out << c.target;
}

class TempSibling : public testing::TestWithParam<SiblingCase> {};

TEST_P(TempSibling, ReplacesTheExtension) {
  EXPECT_EQ(store::temp_sibling(GetParam().target), GetParam().temp);
}

// Only the last extension is replaced, so a.b.c becomes a.b.json.tmp, and a leading dot does not
// start an extension, so .hidden keeps its whole name. Dots in a directory name play no part.
INSTANTIATE_TEST_SUITE_P(Names, TempSibling,
                         testing::Values(SiblingCase{"/c/settings.json", "/c/settings.json.tmp"},
                                         SiblingCase{"/c/window.json", "/c/window.json.tmp"},
                                         SiblingCase{"/c/notes.txt", "/c/notes.json.tmp"},
                                         SiblingCase{"/c/a.b.c", "/c/a.b.json.tmp"},
                                         SiblingCase{"/c/plain", "/c/plain.json.tmp"},
                                         SiblingCase{"/c/.hidden", "/c/.hidden.json.tmp"},
                                         SiblingCase{"/c/.hidden.json", "/c/.hidden.json.tmp"},
                                         SiblingCase{"/c/trailing.", "/c/trailing.json.tmp"},
                                         SiblingCase{"/dir.d/file", "/dir.d/file.json.tmp"},
                                         SiblingCase{"bare.json", "bare.json.tmp"}));

// A private HOME for each test; the documents land in its .config and .cache.
class Store : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the X characters in place, so it needs a writable string, and root_ may
    // be taken from it only after the call.
    std::string pattern = (fs::path(testing::TempDir()) / "velk-store-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    // This directory is not created here: the first save has to make the whole chain, and a test
    // relies on it being absent.
    setenv("HOME", (root_ / "home").c_str(), 1);
    unsetenv("XDG_CONFIG_HOME");
    unsetenv("XDG_CACHE_HOME");
  }
  void TearDown() override { fs::remove_all(root_); }

  fs::path config_dir() const { return root_ / "home/.config/app.velkithra.overlay"; }
  fs::path cache_dir() const { return root_ / "home/.cache/app.velkithra.overlay"; }
  fs::path settings_file() const { return config_dir() / "settings.json"; }
  fs::path settings_temp() const { return config_dir() / "settings.json.tmp"; }

  // Two layers come back from a load: an error, recorded here as a test failure, and an optional
  // that is empty when there is no usable document. A failed load is also returned as empty.
  std::optional<Json> load() {
    auto loaded = settings::load_settings();
    EXPECT_TRUE(loaded.has_value()) << loaded.error();
    return loaded.value_or(std::nullopt);
  }

  // The catalogue commands run as runtime tasks do, on a worker.
  template <class F>
  static auto on_worker(F fn) {
    std::promise<std::invoke_result_t<F>> result;
    // The task borrows fn and result by reference, so the caller has to block on the future before
    // leaving this function.
    platform::runtime::spawn([&] { result.set_value(fn()); });
    return result.get_future().get();
  }

  fs::path root_;
  DirEnvironment restore_;
};

TEST_F(Store, LoadWithoutAFileAnswersNothingAndAStoredNullAnswersNull) {
  // Nothing on disk and a stored null are different answers: an empty optional here, a document
  // holding null below.
  EXPECT_EQ(load(), std::nullopt);
  put(settings_file(), "null");
  EXPECT_EQ(load(), doc("null"));
}

// The raw content of a file and whether it must load. False means the load succeeds with nothing,
// not that it reports an error.
struct FileCase {
  const char* name;
  std::string text;
  bool loads;
};
void PrintTo(const FileCase& c, std::ostream* out) {
  *out << c.name;
}

class StoreReads : public Store, public testing::WithParamInterface<FileCase> {};

// The same bytes go to the settings file and to the catalogue, so both commands have to accept and
// refuse the same files.
TEST_P(StoreReads, OnlyExactlyOneValidValue) {
  put(settings_file(), GetParam().text);
  auto loaded = load();
  EXPECT_EQ(loaded.has_value(), GetParam().loads);
  put(cache_dir() / "catalog.json", GetParam().text);
  auto catalogue = on_worker([] { return catalog::load_catalog(); });
  ASSERT_TRUE(catalogue.has_value()) << catalogue.error();
  EXPECT_EQ(catalogue->has_value(), GetParam().loads);
}

// Blanks after the value are allowed, while a byte order mark, a second value or invalid UTF-8 is
// not. The nesting limit lies between 127 and 128 levels. The explicit length 5 keeps the NUL and
// the two bytes after it, which a plain literal would lose.
INSTANTIATE_TEST_SUITE_P(
    Files, StoreReads,
    testing::Values(FileCase{"Object", R"({"theme":"dark"})", true},
                    FileCase{"ValueThenBlanksAndNewlines", "[1,2]  \n\n\t \r\n", true},
                    FileCase{"ByteOrderMark", "\xEF\xBB\xBF{}", false}, FileCase{"Empty", "", false},
                    FileCase{"TwoValues", "{}\n{}", false}, FileCase{"WordAfterTheValue", "{} done", false},
                    FileCase{"NulThenMoreBytes", std::string("{}\0{}", 5), false},
                    FileCase{"Latin1Text", "{\"name\":\"caf\xE9\"}", false},
                    FileCase{"TruncatedWrite", R"({"profiles":[{"name":"a"},{"na)", false},
                    FileCase{"Nested127", std::string(127, '[') + std::string(127, ']'), true},
                    FileCase{"Nested128", std::string(128, '[') + std::string(128, ']'), false}),
    [](const testing::TestParamInfo<FileCase>& info) { return info.param.name; });

TEST(StoreRead, AFileWhoseSizeIsNotKnownAheadIsReadToItsEnd) {
  // A pipe reports no size, so the reader must grow its buffer until the end.
  int ends[2];
  ASSERT_EQ(pipe(ends), 0);
  const std::string text = R"({"blob":")" + std::string(300'000, 'z') + R"("})";
  // A pipe holds far less than these 300,000 bytes, 64 KiB by default on Linux, so writing before
  // reading on one thread would block forever.
  std::thread writer([&] {
    for (std::string_view rest = text; !rest.empty();) {
      const ssize_t n = write(ends[1], rest.data(), rest.size());
      if (n <= 0) break;
      // write may take only part of the data, so the loop moves on by what was accepted.
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    // The reader sees the end of the data only once the write end is closed.
    close(ends[1]);
  });
  // The path form lets the ordinary file reader open the pipe by its descriptor number.
  auto read = store::read_json_file("/dev/fd/" + std::to_string(ends[0]));
  writer.join();
  close(ends[0]);
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->value()["blob"].get_ref<const std::string&>().size(), 300'000u);
}

TEST_F(Store, ADirectoryInPlaceOfTheFileLoadsAsNothing) {
  // Something that exists but cannot be read as a file is treated like a missing document, not
  // reported as an error.
  fs::create_directories(settings_file());
  EXPECT_EQ(load(), std::nullopt);
}

TEST_F(Store, FirstSaveCreatesTheDirectoriesAndLeavesOnlyTheDocument) {
  // Makes sure the save below really starts without any directory, otherwise the later checks
  // would prove nothing.
  ASSERT_FALSE(fs::exists(root_ / "home"));
  ASSERT_TRUE(settings::save_settings(doc(R"({"theme":"dark"})")).has_value());
  EXPECT_EQ(names_in(root_ / "home"), std::vector<std::string>{".config"});
  EXPECT_EQ(names_in(config_dir()), std::vector<std::string>{"settings.json"});
  // New directories and files get the usual modes as the process's mask reduces them.
  const mode_t mask = umask(0);
  // The mask can be read only by setting it, so the old value is put back at once, before anything
  // else is created.
  umask(mask);
  // With a mask of 022 the directory gets 0755 and the file 0644. A temporary file made with
  // private permissions and then renamed would fail the second check.
  EXPECT_EQ(static_cast<mode_t>(fs::status(config_dir()).permissions()), 0777 & ~mask);
  EXPECT_EQ(static_cast<mode_t>(fs::status(settings_file()).permissions()), 0666 & ~mask);
}

TEST_F(Store, SettingsAreStoredPrettyWithKeysInByteOrderAndExactNumbers) {
  ASSERT_TRUE(
      settings::save_settings(
          doc(R"({"b":[100,1.50,1e2],"a":{"x":1,"x":"last"},"B":{"empty":[],"none":{}},"é":"\u00e9\t"})"))
          .has_value());
  // Keys follow their bytes: B is 0x42, a 0x61, b 0x62, and é starts with 0xC3. Of the duplicate x
  // the last value stays, 1.50 loses its zero, and 1e2 remains a floating-point number, written
  // 100.0, while 100 remains an integer.
  const std::string expected =
      "{\n"
      "  \"B\": {\n"
      "    \"empty\": [],\n"
      "    \"none\": {}\n"
      "  },\n"
      "  \"a\": {\n"
      "    \"x\": \"last\"\n"
      "  },\n"
      "  \"b\": [\n"
      "    100,\n"
      "    1.5,\n"
      "    100.0\n"
      "  ],\n"
      "  \"\xC3\xA9\": \"\xC3\xA9\\t\"\n"
      "}";
  EXPECT_EQ(slurp(settings_file()), expected);
  auto loaded = load();
  ASSERT_TRUE(loaded.has_value());
  // Loading and printing again must reproduce the same text, so integers and floating-point
  // numbers stay distinct across a round trip.
  EXPECT_EQ(*platform::json::to_pretty(loaded->value()), expected);
}

TEST_F(Store, WindowBoundsAreWrittenPrettyWithoutANewlineAtTheEnd) {
  const fs::path window = config_dir() / "window.json";
  ASSERT_TRUE(
      store::write_pretty_json(window, doc(R"({"x":-8,"y":30,"width":420,"height":560})")).has_value());
  // Keys come out sorted whatever order they were given in, and the closing brace is the last
  // byte.
  EXPECT_EQ(slurp(window), "{\n  \"height\": 560,\n  \"width\": 420,\n  \"x\": -8,\n  \"y\": 30\n}");
}

TEST_F(Store, CatalogueIsStoredCompactAndLoadsBackOnAWorker) {
  const Json catalogue = doc(R"({"format":1,"version":"1.2 beta","npcs":[{"id":7,
      "names":{"fr":"Ma\u00eetre","en":"Master","de":"","es":"Maestro","pt":"Mestre"},
      "positions":[{"x":-2,"y":14,"mapId":88080898.0}]}],"zaaps":[],"areas":{}})");
  auto saved = on_worker([&] { return catalog::save_catalog(catalogue); });
  ASSERT_TRUE(saved.has_value()) << saved.error();
  EXPECT_EQ(slurp(cache_dir() / "catalog.json"),
            R"({"areas":{},"format":1,"npcs":[{"id":7,"names":{"de":"","en":"Master","es":"Maestro",)"
            "\"fr\":\"Ma\xC3\xAEtre\",\"pt\":\"Mestre\"},\"positions\":[{\"mapId\":88080898.0,\"x\":-2,\"y\":"
            "14}]}],"
            R"("version":"1.2 beta","zaaps":[]})");
  EXPECT_EQ(names_in(cache_dir()), std::vector<std::string>{"catalog.json"});
  auto loaded = on_worker([] { return catalog::load_catalog(); });
  ASSERT_TRUE(loaded.has_value()) << loaded.error();
  EXPECT_EQ(*loaded, catalogue);
}

TEST_F(Store, ACatalogueSaveFailureComesBackFromTheBlockingPool) {
  // A file cannot be renamed over a directory, so the save fails in its last step, and the error
  // must travel from the blocking pool back to the worker that asked.
  fs::create_directories(cache_dir() / "catalog.json");
  auto saved = on_worker([] { return catalog::save_catalog(doc("[]")); });
  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(saved.error(), "Is a directory (os error 21)");
}

TEST_F(Store, ADirectoryThatCannotBeCreatedFailsTheSaveBeforeAnyFileIsWritten) {
  // With a plain file at .config the application directory below it cannot be made, which gives
  // error 20 before any sibling exists.
  put(root_ / "home/.config", "a file where the base directory belongs");
  auto saved = settings::save_settings(doc("{}"));
  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(saved.error(), "Not a directory (os error 20)");
  EXPECT_EQ(names_in(root_ / "home"), std::vector<std::string>{".config"});
  EXPECT_EQ(slurp(root_ / "home/.config"), "a file where the base directory belongs");
}

TEST_F(Store, ASiblingThatCannotBeCreatedFailsTheSaveAndKeepsThePreviousDocument) {
  ASSERT_TRUE(settings::save_settings(doc(R"({"kept":true})")).has_value());
  // The entry inside keeps the sibling from being removed as a file or as an empty directory. The
  // save must fail without clearing it away, and the target is never reached.
  fs::create_directories(settings_temp() / "inside");
  auto saved = settings::save_settings(doc(R"({"kept":false})"));
  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(saved.error(), "Is a directory (os error 21)");
  EXPECT_EQ(load(), doc(R"({"kept":true})"));
  EXPECT_TRUE(fs::is_directory(settings_temp() / "inside"));
}

TEST_F(Store, ATargetThatIsADirectoryStaysOneAndTheSiblingIsRemoved) {
  // Here the sibling can be written and only the rename fails, so the save has a temporary file of
  // its own to remove.
  fs::create_directories(settings_file() / "inside");
  auto saved = settings::save_settings(doc("{}"));
  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(saved.error(), "Is a directory (os error 21)");
  EXPECT_TRUE(fs::is_directory(settings_file() / "inside"));
  // The failed save cleans up after itself; otherwise the complete but unused sibling would
  // remain.
  EXPECT_FALSE(fs::exists(settings_temp()));
  EXPECT_EQ(load(), std::nullopt);
}

TEST_F(Store, AWriteCutShortKeepsThePreviousDocumentAndTheNextSaveSucceeds) {
  ASSERT_TRUE(settings::save_settings(doc(R"({"kept":true})")).has_value());
  const std::string big = R"({"blob":")" + std::string(64 * 1024, 'x') + R"("})";
  // A file-size limit makes the write stop part-way, as a full disk would.
  const int status = in_child([&] {
    // Exceeding the limit raises SIGXFSZ, which kills the process by default. Ignored, it lets
    // write return error 27 instead, so the save can report it.
    signal(SIGXFSZ, SIG_IGN);
    // The document is a little over 65,536 bytes, so the write stops after 4,096. The hard limit
    // is lowered too, which an ordinary process cannot undo, hence the child.
    const rlimit limit{4096, 4096};
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0) return 90;
    auto saved = settings::save_settings(doc(big));
    if (saved) return 1;
    // 1 means the save wrongly succeeded, 2 that it failed with another error, and 90 above that
    // the limit could not be set.
    return saved.error() == "File too large (os error 27)" ? 0 : 2;
  });
  EXPECT_EQ(status, 0);
  EXPECT_EQ(load(), doc(R"({"kept":true})"));
  EXPECT_FALSE(fs::exists(settings_temp()));
  // The limit ended with the child, so the same document now saves in full, which shows that the
  // failed attempt left nothing in the way.
  ASSERT_TRUE(settings::save_settings(doc(big)).has_value());
  EXPECT_EQ(load(), doc(big));
}

TEST_F(Store, ASymbolicLinkAtTheTargetIsReplacedAndWhatItPointsToIsLeftAlone) {
  const fs::path elsewhere = root_ / "dotfiles/settings.json";
  put(elsewhere, R"({"elsewhere":true})");
  fs::create_directories(config_dir());
  fs::create_symlink(elsewhere, settings_file());
  // Reading follows the link, whereas the save below replaces the link itself, because rename acts
  // on the name and not on what it points to.
  EXPECT_EQ(load(), doc(R"({"elsewhere":true})"));

  ASSERT_TRUE(settings::save_settings(doc(R"({"mine":1})")).has_value());
  EXPECT_FALSE(fs::is_symlink(settings_file()));
  EXPECT_EQ(load(), doc(R"({"mine":1})"));
  EXPECT_EQ(slurp(elsewhere), R"({"elsewhere":true})");
}

TEST_F(Store, ASymbolicLinkLeftAtTheSiblingIsNotWrittenThrough) {
  const fs::path victim = root_ / "other/important.txt";
  put(victim, "do not touch");
  fs::create_directories(config_dir());
  // Opening the sibling for writing in the usual way would follow this link and overwrite the file
  // behind it, so the save has to get rid of the link first.
  fs::create_symlink(victim, settings_temp());

  ASSERT_TRUE(settings::save_settings(doc(R"({"mine":1})")).has_value());
  EXPECT_EQ(slurp(victim), "do not touch");
  // Had the link stayed in place, the rename would have moved it to the target, and the settings
  // file would now point at the other file.
  EXPECT_FALSE(fs::is_symlink(settings_file()));
  EXPECT_EQ(load(), doc(R"({"mine":1})"));
  EXPECT_EQ(names_in(config_dir()), std::vector<std::string>{"settings.json"});
}

TEST_F(Store, AStaleSiblingIsNeverReadAndIsOverwrittenByTheNextSave) {
  ASSERT_TRUE(settings::save_settings(doc(R"({"kept":true})")).has_value());
  // What a process killed between writing the sibling and renaming it leaves behind.
  put(settings_temp(), std::string(100'000, ' ') + R"({"half":)");
  // Loading looks at the target only, so an unfinished sibling neither hides the document nor
  // spoils it.
  EXPECT_EQ(load(), doc(R"({"kept":true})"));
  ASSERT_TRUE(settings::save_settings(doc(R"({"new":1})")).has_value());
  // The stale sibling was far longer than these few bytes, so a save that reused it without
  // truncating would leave a tail behind the closing brace.
  EXPECT_EQ(slurp(settings_file()), "{\n  \"new\": 1\n}");
  EXPECT_FALSE(fs::exists(settings_temp()));
}

TEST_F(Store, AProcessKilledMidSaveLeavesACompleteDocument) {
  // Documents big enough that a kill often lands inside a write; each alternates with the other.
  std::vector<Json> docs;
  // Each document is a single letter repeated 524,288 times, so a mixture of the two cannot equal
  // either.
  for (char fill : {'a', 'b'}) docs.push_back(doc(R"({"blob":")" + std::string(512 * 1024, fill) + R"("})"));
  ASSERT_TRUE(settings::save_settings(docs[0]).has_value());
  // The fixed seed gives the same delays on each run, though where a kill lands still depends on
  // scheduling.
  std::mt19937 random(7);
  for (int round = 0; round < 15; ++round) {
    const pid_t pid = fork();
    if (pid == 0) {
      // The loop ends only through a failed save, so a child that exits by itself means an error,
      // and the parent checks for that.
      for (unsigned i = 0;; ++i) {
        if (!settings::save_settings(docs[i % 2])) _exit(1);
      }
    }
    // Between 2 and 40 milliseconds, so the kills fall at different stages of writing, flushing
    // and renaming.
    std::this_thread::sleep_for(
        std::chrono::microseconds(std::uniform_int_distribution<>(2'000, 40'000)(random)));
    // SIGKILL cannot be caught, so no clean-up runs in the child. A sibling it leaves behind
    // becomes the starting state of the next round.
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the saving child stopped by itself";
    auto loaded = load();
    ASSERT_TRUE(loaded.has_value()) << "round " << round;
    // Either document is acceptable, since the kill may come before or after a rename; what
    // matters is that the one found is complete.
    EXPECT_TRUE(*loaded == docs[0] || *loaded == docs[1]) << "round " << round;
  }
}

}  // namespace
