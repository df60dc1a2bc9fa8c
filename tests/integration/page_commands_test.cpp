// The page's twelve commands, called from the real page through the real bridge, with their effects read back
// from the window, the X clipboard, the desktop's URL handler and the files.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cmath>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "features/updates/update_state.hpp"
#include "features/window/placement.hpp"
#include "platform/app/bridge.hpp"
#include "platform/json/reader.hpp"
#include "platform/json/writer.hpp"
#include "platform/main_thread/main_thread.hpp"
#include "shell/dispatcher.hpp"
#include "tests/support/desktop.hpp"
#include "tests/support/held_write.hpp"
#include "tests/support/page_session.hpp"

using namespace testing_support;
using platform::bridge::Invocation;
using platform::bridge::Reply;
using platform::json::Value;
namespace fs = std::filesystem;

namespace {

using Answer = std::expected<Value, std::string>;

// Calls the dispatcher as the bridge does, with a reply that no page receives: for when the page is gone.
Answer dispatch(const platform::app::AppHandle& app, const std::string& command,
                Value args = Value::object()) {
  auto answer = std::make_shared<std::promise<Answer>>();
  auto future = answer->get_future();
  Invocation invocation{command, std::move(args), "main", app, Reply::to([answer](bool ok, std::string text) {
                          answer->set_value(ok ? Answer(Value::parse(text)) : Answer(std::unexpected(text)));
                        })};
  if (!velk_ithra_lib::dispatch_command(invocation)) return std::unexpected(std::string("not a command"));
  if (future.wait_for(kHangLimit) != std::future_status::ready)
    return std::unexpected(std::string("no answer"));
  return future.get();
}

}  // namespace

// Failures print the answer rather than its bytes.
namespace nlohmann {
void PrintTo(const std::expected<json, std::string>& answer, std::ostream* out) {
  *out << (answer ? "value " + answer->dump() : "error \"" + answer.error() + "\"");
}
}  // namespace nlohmann

namespace {

// The opacity the toolkit keeps is quantised to 1/255.
constexpr double kOpacityStep = 1.0 / 255;

class Commands : public ::testing::Test {
 protected:
  TempHome home;
};

}  // namespace

TEST_F(Commands, EachCommandAnswersThePageAndIgnoresKeysItDoesNotRead) {
  setenv("LANG", "de_AT.UTF-8", 1);
  for (const char* name : {"LANGUAGE", "LC_ALL", "LC_MESSAGES"}) unsetenv(name);
  PageSession::run([&](PageSession& page) {
    ASSERT_TRUE(page.wait_ready());
    // The page wrote its settings back at start; these calls start from no documents at all.
    fs::remove(home.config_dir() / "settings.json");
    const Value extra = {{"unused", {1, 2}}, {"text", 5}};
    struct Case {
      std::string command;
      Value args;
      Answer expected;
    };
    const Case cases[] = {
        {"system_locale", extra, Value("de-AT")},
        {"pending_update", extra, Value(nullptr)},
        {"load_settings", extra, Value(nullptr)},
        {"load_catalog", extra, Value(nullptr)},
        {"copy_text", {{"text", "/travel 4,-18"}, {"opacity", "x"}}, Value(nullptr)},
        {"set_opacity", {{"opacity", 0.5}, {"text", 1}}, Value(nullptr)},
        {"save_settings", {{"settings", {{"theme", "dark"}}}, {"catalog", 1}}, Value(nullptr)},
        {"save_catalog", {{"catalog", {{"format", 1}}}, {"settings", 1}}, Value(nullptr)},
        {"restart_to_update", extra, std::unexpected(std::string("no installed update"))},
        {"minimize_window", extra, Value(nullptr)},
    };
    for (const auto& c : cases) EXPECT_EQ(page.invoke(c.command, c.args), c.expected) << c.command;

    EXPECT_EQ(clipboard(), "/travel 4,-18");
    EXPECT_NEAR(window_opacity(page.app()), 0.5, kOpacityStep);
    EXPECT_EQ(page.invoke("load_settings"), Value({{"theme", "dark"}}));
    EXPECT_EQ(page.invoke("load_catalog"), Value({{"format", 1}}));
    auto window = page.app().get_window("main");
    ASSERT_TRUE(window);
    EXPECT_TRUE(eventually([&] { return window->is_minimized().value_or(false); })) << "not minimised";

    // Once the update task has found one, the page gets the record as its writer writes it.
    record_update(page.app(), velk_ithra_lib::updates::UpdateReady{"2.4.0", true});
    EXPECT_EQ(page.eval("return JSON.stringify(await window.__VELK__.invoke('pending_update', {}));"),
              Value(R"({"version":"2.4.0","installed":true})"));
  });
}

TEST_F(Commands, ArgumentErrorsNameTheCommandAndTheKeyAndChangeNothing) {
  const fs::path settings = home.config_dir() / "settings.json";
  const fs::path catalog = home.cache_dir() / "catalog.json";
  PageSession::run([&](PageSession& page) {
    ASSERT_TRUE(page.wait_ready());
    ASSERT_EQ(page.invoke("copy_text", {{"text", "kept"}}), Value(nullptr));
    ASSERT_EQ(page.invoke("set_opacity", {{"opacity", 0.6}}), Value(nullptr));
    ASSERT_EQ(page.invoke("save_settings", {{"settings", {{"kept", true}}}}), Value(nullptr));
    ASSERT_EQ(page.invoke("save_catalog", {{"catalog", {{"kept", true}}}}), Value(nullptr));
    const std::string settings_before = read_file(settings), catalog_before = read_file(catalog);

    struct Case {
      std::string command;
      Value args;
      std::string key;
    };
    const Case cases[] = {
        {"copy_text", Value::object(), "text"},
        {"copy_text", {{"text", 5}}, "text"},
        {"copy_text", {{"text", nullptr}}, "text"},
        {"copy_text", {{"text", {"a"}}}, "text"},
        {"copy_text", {{"Text", "a"}}, "text"},
        {"set_opacity", Value::object(), "opacity"},
        {"set_opacity", {{"opacity", "0.9"}}, "opacity"},
        {"set_opacity", {{"opacity", nullptr}}, "opacity"},
        {"set_opacity", {{"opacity", true}}, "opacity"},
        {"save_settings", {{"document", {{"a", 1}}}}, "settings"},
        {"save_catalog", {{"document", {{"a", 1}}}}, "catalog"},
    };
    for (const auto& c : cases) {
      auto answer = page.invoke(c.command, c.args);
      ASSERT_FALSE(answer) << c.command << " " << c.args.dump();
      EXPECT_NE(answer.error().find("`" + c.command + "`"), std::string::npos) << answer.error();
      EXPECT_NE(answer.error().find("`" + c.key + "`"), std::string::npos) << answer.error();
    }
    EXPECT_EQ(clipboard(), "kept");
    EXPECT_NEAR(window_opacity(page.app()), 0.6, kOpacityStep);
    EXPECT_EQ(read_file(settings), settings_before);
    EXPECT_EQ(read_file(catalog), catalog_before);
  });
}

TEST_F(Commands, CopyTextPutsExactlyTheTextOnTheClipboard) {
  PageSession::run([](PageSession& page) {
    ASSERT_TRUE(page.wait_ready());
    for (std::string text : {"/zaap [4,-18];/zaap [4,-18];/travel 12,-3", "Élodie «ß» 名前\ttab\nline", ""}) {
      ASSERT_EQ(page.invoke("copy_text", {{"text", text}}), Value(nullptr)) << text;
      EXPECT_EQ(clipboard(), text) << "an empty text is still a text on offer";
    }
  });
}

TEST_F(Commands, SetOpacityAppliesTheLimitedValueToTheWindow) {
  PageSession::run([](PageSession& page) {
    ASSERT_TRUE(page.wait_ready());
    struct Case {
      Value requested;
      double applied;
    };
    const Case cases[] = {{0.1, 0.3}, {0.3, 0.3}, {1, 1.0}, {0.72, 0.72}, {2.5, 1.0}, {-0.0, 0.3}, {-3, 0.3}};
    for (const auto& c : cases) {
      ASSERT_EQ(page.invoke("set_opacity", {{"opacity", c.requested}}), Value(nullptr)) << c.requested;
      EXPECT_NEAR(window_opacity(page.app()), c.applied, kOpacityStep) << "requested " << c.requested;
    }
    // Numbers beyond a double's range never reach the command: the page's JSON has no infinity.
    EXPECT_EQ(page.eval("return JSON.stringify({ opacity: Infinity });"), Value(R"({"opacity":null})"));
  });
}

TEST_F(Commands, OpenDownloadPageHandsTheAddressToTheDesktopsDefaultHandler) {
  // A handler of our own for https links, registered the way the desktop's tools look one up; the variable
  // BROWSER, the tool's fallback, names a second recorder so that nothing real is ever started.
  const fs::path opened = home.path() / "opened", fallback = home.path() / "fallback";
  const fs::path recorder = home.path() / "record-url";
  write_file(recorder, "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + opened.string() + "'\n");
  write_file(home.path() / "record-fallback",
             "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + fallback.string() + "'\n");
  fs::permissions(recorder, fs::perms::owner_all);
  fs::permissions(home.path() / "record-fallback", fs::perms::owner_all);
  write_file(home.path() / ".local/share/applications/velk-test-browser.desktop",
             "[Desktop Entry]\nType=Application\nName=Recorder\nExec=" + recorder.string() +
                 " %u\nMimeType=x-scheme-handler/https;\n");
  write_file(home.path() / ".config/mimeapps.list",
             "[Default Applications]\nx-scheme-handler/https=velk-test-browser.desktop\n");
  // A bare window manager is no known desktop: the generic look-up through the files above applies.
  setenv("XDG_CURRENT_DESKTOP", "X-Generic", 1);
  setenv("BROWSER", (home.path() / "record-fallback").c_str(), 1);
  unsetenv("XDG_DATA_HOME");
  unsetenv("XDG_DATA_DIRS");

  PageSession::run([&](PageSession& page) {
    ASSERT_TRUE(page.wait_ready());
    EXPECT_EQ(page.invoke("open_download_page", {{"url", "https://elsewhere.example/"}}), Value(nullptr));
    // The recorders' `>>` makes the file before it writes: a whole line is what either recorded.
    EXPECT_TRUE(
        eventually([&] { return read_file(opened).ends_with('\n') || read_file(fallback).ends_with('\n'); }));
    EXPECT_EQ(read_file(opened), "https://velkithra.app/tools/velk\n");
    EXPECT_FALSE(fs::exists(fallback)) << "the default handler was not found";
  });
}

TEST_F(Commands, SettingsGoBackToThePageAsTheyWereSavedWithTheirKeysInByteOrder) {
  const fs::path settings = home.config_dir() / "settings.json";
  PageSession::run([&](PageSession& page) {
    ASSERT_TRUE(page.wait_ready());
    fs::remove(settings);
    EXPECT_EQ(page.invoke("load_settings"), Value(nullptr));

    const std::string saved = R"({ b: 1, a: { y: [1, 2.5, "é\n\u0001"], x: null }, B: true, opacity: 1e2 })";
    auto round_trip = page.eval(
        "const v = window.__VELK__;\n"
        "await v.invoke('save_settings', { settings: " +
        saved +
        " });\n"
        "return JSON.stringify(await v.invoke('load_settings', {}));");
    EXPECT_EQ(round_trip, Value(R"({"B":true,"a":{"x":null,"y":[1,2.5,"é\n\u0001"]},"b":1,"opacity":100})"));
    EXPECT_EQ(read_file(settings).substr(0, 14), "{\n  \"B\": true,") << "not the pretty form";

    // null is a document like any other: stored, and loaded as null.
    EXPECT_EQ(page.invoke("save_settings", {{"settings", nullptr}}), Value(nullptr));
    EXPECT_EQ(read_file(settings), "null");
    EXPECT_EQ(page.invoke("load_settings"), Value(nullptr));
  });
}

TEST_F(Commands, EveryCatalogueSaveAnswersAndTheLastOneSavedIsTheOneThatLoads) {
  const fs::path catalog = home.cache_dir() / "catalog.json";
  PageSession::run([&](PageSession& page) {
    ASSERT_TRUE(page.wait_ready());
    EXPECT_EQ(page.invoke("load_catalog"), Value(nullptr));

    // Documents large enough that two writes mixing their bytes could not go unseen.
    const std::string make = R"(
      const make = (n) => ({ format: 1, n, npcs: Array.from({ length: 20000 }, (_, id) => ({ id, tag: 'npc-' + n })) });
      const same = (doc) => doc && doc.npcs.length === 20000 && doc.npcs.every((npc) => npc.tag === 'npc-' + doc.n);
    )";
    auto burst = page.eval(make + R"(
      const v = window.__VELK__;
      const replies = await Promise.all([1, 2, 3, 4, 5].map((n) => v.invoke('save_catalog', { catalog: make(n) })));
      const loaded = await v.invoke('load_catalog', {});
      return { replies, n: loaded.n, whole: same(loaded) };
    )");
    ASSERT_TRUE(burst) << burst.error();
    EXPECT_EQ((*burst)["replies"], Value({nullptr, nullptr, nullptr, nullptr, nullptr}));
    EXPECT_TRUE((*burst)["whole"].get<bool>()) << "a mix of two documents was stored";
    EXPECT_GE((*burst)["n"].get<int>(), 1);

    auto in_turn = page.eval(make + R"(
      const v = window.__VELK__;
      for (const n of [6, 7, 8]) if ((await v.invoke('save_catalog', { catalog: make(n) })) !== null) return 'failed';
      const loaded = await v.invoke('load_catalog', {});
      return { n: loaded.n, whole: same(loaded) };
    )");
    EXPECT_EQ(in_turn, Value({{"n", 8}, {"whole", true}}));
    EXPECT_EQ(read_file(catalog).find_first_of(" \n"), std::string::npos) << "not the compact form";
    EXPECT_FALSE(fs::exists(home.cache_dir() / "catalog.json.tmp"));
  });
}

// A pipe in place of the save's temporary file: the write waits there until the test reads it. Read at the
// latest when the test ends, so that a faulty save that waits on the main thread cannot hang the test.
class StalledWrite {
 public:
  explicit StalledWrite(fs::path path) : path_(std::move(path)) {
    fs::create_directories(path_.parent_path());
    made_ = mkfifo(path_.c_str(), 0600) == 0;
  }
  ~StalledWrite() { release(); }
  bool made() const { return made_; }
  // What the writer wrote, once it has closed its end.
  std::string release() {
    if (released_ || !made_) return {};
    released_ = true;
    const int fd = ::open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return {};
    std::string text;
    char buffer[4096];
    bool writer_seen = false;
    for (auto end = std::chrono::steady_clock::now() + kHangLimit; std::chrono::steady_clock::now() < end;) {
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n > 0) text.append(buffer, static_cast<std::size_t>(n)), writer_seen = true;
      if (n == 0 && writer_seen) break;
      if (n < 0 && errno == EAGAIN) writer_seen = true;
      if (n <= 0) std::this_thread::sleep_for(10ms);
    }
    ::close(fd);
    return text;
  }

 private:
  fs::path path_;
  bool made_ = false, released_ = false;
};

TEST_F(Commands, AStalledCatalogueSaveHoldsUpNeitherTheWindowNorOtherCommands) {
  StalledWrite stalled(home.cache_dir() / "catalog.json.tmp");
  ASSERT_TRUE(stalled.made());
  PageSession::run([&](PageSession& page) {
    ASSERT_TRUE(page.wait_ready());
    auto started = page.eval(
        "window.__save = window.__VELK__.invoke('save_catalog', { catalog: { n: 1 } })"
        ".then((value) => ({ value }), (error) => ({ error })); return true;");
    if (!started) stalled.release();
    ASSERT_EQ(started, Value(true)) << "the page was held up";
    EXPECT_TRUE(page.invoke("system_locale").has_value());
    EXPECT_EQ(page.invoke("set_opacity", {{"opacity", 0.8}}), Value(nullptr));
    EXPECT_NEAR(window_opacity(page.app()), 0.8, kOpacityStep);
    EXPECT_EQ(page.eval("return await Promise.race([window.__save, new Promise((r) => setTimeout(() => "
                        "r('waiting'), 300))]);"),
              Value("waiting"));

    EXPECT_EQ(stalled.release(), R"({"n":1})");
    auto answered = page.eval("return await window.__save;");
    ASSERT_TRUE(answered) << answered.error();
    EXPECT_TRUE(answered->contains("value") || answered->contains("error")) << answered->dump();
  });
}

// The window is moved first, so that its close has bounds to write.
void move_window(PageSession& page) {
  auto window = page.app().get_window("main");
  ASSERT_TRUE(window);
  ASSERT_TRUE(window->set_outer_position({400, 300}));
  ASSERT_TRUE(eventually([&] {
    auto& state = page.app().state<velk_ithra_lib::overlay::OverlayState>();
    std::lock_guard lock(state.mutex);
    return state.bounds.has_value();
  })) << "the move was not recorded";
}

TEST_F(Commands, CloseWindowAnswersBeforeTheWindowGoesAndTheProgramEndsWithIt) {
  PageSession::run([&](PageSession& page) {
    ASSERT_TRUE(page.wait_ready());
    move_window(page);
    auto app = page.app();
    // On the main thread, as the bridge calls it: the reply is written and the window still stands when the
    // dispatcher returns; the close comes after.
    auto at_return = platform::main_thread::on_main_wait([&] {
      std::optional<Answer> reply;
      Invocation invocation{"close_window", Value::object(), "main", app,
                            Reply::to([&](bool ok, std::string text) {
                              reply = ok ? Answer(Value::parse(text)) : Answer(std::unexpected(text));
                            })};
      const bool known = velk_ithra_lib::dispatch_command(invocation);
      return std::tuple{known, reply, app.get_window("main").has_value()};
    });
    ASSERT_TRUE(at_return);
    auto [known, reply, window_there] = *at_return;
    EXPECT_TRUE(known);
    EXPECT_EQ(reply, Answer(Value(nullptr)));
    EXPECT_TRUE(window_there) << "closed before the reply went out";

    EXPECT_TRUE(eventually([&] { return !app.get_window("main"); })) << "the window stayed";
    EXPECT_TRUE(eventually([] { return !platform::main_thread::accepting(); })) << "the program did not end";
    EXPECT_TRUE(fs::exists(home.config_dir() / "window.json"));

    // With the window gone, the window commands say so, a valid opacity included; arguments are still read
    // first.
    const std::string closed = "main window is closed";
    EXPECT_EQ(dispatch(app, "set_opacity", {{"opacity", 0.5}}), Answer(std::unexpected(closed)));
    EXPECT_EQ(dispatch(app, "minimize_window"), Answer(std::unexpected(closed)));
    EXPECT_EQ(dispatch(app, "close_window"), Answer(std::unexpected(closed)));
    auto bad = dispatch(app, "set_opacity", {{"opacity", "0.5"}});
    ASSERT_FALSE(bad);
    EXPECT_NE(bad.error().find("`opacity`"), std::string::npos) << bad.error();
  });
}

TEST_F(Commands, CloseWindowFromThePageEndsTheProgram) {
  PageSession::run([&](PageSession& page) {
    ASSERT_TRUE(page.wait_ready());
    move_window(page);
    // The page goes with its window, so its own promise cannot be watched to the end; the order of reply and
    // close is the test above.
    ASSERT_EQ(page.eval("setTimeout(() => window.__VELK__.invoke('close_window', {}), 200); return true;"),
              Value(true));
    EXPECT_TRUE(eventually([&] { return !page.app().get_window("main"); })) << "the window stayed";
    EXPECT_TRUE(eventually([] { return !platform::main_thread::accepting(); })) << "the program did not end";
    EXPECT_TRUE(fs::exists(home.config_dir() / "window.json"));
  });
}

// Documents nested deeper than the store reads back never reach it: the page gets the invalid-argument error
// naming the key, nothing is written, and no depth the page can send stops the program or its window.
TEST_F(Commands, DocumentsNestedTooDeeplyAreRefusedAndNothingIsWritten) {
  const fs::path settings = home.config_dir() / "settings.json";
  const fs::path catalog = home.cache_dir() / "catalog.json";
  PageSession::run([&](PageSession& page) {
    ASSERT_TRUE(page.wait_ready());
    ASSERT_EQ(page.invoke("save_settings", {{"settings", {{"kept", true}}}}), Value(nullptr));
    ASSERT_EQ(page.invoke("save_catalog", {{"catalog", {{"kept", true}}}}), Value(nullptr));
    const std::string settings_before = read_file(settings), catalog_before = read_file(catalog);

    // The page's own JSON.stringify gives up near 20,000 levels, so only a hand-made text can go deeper; it
    // is posted straight to the message handler, without the key that only the bridge script holds, and so is
    // refused as any message from outside the top page is, once it has been read.
    const std::string invoke = "window.__VELK__.invoke(command, { [key]: deep(levels) })";
    const std::string post = R"(window.webkit.messageHandlers.velk.postMessage(
        JSON.stringify(command) + '\n{' + JSON.stringify(key) + ':' + '['.repeat(levels) + ']'.repeat(levels) + '}')
        .then((r) => (r[0] === 'e' ? Promise.reject(JSON.parse(r.slice(1))) : r)))";
    struct Case {
      std::string command, key;
    };
    struct Depth {
      int levels;
      const std::string& send;
      bool from_bridge;
    };
    for (const Case& c : {Case{"save_settings", "settings"}, Case{"save_catalog", "catalog"}}) {
      for (const Depth& d : {Depth{128, invoke, true}, Depth{15'000, invoke, true},
                             Depth{40'000, post, false}, Depth{1'000'000, post, false}}) {
        SCOPED_TRACE(c.command + " " + std::to_string(d.levels));
        auto answer = page.eval("const command = '" + c.command + "', key = '" + c.key +
                                    "', levels = " + std::to_string(d.levels) +
                                    ";\n"
                                    "const deep = (n) => { let d = 0; for (let i = 0; i < n; ++i) d = i % 2 "
                                    "? { k: d } : [d]; return d; };\n"
                                    "try { return { value: await " +
                                    d.send + " }; } catch (e) { return { error: String(e) }; }",
                                std::chrono::seconds(120));
        ASSERT_TRUE(answer) << answer.error();
        ASSERT_TRUE(answer->contains("error")) << answer->dump();
        const std::string error = (*answer)["error"];
        EXPECT_EQ(error, d.from_bridge ? "invalid args `" + c.key + "` for command `" + c.command +
                                             "`: nested deeper than 127 levels"
                                       : "Command " + c.command + " not allowed by ACL");
      }
    }
    EXPECT_EQ(read_file(settings), settings_before);
    EXPECT_EQ(read_file(catalog), catalog_before);

    // 127 levels are a document like any other, and come back as they went.
    auto deepest = page.eval(R"(
      let d = 'end'; for (let i = 0; i < 127; ++i) d = i % 2 ? { k: d } : [d];
      const v = window.__VELK__;
      await v.invoke('save_settings', { settings: d });
      await v.invoke('save_catalog', { catalog: d });
      const text = JSON.stringify(d);
      return JSON.stringify(await v.invoke('load_settings', {})) === text &&
             JSON.stringify(await v.invoke('load_catalog', {})) === text;)");
    EXPECT_EQ(deepest, Value(true));

    // A deep event payload is refused the same way; the window still answers.
    auto emitted = page.eval(
        "let d = 0; for (let i = 0; i < 15000; ++i) d = [d];\n"
        "try { await window.__VELK__.emit('velk-test', d); return 'sent'; } catch (e) { return String(e); }");
    EXPECT_EQ(emitted,
              Value("invalid args `payload` for command `plugin:event|emit`: nested deeper than 127 levels"));
    EXPECT_EQ(page.invoke("set_opacity", {{"opacity", 0.7}}), Value(nullptr));
    EXPECT_NEAR(window_opacity(page.app()), 0.7, kOpacityStep);
  });
}

// Texts keep every character, NUL included, on the clipboard and in documents.
TEST_F(Commands, TextsKeepTheirNulCharacters) {
  PageSession::run([](PageSession& page) {
    ASSERT_TRUE(page.wait_ready());
    const std::string text("a\0b\0", 4);
    ASSERT_EQ(page.invoke("copy_text", {{"text", text}}), Value(nullptr));
    EXPECT_EQ(clipboard(), text);
    ASSERT_EQ(page.invoke("save_settings", {{"settings", {{std::string("k\0", 2), std::string("v\0w", 3)}}}}),
              Value(nullptr));
    EXPECT_EQ(page.invoke("load_settings"), Value({{std::string("k\0", 2), std::string("v\0w", 3)}}));
  });
}

// Synchronous commands keep the page's order even when the first of them is a large document: a load sent
// right behind a save, without waiting for it, reads what that save stored.
TEST_F(Commands, ALoadSentBehindALargeSaveReadsWhatItSaved) {
  PageSession::run([](PageSession& page) {
    ASSERT_TRUE(page.wait_ready());
    auto loaded = page.eval(R"(
      const v = window.__VELK__;
      const doc = { n: 1, rows: Array.from({ length: 100000 }, (_, i) => ({ i, s: 'row ' + i })) };
      const saved = v.invoke('save_settings', { settings: doc });
      const small = v.invoke('save_settings', { settings: { n: 2 } });
      const load = v.invoke('load_settings', {});
      await Promise.all([saved, small]);
      return (await load).n;)");
    EXPECT_EQ(loaded, Value(2));
  });
}

// Settings are written off the main thread, one request after another in the page's order: saves sent in a
// burst end with the last on disk, a load sent behind them reads it, and a failed write still reaches the
// page with the system's text while the loads behind it read what was there before.
TEST_F(Commands, SettingsSavesKeepThePageOrderAndReportTheirFailures) {
  const fs::path settings = home.config_dir() / "settings.json";
  PageSession::run([&](PageSession& page) {
    ASSERT_TRUE(page.wait_ready());
    auto burst = page.eval(R"(
      const v = window.__VELK__;
      const saves = Array.from({ length: 40 }, (_, n) => v.invoke('save_settings', { settings: { n } }));
      const load = v.invoke('load_settings', {});
      const answers = await Promise.all(saves);
      return { answers: answers.every((a) => a === null), loaded: (await load).n };)");
    EXPECT_EQ(burst, Value({{"answers", true}, {"loaded", 39}}));
    EXPECT_EQ(read_file(settings), "{\n  \"n\": 39\n}");

    fs::remove(settings);
    fs::create_directories(settings / "inside");
    auto failed = page.eval(R"(
      const v = window.__VELK__;
      const save = v.invoke('save_settings', { settings: { n: 40 } }).then(() => 'saved', (e) => String(e));
      const load = v.invoke('load_settings', {});
      return { save: await save, load: await load };)");
    EXPECT_EQ(failed, Value({{"save", "Is a directory (os error 21)"}, {"load", nullptr}}));
    EXPECT_TRUE(fs::is_directory(settings / "inside"));
  });
}

// A settings save answers the page only once its write is done: held half-way through the write, it has not
// answered; let go, it answers, and what it wrote is the whole document.
TEST_F(Commands, ASettingsSaveAnswersOnlyOnceItsWriteIsDone) {
  PageSession::run([&](PageSession& page) {
    ASSERT_TRUE(page.wait_ready());
    // Once the page's own start-up save is done, so that the held write is this test's.
    ASSERT_EQ(page.invoke("save_settings", {{"settings", {{"n", 0}}}}), Value(nullptr));
    HeldWrite held(home.config_dir() / "settings.json.tmp");
    ASSERT_TRUE(held.made());
    ASSERT_EQ(
        page.eval("window.__save = window.__VELK__.invoke('save_settings', { settings: { rows: "
                  "'x'.repeat(1 << 20), last: 1 } }).then((value) => ({ value }), (error) => ({ error })); "
                  "return true;"),
        Value(true));
    ASSERT_TRUE(held.begun()) << "the save did not start writing";
    EXPECT_EQ(page.eval("return await Promise.race([window.__save, new Promise((r) => setTimeout(() => "
                        "r('waiting'), 300))]);"),
              Value("waiting"))
        << "answered before its write was done";
    const std::string written = held.drain();
    EXPECT_TRUE(written == "{\n  \"last\": 1,\n  \"rows\": \"" + std::string(1 << 20, 'x') + "\"\n}")
        << written.size() << " bytes: " << written.substr(0, 40);
    auto answered = page.eval("return await window.__save;");
    ASSERT_TRUE(answered) << answered.error();
    EXPECT_TRUE(answered->contains("value") || answered->contains("error")) << answered->dump();
  });
}

// A document of a megabyte or more passes through as text, never built as a value: it is still stored in
// the one form a smaller document is (keys in byte order, numbers and strings as the writer spells them),
// loads back as the page sent it, and is refused whole when some part of it nests too deeply.
TEST_F(Commands, LargeDocumentsAreStoredInTheSameFormAsSmallOnes) {
  const fs::path settings = home.config_dir() / "settings.json";
  const fs::path catalog = home.cache_dir() / "catalog.json";
  PageSession::run([&](PageSession& page) {
    ASSERT_TRUE(page.wait_ready());
    auto sent = page.eval(R"(
      const v = window.__VELK__;
      // Keys in the page's own order, which is not the stored one; strings the writer escapes.
      const rows = Array.from({ length: 30000 }, (_, i) => ({ z: i, id: -i, names: { fr: 'é\n"' + i, en: 'npc\u0001' + i,
        'é': 1, '\u00e8': 2 }, positions: [{ y: 1 / (i + 3), x: i * 1e17, mapId: 1e21 + i }] }));
      const doc = { version: 2, npcs: rows, a: [{}, [], '', 0] };
      await v.invoke('save_catalog', { catalog: doc });
      await v.invoke('save_settings', { settings: doc });
      const loaded = [await v.invoke('load_catalog', {}), await v.invoke('load_settings', {})];
      let deep = 0; for (let i = 0; i < 128; ++i) deep = [deep];
      const refused = [];
      for (const [command, key] of [['save_catalog', 'catalog'], ['save_settings', 'settings']])
        refused.push(await v.invoke(command, { [key]: { rows, deep } }).then(() => 'saved', String));
      return { text: JSON.stringify(doc), loaded: loaded.map((d) => JSON.stringify(d)), refused };)",
                          std::chrono::seconds(120));
    ASSERT_TRUE(sent) << sent.error();
    const std::string text = (*sent)["text"];
    ASSERT_GT(text.size(), 2'000'000u);
    const Value doc = platform::json::parse(text).value();
    EXPECT_EQ(read_file(catalog), platform::json::to_compact(doc).value());
    EXPECT_EQ(read_file(settings), platform::json::to_pretty(doc).value());
    for (const std::string loaded : (*sent)["loaded"]) EXPECT_EQ(platform::json::parse(loaded).value(), doc);
    EXPECT_EQ((*sent)["refused"],
              Value({"invalid args `catalog` for command `save_catalog`: nested deeper than 127 levels",
                     "invalid args `settings` for command `save_settings`: nested deeper than 127 levels"}));
    EXPECT_EQ(read_file(catalog), platform::json::to_compact(doc).value());
  });
}

// The catalogue commands cross as a request body to the "ipc" scheme and come back as its response: a
// catalogue of some 20 MB saves and loads through the page's usual call with script messages shut off, and
// the error texts reach the page unchanged. Any other command still crosses as a script message.
TEST_F(Commands, CataloguesCrossAsRequestBodiesWithTheirAnswersAndErrors) {
  const fs::path catalog = home.cache_dir() / "catalog.json";
  PageSession::run([&](PageSession& page) {
    ASSERT_TRUE(page.wait_ready());
    // Script messages are shut off: whatever still answers came through the scheme.
    auto window = page.app().get_window("main");
    ASSERT_TRUE(window);
    ASSERT_TRUE(on_webview(*window, [](GtkWidget* view) {
      webkit_user_content_manager_unregister_script_message_handler(
          webkit_web_view_get_user_content_manager(WEBKIT_WEB_VIEW(view)), "velk");
    }));
    auto round_trip = page.eval(R"(
      const v = window.__VELK__;
      // Keys in byte order, as the store gives them back.
      const rows = Array.from({ length: 200000 }, (_, i) => ({ id: i, names: { en: 'npc ' + i, fr: 'é' + i },
        positions: [{ mapId: 1e8 + i, x: i % 181 - 90, y: 1 - (i % 90) }] }));
      const doc = { format: 1, npcs: rows, nul: 'a\u0000b' };
      const text = JSON.stringify(doc);
      const saved = await v.invoke('save_catalog', { catalog: doc });
      const loaded = await v.invoke('load_catalog', {});
      const small = await v.invoke('copy_text', { text: 'small' }).then(() => 'answered', () => 'refused');
      return { saved, same: JSON.stringify(loaded) === text, large: text.length > 2e7, small };)",
                                std::chrono::seconds(120));
    ASSERT_TRUE(round_trip) << round_trip.error();
    // A small command goes as a script message, and there is none to take it.
    EXPECT_EQ(*round_trip,
              Value({{"saved", nullptr}, {"same", true}, {"large", true}, {"small", "refused"}}));
    EXPECT_GT(fs::file_size(catalog), 19'000'000u);

    fs::remove(catalog);
    fs::create_directories(catalog / "inside");
    struct Case {
      std::string call, error;
    };
    for (const Case& c : {Case{"v.invoke('save_catalog', { catalog: [1] })", "Is a directory (os error 21)"},
                          Case{"v.invoke('save_catalog', { document: [1] })",
                               "invalid args `catalog` for command `save_catalog`: missing required key"}}) {
      SCOPED_TRACE(c.call);
      auto answer = page.eval(
          "const v = window.__VELK__;\n"
          "try { return { value: await " +
          c.call + " }; } catch (e) { return { error: e }; }");
      EXPECT_EQ(answer, Value({{"error", c.error}}));
    }
    EXPECT_EQ(page.invoke("load_catalog"), Value(nullptr));
  });
}

// The scheme answers only what the bridge would: a POST from the application's own page. Another method, or a
// page of another origin, gets no answer it can read and runs nothing; so does a body without the key that
// only the page's bridge holds, whatever it says, while a script message holding it gets the bridge's answer.
TEST_F(Commands, TheIpcSchemeRefusesWhatIsNotAMessageFromTheOwnPage) {
  const fs::path catalog = home.cache_dir() / "catalog.json";
  PageSession::run([&](PageSession& page) {
    ASSERT_TRUE(page.wait_ready());
    ASSERT_EQ(page.invoke("save_catalog", {{"catalog", "kept"}}), Value(nullptr));
    const std::string fetch = R"(
      const attempt = (init) => fetch('ipc://localhost/', init).then((r) => r.text(), (e) => 'failed: ' + e.name);
      const message = '"save_catalog"\n{"catalog":"replaced"}';)";
    auto own = page.eval(fetch + R"(
      return { get: await attempt({ method: 'GET' }),
               put: await attempt({ method: 'PUT', body: message }),
               garbage: await attempt({ method: 'POST', body: 'garbage' }),
               message: await window.webkit.messageHandlers.velk.postMessage('garbage') };)");
    EXPECT_EQ(own, Value({{"get", "failed: TypeError"},
                          {"put", "failed: TypeError"},
                          {"garbage", "failed: TypeError"},
                          {"message", "e\"malformed command message\""}}));

    // A well-formed message is answered only with the window's key in the request's head and the bridge's
    // own type on its body; the key in front of the body, where a script message carries it, is not enough.
    const std::string key = bridge_key(page.app());
    struct Case {
      std::string what, init, outcome;
    };
    const std::string type = "'Content-Type': 'text/plain;charset=UTF-8'";
    for (const Case& c : {
             Case{"no key", "{ method: 'POST', body: message, headers: { " + type + " } }",
                  "failed: TypeError"},
             Case{"the key in the body", "{ method: 'POST', body: key + message, headers: { " + type + " } }",
                  "failed: TypeError"},
             Case{"another key",
                  "{ method: 'POST', body: message, headers: { " + type +
                      ", 'Velk-Key': key.replace(/./, 'x') } }",
                  "failed: TypeError"},
             Case{"a longer key",
                  "{ method: 'POST', body: message, headers: { " + type + ", 'Velk-Key': key + '0' } }",
                  "failed: TypeError"},
             Case{
                 "the key's first half",
                 "{ method: 'POST', body: message, headers: { " + type + ", 'Velk-Key': key.slice(0, 16) } }",
                 "failed: TypeError"},
             Case{"an OPTIONS request", "{ method: 'OPTIONS' }", "failed: TypeError"},
             Case{"another type",
                  "{ method: 'POST', body: message, headers: { 'Content-Type': 'text/plain', 'Velk-Key': key "
                  "} }",
                  "failed: TypeError"},
             Case{"the key and the type",
                  "{ method: 'POST', body: message, headers: { " + type + ", 'Velk-Key': key } }",
                  "v\"replaced\" was stored"},
         }) {
      SCOPED_TRACE(c.what);
      auto outcome =
          page.eval(fetch + "\nconst key = " + Value(key).dump() + ";\nconst answer = await attempt(" +
                    c.init + ");\nreturn answer === 'vnull' ? 'v\"replaced\" was stored' : answer;");
      EXPECT_EQ(outcome, Value(c.outcome));
      if (c.outcome.starts_with("v"))
        EXPECT_EQ(page.invoke("load_catalog"), Value("replaced"));
      else
        EXPECT_EQ(page.invoke("load_catalog"), Value("kept"));
    }
    ASSERT_EQ(page.invoke("save_catalog", {{"catalog", "kept"}}), Value(nullptr));

    // A page of another origin in a view of its own, on the same web context.
    auto view = platform::main_thread::on_main_wait([] {
      GtkWidget* v = webkit_web_view_new();
      g_object_ref_sink(v);
      webkit_web_view_load_html(WEBKIT_WEB_VIEW(v), "<html><body>elsewhere</body></html>",
                                "http://127.0.0.1/");
      return v;
    });
    ASSERT_TRUE(view);
    ASSERT_TRUE(eventually([&] {
      return platform::main_thread::on_main_wait(
                 [&] { return !webkit_web_view_is_loading(WEBKIT_WEB_VIEW(*view)); })
          .value_or(false);
    }));
    auto done = std::make_shared<std::promise<std::string>>();
    auto result = done->get_future();
    const std::string script = fetch + "\nreturn await attempt({ method: 'POST', body: message });";
    platform::main_thread::on_main([&, script, done] {
      webkit_web_view_call_async_javascript_function(
          WEBKIT_WEB_VIEW(*view), script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
          nullptr, nullptr,
          [](GObject* source, GAsyncResult* r, gpointer data) {
            std::unique_ptr<std::shared_ptr<std::promise<std::string>>> p(
                static_cast<std::shared_ptr<std::promise<std::string>>*>(data));
            JSCValue* value =
                webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), r, nullptr);
            char* text = value ? jsc_value_to_string(value) : nullptr;
            (*p)->set_value(text ? text : "no answer");
            g_free(text);
            if (value) g_object_unref(value);
          },
          new std::shared_ptr<std::promise<std::string>>(done));
    });
    ASSERT_EQ(result.wait_for(kHangLimit), std::future_status::ready);
    EXPECT_EQ(result.get(), "failed: TypeError");
    platform::main_thread::on_main_wait([&] {
      g_object_unref(*view);
      return 0;
    });
    EXPECT_EQ(page.invoke("load_catalog"), Value("kept"));
    EXPECT_EQ(read_file(catalog), "\"kept\"");

    // The key and the type, sent from a sandboxed frame of the own page, whose origin is opaque: the web view
    // sends it to the scheme as it is, and the scheme refuses it for its origin. The frame's script stands in
    // for script that learnt the key.
    auto main_window = page.app().get_window("main");
    ASSERT_TRUE(main_window);
    const std::string frame_script = R"JS((() => {
      if (window === window.top) return;
      fetch('ipc://localhost/', { method: 'POST', body: '"save_catalog"\n{"catalog":"replaced"}',
                                  headers: { 'Content-Type': 'text/plain;charset=UTF-8', 'Velk-Key': )JS" +
                                     Value(key).dump() + R"JS( } })
        .then((r) => r.text(), (e) => 'failed: ' + e.name)
        .then((answer) => window.top.postMessage({ ipcAnswer: answer }, '*'));
    })();)JS";
    ASSERT_TRUE(main_window->with_webview([&](GtkWidget* widget) {
      auto* script = webkit_user_script_new(frame_script.c_str(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                                            WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_END, nullptr, nullptr);
      webkit_user_content_manager_add_script(
          webkit_web_view_get_user_content_manager(WEBKIT_WEB_VIEW(widget)), script);
      webkit_user_script_unref(script);
    }));
    auto sandboxed = page.eval(R"JS(
      const frame = document.createElement('iframe');
      frame.sandbox = 'allow-scripts';
      frame.src = '/frame.html';
      const answered = new Promise((resolve) => window.addEventListener('message', (e) => {
        if (e.data && e.data.ipcAnswer !== undefined) resolve(e.data.ipcAnswer);
      }));
      document.body.append(frame);
      return await answered;)JS");
    ASSERT_TRUE(sandboxed) << sandboxed.error();
    EXPECT_NE(*sandboxed, Value("vnull"));
    EXPECT_EQ(read_file(catalog), "\"kept\"");
  });
}
