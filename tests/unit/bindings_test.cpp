/*
 * Holds the generated TypeScript bindings to the committed file and to the exact text the page
 * depends on. Each test calls the generator afresh and searches its output for whole fragments,
 * line breaks and indentation included, so a change of layout fails here just as a wrong name
 * does. Where order matters, the position of one match is the limit for the next.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tools/bindings/typescript_bindings.hpp"

namespace {

TEST(Bindings, CommittedFileMatchesTheDescriptions) {
  const std::string path = VELK_SOURCE_DIR "/web/core/bindings.ts";
  // Binary mode keeps line endings as they are on disk, so the comparison is byte for byte.
  std::ifstream in(path, std::ios::binary);
  ASSERT_TRUE(in) << "cannot read " << path;
  std::stringstream committed;
  committed << in.rdbuf();
  // Comparing inside EXPECT_TRUE keeps a failure down to the hint below; EXPECT_EQ would print
  // both texts in full.
  EXPECT_TRUE(committed.str() == tools::bindings::typescript_bindings())
      << path << " is out of date: run `cmake --build build --target bindings` and commit the result";
}

// The page reaches each command by its snake_case name with these argument keys; a wrong name or key would
// only show as a rejected call at run time.
TEST(Bindings, EveryOperationInvokesItsCommandWithItsArgumentKeys) {
  struct Case {
    std::string signature, call;
  };
  // Listed in the order in which the generator must declare them. An operation that has no entry
  // here goes unnoticed, so a new command needs its own line.
  const std::vector<Case> cases = {
      {"copyText(text: string): Promise<null>", R"(invoke("copy_text", { text }))"},
      {"systemLocale(): Promise<string | null>", R"(invoke("system_locale", {}))"},
      {"loadSettings(): Promise<Json | null>", R"(invoke("load_settings", {}))"},
      {"saveSettings(settings: Json): Promise<null>", R"(invoke("save_settings", { settings }))"},
      {"loadCatalog(): Promise<Json | null>", R"(invoke("load_catalog", {}))"},
      {"saveCatalog(catalog: Json): Promise<null>", R"(invoke("save_catalog", { catalog }))"},
      {"setOpacity(opacity: number): Promise<null>", R"(invoke("set_opacity", { opacity }))"},
      {"minimizeWindow(): Promise<null>", R"(invoke("minimize_window", {}))"},
      {"closeWindow(): Promise<null>", R"(invoke("close_window", {}))"},
      {"pendingUpdate(): Promise<UpdateReady | null>", R"(invoke("pending_update", {}))"},
      {"restartToUpdate(): Promise<null>", R"(invoke("restart_to_update", {}))"},
      {"openDownloadPage(): Promise<null>", R"(invoke("open_download_page", {}))"},
  };
  const auto ts = tools::bindings::typescript_bindings();
  std::size_t last = 0;
  for (const auto& c : cases) {
    // Matches the complete function, from its two-space indent to the closing "},". For
    // closeWindow that is the signature, one return line with invoke("close_window", {}) and the
    // end, so an extra statement in between also fails.
    auto at = ts.find("  " + c.signature + " {\n    return " + c.call + ";\n  },\n");
    ASSERT_NE(at, std::string::npos) << c.signature;
    // Each search starts at the beginning of the text, so a misplaced operation is still found and
    // reported as out of order rather than as missing.
    EXPECT_GT(at, last) << c.signature << " out of declaration order";
    last = at;
  }
}

TEST(Bindings, DocTextsGoWithTheirOperationsAndTheEventHasItsBinding) {
  const auto ts = tools::bindings::typescript_bindings();
  EXPECT_NE(
      ts.find(
          "  /**\n"
          "   * Restarts into the installed update. Async, so the restart goes through the exit event that\n"
          "   * releases the single-instance lock before the new process checks it.\n"
          "   */\n"
          "  restartToUpdate()"),
      std::string::npos);
  // A command without a doc text gets no empty comment block.
  EXPECT_NE(ts.find("export const nativeCommands = {\n  copyText("), std::string::npos);
  // Looks for a comment that closes right after it opens, anywhere in the output.
  EXPECT_EQ(ts.find("/**\n   */"), std::string::npos);
  EXPECT_NE(ts.find("export type UpdateReady = {\n  version: string;\n  installed: boolean;\n};"),
            std::string::npos);
  EXPECT_NE(ts.find("export type Json = unknown;"), std::string::npos);
  EXPECT_NE(ts.find("export const nativeEvents = {\n  updateReady: {\n"), std::string::npos);
}

// updateReady for any source, and for one window through forWindow(label): each operation names the event,
// and the window's forms carry its label.
TEST(Bindings, UpdateReadyForAnySourceAndForOneWindow) {
  const auto ts = tools::bindings::typescript_bindings();
  const std::string handler = "handler: (event: NativeEvent<UpdateReady>) => void";
  // The two sets differ in indentation and in the label, so a window form cannot pass for a
  // general one: listen and once take the label last, while emitTo takes it first.
  const std::vector<std::string> expected = {
      "    listen(" + handler + "): Promise<Unlisten> {\n      return listen(\"update-ready\", handler);\n",
      "    once(" + handler + "): Promise<Unlisten> {\n      return once(\"update-ready\", handler);\n",
      "    emit(payload: UpdateReady): Promise<void> {\n      return emit(\"update-ready\", payload);\n",
      "    forWindow(label: string) {\n      return {\n",
      "        listen(" + handler +
          "): Promise<Unlisten> {\n"
          "          return listen(\"update-ready\", handler, label);\n",
      "        once(" + handler +
          "): Promise<Unlisten> {\n          return once(\"update-ready\", handler, label);\n",
      "        emit(payload: UpdateReady): Promise<void> {\n"
      "          return emitTo(label, \"update-ready\", payload);\n",
  };
  std::size_t last = ts.find("export const nativeEvents");
  ASSERT_NE(last, std::string::npos);
  for (const auto& part : expected) {
    // Searching from the previous match makes the order of the parts count; a part that stands too
    // early is reported as not found.
    auto at = ts.find(part, last);
    ASSERT_NE(at, std::string::npos) << part;
    last = at;
  }
}

}  // namespace
