// A saved document survives a crash or a power cut as the whole old or the whole new one only if its bytes
// reach the disk before the rename, and the rename itself after it. Neither shows in the files a test can
// read, so the calls themselves are watched: fsync and rename are replaced in this binary by versions that
// note what the watching thread asks for and hand every call on to the C library's own.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "store/store.hpp"

namespace fs = std::filesystem;
namespace store = velk_ithra_lib::store;

namespace {

// Set only on a test's own thread while it watches: every other call, in any test, passes straight through.
thread_local std::vector<std::string>* watched = nullptr;

std::string path_of(int fd) {
  std::error_code ec;
  auto target = fs::read_symlink("/proc/self/fd/" + std::to_string(fd), ec);
  return ec ? "fd " + std::to_string(fd) : target.string();
}

template <class F>
F next_definition(const char* name) {
  auto* found = reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
  if (!found) std::abort();
  return found;
}

}  // namespace

extern "C" int fsync(int fd) {
  static const auto real = next_definition<int (*)(int)>("fsync");
  if (watched) watched->push_back("fsync " + path_of(fd));
  return real(fd);
}

extern "C" int rename(const char* from, const char* to) noexcept {
  static const auto real = next_definition<int (*)(const char*, const char*)>("rename");
  if (watched) watched->push_back(std::string("rename ") + from + " " + to);
  return real(from, to);
}

namespace {

struct SaveCase {
  const char* name;
  std::expected<void, std::string> (*save)(const fs::path&, const store::Json&);
};
void PrintTo(const SaveCase& c, std::ostream* out) {
  *out << c.name;
}

class StoreFlushes : public testing::TestWithParam<SaveCase> {
 protected:
  void SetUp() override {
    char name[] = "/tmp/velk-flush-XXXXXX";
    ASSERT_NE(::mkdtemp(name), nullptr);
    dir_ = fs::canonical(name);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  fs::path dir_;
};

TEST_P(StoreFlushes, TheNewBytesThenTheRenameThenTheFolder) {
  const fs::path path = dir_ / "doc.json";
  const fs::path temp = store::temp_sibling(path);
  auto document = store::Json::parse(R"({"kept":true})");
  ASSERT_TRUE(document.has_value());
  for (int round = 0; round < 2; ++round) {  // a new file, then one replaced
    SCOPED_TRACE(round);
    std::vector<std::string> calls;
    watched = &calls;
    auto saved = GetParam().save(path, *document);
    watched = nullptr;
    ASSERT_TRUE(saved.has_value()) << saved.error();
    EXPECT_EQ(calls, (std::vector<std::string>{"fsync " + temp.string(),
                                               "rename " + temp.string() + " " + path.string(),
                                               "fsync " + dir_.string()}));
  }
}

INSTANTIATE_TEST_SUITE_P(Saves, StoreFlushes,
                         testing::Values(SaveCase{"Compact", store::write_json_file},
                                         SaveCase{"Pretty", store::write_pretty_json}),
                         [](const testing::TestParamInfo<SaveCase>& info) { return info.param.name; });

}  // namespace
