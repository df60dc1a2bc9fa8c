#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/updater/appimage_install.hpp"
#include "tests/support/updater_test_support.hpp"

namespace fs = std::filesystem;
namespace up = platform::updater;
using namespace updater_test;

namespace {

struct Entry {
  std::string name;
  std::string content = {};
  mode_t mode = 0755;
  unsigned type = AE_IFREG;
  std::string link = {};  // symlink target
};

// A gzip-compressed tar package, written by libarchive so that entry names can be anything at all.
std::string tar_gz(const std::vector<Entry>& entries) {
  std::string out(1 << 20, '\0');
  size_t used = 0;
  archive* a = archive_write_new();
  archive_write_add_filter_gzip(a);
  archive_write_set_format_pax_restricted(a);
  archive_write_open_memory(a, out.data(), out.size(), &used);
  for (const auto& e : entries) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.name.c_str());
    archive_entry_set_filetype(entry, e.type);
    archive_entry_set_perm(entry, e.mode);
    if (e.type == AE_IFLNK) archive_entry_set_symlink(entry, e.link.c_str());
    archive_entry_set_size(entry, e.type == AE_IFREG ? la_int64_t(e.content.size()) : 0);
    archive_write_header(a, entry);
    if (e.type == AE_IFREG) archive_write_data(a, e.content.data(), e.content.size());
    archive_entry_free(entry);
  }
  archive_write_close(a);
  archive_write_free(a);
  out.resize(used);
  return out;
}

// An installed program in a directory of its own, with the private-directory candidates pointed at a
// scratch directory on the same file system, so that leftovers can be seen.
class UpdaterAppImageInstall : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(root_ / "app");
    fs::create_directories(root_ / "tmp");
    fs::create_directories(root_ / "cache");
    ::chmod(root_.path().c_str(), 0755);
    ::chmod((root_ / "tmp").c_str(), 01777);
    write_file(target_, "old program", 0750);
  }
  // The verified package as the updater hands it over: a file of its own, outside the watched directories.
  fs::path package(const std::string& bytes) {
    write_file(root_ / "package", bytes, 0600);
    return root_ / "package";
  }
  void expect_untouched() {
    EXPECT_EQ(read_file(target_), "old program");
    EXPECT_EQ(mode_of(target_), 0750u);
  }
  void expect_no_leftovers() {
    for (const char* dir : {"tmp", "cache", "app"}) {
      for (const auto& item : fs::directory_iterator(root_ / dir))
        if (item.path() != target_) ADD_FAILURE() << "left behind: " << item.path();
    }
  }

  TempDir root_;
  fs::path target_ = root_ / "app/VelkIthra.AppImage";
  ScopedEnv tmpdir_{"TMPDIR", (root_ / "tmp").string()};
  ScopedEnv cache_{"XDG_CACHE_HOME", (root_ / "cache").string()};
};

TEST_F(UpdaterAppImageInstall, PlainPackageReplacesTheFileAndKeepsItsPermissionBits) {
  auto result = up::install_appimage(package("new program"), target_);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(read_file(target_), "new program");
  EXPECT_EQ(mode_of(target_), 0750u);
  expect_no_leftovers();
}

TEST_F(UpdaterAppImageInstall, TarPackageGivesItsFirstAppImageAndNothingElse) {
  struct Case {
    const char* name;
    std::vector<Entry> entries;
    std::optional<std::string> installed;  // nothing: the install fails and the old file stays
    mode_t mode = 0;
  };
  const Case cases[] = {
      {"nested AppImage",
       {{"velk/", "", 0755, AE_IFDIR},
        {"velk/README", "read me"},
        {"velk/VelkIthra-2.8.0.AppImage", "v2.8.0", 0755},
        {"velk/Other.AppImage", "other"}},
       "v2.8.0",
       0750},
      // The program keeps its own bits whatever the entry says: 0644 would leave nothing to start, 0777 a
      // program anyone may rewrite, a set-id bit a privilege nobody gave.
      {"entry without execute bits", {{"VelkIthra.AppImage", "v2.8.0", 0644}}, "v2.8.0", 0750},
      {"entry writable by all", {{"VelkIthra.AppImage", "v2.8.0", 0777}}, "v2.8.0", 0750},
      {"entry with set-id bits", {{"VelkIthra.AppImage", "v2.8.0", 06775}}, "v2.8.0", 0750},
      {"no AppImage entry",
       {{"README", "read me"}, {"VelkIthra.appimage", "wrong case"}, {"AppImage", "no stem"}},
       std::nullopt},
      {"only a directory named like one", {{"VelkIthra.AppImage/", "", 0755, AE_IFDIR}}, std::nullopt},
      {"empty archive", {}, std::nullopt},
      // Entry names are the packager's text, not paths for us: the content lands on the target only.
      {"name climbing out", {{"../../../escaped.AppImage", "climber"}}, "climber", 0750},
      {"absolute name",
       {{(fs::temp_directory_path() / "velk-absolute.AppImage").string(), "absolute"}},
       "absolute",
       0750},
      {"symbolic link skipped",
       {{"link.AppImage", "", 0777, AE_IFLNK, "/etc/passwd"}, {"real.AppImage", "real"}},
       "real",
       0750},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(target_, "old program", 0750);
    auto result = up::install_appimage(package(tar_gz(c.entries)), target_);
    if (c.installed) {
      ASSERT_TRUE(result) << result.error();
      EXPECT_EQ(read_file(target_), *c.installed);
      EXPECT_EQ(mode_of(target_), c.mode);
      EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(target_)));
    } else {
      EXPECT_FALSE(result);
      expect_untouched();
    }
    expect_no_leftovers();
  }
  EXPECT_FALSE(fs::exists(root_.path().parent_path() / "escaped.AppImage"));
  EXPECT_FALSE(fs::exists(root_ / "escaped.AppImage"));
  EXPECT_FALSE(fs::exists(fs::temp_directory_path() / "velk-absolute.AppImage"));
}

TEST_F(UpdaterAppImageInstall, ProgramFromATarPackageStartsWhateverItsEntryMode) {
  // A program the restart can start: a script that says which version it is.
  const std::string program = "#!/bin/sh\necho 2.8.0 started\n";
  for (mode_t old_mode : {0755, 0700}) {
    for (mode_t entry_mode : {0644, 0600, 0777}) {
      SCOPED_TRACE("old file " + std::to_string(old_mode) + ", entry " + std::to_string(entry_mode));
      write_file(target_, "#!/bin/sh\necho 2.7.0 started\n", old_mode);
      auto result =
          up::install_appimage(package(tar_gz({{"VelkIthra.AppImage", program, entry_mode}})), target_);
      ASSERT_TRUE(result) << result.error();
      EXPECT_EQ(mode_of(target_), old_mode);
      ASSERT_EQ(run(quote(target_) + " > " + quote(root_ / "said")), 0);
      EXPECT_EQ(read_file(root_ / "said"), "2.8.0 started\n");
    }
  }
}

TEST_F(UpdaterAppImageInstall, SymbolicLinkKeepsPointingAtTheUpdatedFile) {
  // APPIMAGE may name a link (a launcher's stable name for a versioned file); the links may chain and be
  // relative.
  fs::create_directories(root_ / "bin");
  fs::create_symlink("../app/VelkIthra.AppImage", root_ / "bin/velk-real");
  fs::create_symlink(root_ / "bin/velk-real", root_ / "bin/velk");
  for (bool tar : {false, true}) {
    SCOPED_TRACE(tar ? "tar package" : "plain package");
    write_file(target_, "old program", 0750);
    auto bytes = tar ? tar_gz({{"VelkIthra.AppImage", "new program", 0644}}) : std::string("new program");
    auto result = up::install_appimage(package(bytes), root_ / "bin/velk");
    ASSERT_TRUE(result) << result.error();
    EXPECT_TRUE(fs::is_symlink(root_ / "bin/velk"));
    EXPECT_EQ(fs::read_symlink(root_ / "bin/velk"), root_ / "bin/velk-real");
    EXPECT_EQ(fs::read_symlink(root_ / "bin/velk-real"), "../app/VelkIthra.AppImage");
    EXPECT_EQ(read_file(target_), "new program");
    EXPECT_EQ(mode_of(target_), 0750u);
    expect_no_leftovers();
  }
  // A link that leads nowhere is a program file whose metadata cannot be read: nothing changes.
  fs::create_symlink(root_ / "app/gone.AppImage", root_ / "bin/dangling");
  EXPECT_FALSE(up::install_appimage(package("new program"), root_ / "bin/dangling"));
  EXPECT_TRUE(fs::is_symlink(root_ / "bin/dangling"));
  EXPECT_FALSE(fs::exists(root_ / "app/gone.AppImage"));
}

TEST_F(UpdaterAppImageInstall, DamagedTarPackagePutsTheOldFileBack) {
  std::string damaged = tar_gz({{"VelkIthra.AppImage", std::string(200000, 'x')}});
  damaged.resize(damaged.size() / 2);
  EXPECT_FALSE(up::install_appimage(package(damaged), target_));
  expect_untouched();
  expect_no_leftovers();
}

TEST_F(UpdaterAppImageInstall, FailsWithoutHarmWhenTheTargetCannotBeReplaced) {
  EXPECT_FALSE(up::install_appimage(package("new program"), root_ / "app/missing.AppImage"));
  EXPECT_FALSE(fs::exists(root_ / "app/missing.AppImage"));

  write_file(root_ / "plain-file", "not a directory");
  EXPECT_FALSE(up::install_appimage(package("new program"), root_ / "plain-file/VelkIthra.AppImage"));
  EXPECT_EQ(read_file(root_ / "plain-file"), "not a directory");
  expect_no_leftovers();
}

TEST_F(UpdaterAppImageInstall, DirectoryTheUserCannotWriteFailsAndLeavesTheFile) {
  // Tests run as root, who may write anywhere: the install runs as an unprivileged user instead.
  ::chmod((root_ / "app").c_str(), 0755);
  // The package is made first and readable by that user, so that only the directory can stop the install.
  const fs::path verified = package("new program");
  ::chmod(verified.c_str(), 0644);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(2);
    ::_exit(up::install_appimage(verified, target_) ? 1 : 0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the install should have failed";
  expect_untouched();
  expect_no_leftovers();
}

TEST_F(UpdaterAppImageInstall, PrivateDirectoryIsMadeOnTheTargetsFileSystem) {
  struct stat shm, app;
  if (::stat("/dev/shm", &shm) != 0 || ::stat((root_ / "app").c_str(), &app) != 0 || shm.st_dev == app.st_dev)
    GTEST_SKIP() << "needs /dev/shm on another file system";
  std::string shm_dir = "/dev/shm/velk-test-XXXXXX";
  ASSERT_TRUE(::mkdtemp(shm_dir.data()));
  {
    ScopedEnv tmp("TMPDIR", shm_dir);
    ScopedEnv cache("XDG_CACHE_HOME", shm_dir);
    auto result = up::install_appimage(package("new program"), target_);
    ASSERT_TRUE(result) << result.error();
  }
  EXPECT_EQ(read_file(target_), "new program");
  EXPECT_TRUE(fs::is_empty(shm_dir));
  expect_no_leftovers();
  fs::remove_all(shm_dir);
}

}  // namespace
