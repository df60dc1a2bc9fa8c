/*
 * Checks how the updater hands a package to the system's package tool, without ever elevating for
 * real. The fixture fills a private `bin` directory with shell scripts named after the elevation
 * tools and makes it the whole PATH. A test provides the scripts, calls `install_system_package`,
 * then compares the files the scripts left behind with what it expected. Those files belong to one
 * run, so they have to be cleared between cases. The tests cover the order of elevation attempts,
 * the refusal of wrong package formats and the choice and cleanup of the directory the package
 * waits in.
 */
#include <gtest/gtest.h>

#include "platform/updater/system_install.hpp"
#include "tests/support/updater_test_support.hpp"

namespace fs = std::filesystem;
namespace up = platform::updater;
using namespace updater_test;

namespace {

// The elevation tools would really install packages on this machine, so stand-ins take their names on a
// PATH of their own: each records its arguments (one per field) and what it saw, and ends as told.
class UpdaterSystemInstall : public ::testing::Test {
 protected:
  struct Tool {
    const char* name;
    int exit_status;
    const char* prints = "";
  };

  void SetUp() override {
    fs::create_directories(root_ / "bin");
    fs::create_directories(root_ / "tmp");
    write_file(program_, "the program", 0755);
  }

  // Replaces the whole set of tools, so one that is not listed cannot be found on PATH at all,
  // which is how a case says it is not installed. The records go too, or a case could pass on what
  // the previous one left.
  void provide(const std::vector<Tool>& tools) {
    for (const auto& entry : fs::directory_iterator(root_ / "bin")) fs::remove(entry);
    fs::remove(log_);
    fs::remove(root_ / "stdin");
    fs::remove(root_ / "package-seen");
    for (const auto& tool : tools) {
      // The shell's printf repeats its format for each argument, so `pkexec dpkg -i FILE` is
      // logged as `pkexec|dpkg|-i|FILE|`. The bars keep argument boundaries visible: a value with
      // spaces stays one field.
      std::string script =
          "#!/bin/sh\n"
          "printf '%s|' " +
          std::string(tool.name) + " \"$@\" >> " + quote(log_) +
          "\n"
          "printf '\\n' >> " +
          quote(log_) + "\n";
      if (std::string_view(tool.name) == "sudo") script += "/bin/cat > " + quote(root_ / "stdin") + "\n";
      if (std::string_view(tool.name) == "sudo" || std::string_view(tool.name) == "pkexec") {
        // The empty loop leaves the last argument, the package path, in `$last`. The copy has to
        // be made while the tool runs, since the tests expect the private directory to be gone
        // afterwards.
        script += "for last; do :; done\n/bin/cat \"$last\" > " + quote(root_ / "package-seen") + "\n";
      }
      // The added newline ends the answer as a line: `pw` is printed as `pw\n`, which is also what
      // the cases expect on sudo's input.
      if (*tool.prints) script += "printf '%s\\n' " + quote(tool.prints) + "\n";
      script += "exit " + std::to_string(tool.exit_status) + "\n";
      write_file(root_ / "bin" / tool.name, script, 0755);
    }
  }

  std::string log() { return fs::exists(log_) ? read_file(log_) : ""; }

  // The verified package as the updater hands it over: a file of its own, outside TMPDIR.
  fs::path package_file(const std::string& bytes) {
    // Kept beside `tmp` and not in it, because the tests require `tmp` to be empty after each
    // call.
    write_file(root_ / "package", bytes, 0600);
    return root_ / "package";
  }

  // Must stay the first member: the paths and environment values below are built from it, and
  // members are initialised in order of declaration.
  TempDir root_;
  fs::path log_ = root_ / "calls.log";
  fs::path program_ = root_ / "app/VelkIthra";
  ScopedEnv path_{"PATH", (root_ / "bin").string()};
  ScopedEnv tmpdir_{"TMPDIR", (root_ / "tmp").string()};
};

const std::string kDeb = "!<arch>\ndebian-binary   1714560000  0     0     100644  4         `\n2.0\n";
// 4 magic bytes and 93 of filler make 97, one more than the 96-byte lead that a later test expects
// to be refused on its own.
const std::string kRpm = "\xED\xAB\xEE\xDB" + std::string(93, 'r');

TEST_F(UpdaterSystemInstall, ElevatesThroughPkexecThenAPasswordPromptAndSudo) {
  const std::string tmp = (root_ / "tmp").string();
  struct Case {
    const char* name;
    up::PackageKind kind;
    std::vector<Tool> tools;
    bool installed;
    std::string calls;  // "tool|arg|arg|" per line; the package path shows as PKG
    // Left empty, sudo's input is not checked.
    std::string sudo_stdin = {};
  };
  const std::string zenity =
      "zenity|--password|--title=Authentication Required|"
      "--text=Enter your password to install the update:|\n";
  // Exit statuses 126 and 1 from pkexec both lead on to the password prompt. A cancelled zenity
  // ends the attempt: kdialog is present in that case and would answer, yet must not be called.
  // The password full of shell characters must reach sudo's input unchanged and appear in no
  // argument.
  const Case cases[] = {
      {"pkexec succeeds",
       up::PackageKind::deb,
       {{"pkexec", 0}, {"zenity", 0, "pw"}, {"sudo", 0}},
       true,
       "pkexec|dpkg|-i|PKG|\n"},
      {"pkexec refused, password through zenity",
       up::PackageKind::deb,
       {{"pkexec", 126}, {"zenity", 0, "s3cret; rm -rf ~ $(x)"}, {"sudo", 0}},
       true,
       "pkexec|dpkg|-i|PKG|\n" + zenity + "sudo|-S|dpkg|-i|PKG|\n",
       "s3cret; rm -rf ~ $(x)\n"},
      {"no pkexec nor zenity, kdialog asks",
       up::PackageKind::rpm,
       {{"kdialog", 0, "pw"}, {"sudo", 0}},
       true,
       "kdialog|--password|Enter your password to install the update:|\nsudo|-S|rpm|-U|PKG|\n",
       "pw\n"},
      {"prompt cancelled",
       up::PackageKind::deb,
       {{"pkexec", 126}, {"zenity", 1}, {"kdialog", 0, "pw"}, {"sudo", 0}},
       false,
       "pkexec|dpkg|-i|PKG|\n" + zenity},
      {"package tool fails under sudo",
       up::PackageKind::deb,
       {{"pkexec", 1}, {"zenity", 0, "pw"}, {"sudo", 1}},
       false,
       "pkexec|dpkg|-i|PKG|\n" + zenity + "sudo|-S|dpkg|-i|PKG|\n",
       "pw\n"},
      {"no way to elevate", up::PackageKind::deb, {}, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    provide(c.tools);
    const std::string& package = c.kind == up::PackageKind::deb ? kDeb : kRpm;
    auto result = up::install_system_package(package_file(package), c.kind, program_);
    EXPECT_EQ(result.has_value(), c.installed) << (result ? "" : result.error());

    std::string calls = log();
    std::string file = c.kind == up::PackageKind::deb ? "/package.deb" : "/package.rpm";
    // The package lies in a fresh private directory under TMPDIR; show its path as PKG.
    for (auto at = calls.find(tmp + "/velk-update-"); at != std::string::npos;
         at = calls.find(tmp + "/velk-update-")) {
      auto end = calls.find(file, at);
      // Stops here if the file name is missing, since the length computed below from `npos` would
      // be meaningless.
      ASSERT_NE(end, std::string::npos) << calls;
      calls.replace(at, end + file.size() - at, "PKG");
    }
    EXPECT_EQ(calls, c.calls);
    if (!c.sudo_stdin.empty()) {
      EXPECT_EQ(read_file(root_ / "stdin"), c.sudo_stdin);
    }
    if (c.calls.starts_with("pkexec")) {
      // When pkexec and sudo both ran, sudo's copy has overwritten the first, so this compares
      // what the last of them could read.
      EXPECT_EQ(read_file(root_ / "package-seen"), package);
    }
    // Holds for failed and cancelled installs as well as successful ones.
    EXPECT_TRUE(fs::is_empty(root_ / "tmp"));
  }
}

TEST_F(UpdaterSystemInstall, PackageOfTheWrongFormatRunsNothing) {
  provide({{"pkexec", 0}});
  struct Case {
    const char* name;
    up::PackageKind kind;
    std::string package;
    bool accepted;
  };
  // The refused packages differ from good ones in one respect each: another first member, a length
  // of 96, a last magic byte of DC instead of DB. The Debian package is padded by 100 bytes so
  // that its content, not its length, rules it out as an RPM. `\x7f` stands apart from `ELF`
  // because a hex escape would swallow the E.
  const Case cases[] = {
      {"Debian package", up::PackageKind::deb, kDeb, true},
      {"ar archive of something else", up::PackageKind::deb, "!<arch>\ncontrol.tar.gz  0 0 0 0 0 `\n", false},
      {"AppImage offered to a Debian build", up::PackageKind::deb,
       "\x7f"
       "ELF\x02\x01\x01",
       false},
      {"RPM package", up::PackageKind::rpm, kRpm, true},
      {"RPM lead alone, 96 bytes", up::PackageKind::rpm, kRpm.substr(0, 96), false},
      {"RPM without its magic", up::PackageKind::rpm, "\xED\xAB\xEE\xDC" + std::string(93, 'r'), false},
      {"Debian package offered to an RPM build", up::PackageKind::rpm, kDeb + std::string(100, '\n'), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The tools stay in place for the whole loop, so only the log is cleared; otherwise a refused
    // package would seem to have run the previous case's command.
    fs::remove(log_);
    EXPECT_EQ(up::install_system_package(package_file(c.package), c.kind, program_).has_value(), c.accepted);
    EXPECT_EQ(!log().empty(), c.accepted);
    EXPECT_TRUE(fs::is_empty(root_ / "tmp"));
  }
}

// The package waits in the first of $TMPDIR, the user's cache directory and the program file's own directory
// that takes a private directory; never in the current directory of whoever started the program.
TEST_F(UpdaterSystemInstall, PackageWaitsInTheFirstUsablePlaceAndNeverInTheCurrentDirectory) {
  fs::create_directories(root_ / "cache");
  fs::create_directories(root_ / "cwd");
  const fs::path missing = root_ / "missing";
  struct Case {
    const char* name;
    fs::path tmpdir, cache;
    fs::path expected;  // the directory the package is handed over from; empty: nowhere, nothing runs
  };
  const Case cases[] = {
      {"temporary directory", root_ / "tmp", root_ / "cache", root_ / "tmp"},
      {"no temporary directory: the cache", missing, root_ / "cache", root_ / "cache"},
      {"neither: the program's directory", missing, missing, root_ / "app"},
  };
  // Started from a directory of its own, so that anything put in the current directory shows.
  struct InDirectory {
    // Initialised before the constructor body runs, so it holds the directory from before the
    // change.
    fs::path previous = fs::current_path();
    explicit InDirectory(const fs::path& dir) { fs::current_path(dir); }
    // Also runs when an ASSERT leaves the test early, and before the fixture's temporary tree is
    // destroyed, so the process is not left inside it.
    ~InDirectory() { fs::current_path(previous); }
  } in_cwd(root_ / "cwd");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    provide({{"pkexec", 0}});
    ScopedEnv tmpdir("TMPDIR", c.tmpdir.string());
    ScopedEnv cache("XDG_CACHE_HOME", c.cache.string());
    auto result = up::install_system_package(package_file(kDeb), up::PackageKind::deb, program_);
    ASSERT_TRUE(result) << result.error();
    const std::string calls = log();
    // Only the start of the path can be compared, as the rest of the private directory's name is
    // not known here.
    const std::string prefix = "pkexec|dpkg|-i|" + (c.expected / "velk-update-").string();
    EXPECT_TRUE(calls.starts_with(prefix)) << calls;
    EXPECT_EQ(read_file(root_ / "package-seen"), kDeb);
    EXPECT_TRUE(fs::is_empty(root_ / "cwd"));
  }
  {
    SCOPED_TRACE("no usable place at all");
    ScopedEnv tmpdir("TMPDIR", missing.string());
    ScopedEnv cache("XDG_CACHE_HOME", missing.string());
    provide({{"pkexec", 0}});
    // The program path lies under `missing` too, so the third choice fails like the first two.
    EXPECT_FALSE(up::install_system_package(package_file(kDeb), up::PackageKind::deb, missing / "VelkIthra"));
    EXPECT_EQ(log(), "");
    EXPECT_TRUE(fs::is_empty(root_ / "cwd"));
  }
  // The third case used `app` for its private directory, so the program file alone must remain
  // there.
  EXPECT_EQ(std::distance(fs::directory_iterator(root_ / "app"), fs::directory_iterator()), 1)
      << "a private directory was left behind";
}

}  // namespace
