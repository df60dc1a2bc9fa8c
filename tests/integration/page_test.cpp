// The embedded page as the real web view runs it: the policy it receives and what that policy lets through,
// the framework commands it may call, its settings round trip and its update notice.
#include <arpa/inet.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "features/updates/update_state.hpp"
#include "platform/json/writer.hpp"
#include "shell/bindings.hpp"
#include "tests/support/desktop.hpp"
#include "tests/support/page_session.hpp"

using namespace testing_support;
using platform::json::Value;
namespace fs = std::filesystem;

namespace {

// A TCP listener on loopback that no load may reach: a connection that arrives is a load the policy should
// have stopped.
class Listener {
 public:
  // Binding with port 0, left by the zeroed address, makes the kernel pick a free port, and
  // getsockname reads that port back. The order matters, because the port is unknown until bind
  // has run.
  Listener() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    listen(fd_, 16);
    socklen_t len = sizeof addr;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~Listener() { close(fd_); }
  int port() const { return port_; }
  // Polls with a zero timeout, so it reports the state at this moment and doesn't wait. Nothing
  // accepts connections, so one that arrived earlier stays queued and keeps the socket readable. A
  // single call at the end of a test therefore covers the loads started before it.
  bool reached() const {
    pollfd p{fd_, POLLIN, 0};
    return poll(&p, 1, 0) > 0;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// "'sha256-…'" of every script in the page's build output, sorted.
std::vector<std::string> build_script_hashes() {
  std::vector<std::string> hashes;
  for (const auto& entry : fs::recursive_directory_iterator(fs::path(VELK_BINARY_DIR) / "page")) {
    if (entry.path().extension() != ".js") continue;
    std::string bytes = read_file(entry.path());
    GChecksum* sum = g_checksum_new(G_CHECKSUM_SHA256);
    g_checksum_update(sum, reinterpret_cast<const guchar*>(bytes.data()), static_cast<gssize>(bytes.size()));
    guint8 digest[32];
    // An in-out argument: it gives the buffer size going in and holds the number of bytes written
    // coming out, which is the length the base64 step encodes.
    gsize len = sizeof digest;
    g_checksum_get_digest(sum, digest, &len);
    g_checksum_free(sum);
    gchar* b64 = g_base64_encode(digest, len);
    // The single quotes are part of the policy's syntax for a hash source. A 32-byte digest
    // becomes 44 base64 characters, the last one a padding sign. The text is copied into the
    // string, so the GLib buffer can be freed on the next line.
    hashes.push_back("'sha256-" + std::string(b64) + "'");
    g_free(b64);
  }
  // Directory iteration has no defined order, while the policy test compares whole vectors.
  // Sorting gives a stable sequence, and it also means the served policy has to list its hashes in
  // this same order.
  std::ranges::sort(hashes);
  return hashes;
}

// Splits at semicolons, then at whitespace. For example, "img-src 'self' data:; font-src 'self'"
// gives img-src the two sources 'self' and data:, and font-src the single source 'self'. Sources
// keep their order in the header, and a directive that appears twice has both lists joined under
// one key.
std::map<std::string, std::vector<std::string>> parse_policy(const std::string& header) {
  std::map<std::string, std::vector<std::string>> directives;
  std::stringstream in(header);
  for (std::string part; std::getline(in, part, ';');) {
    std::stringstream words(part);
    std::string name, source;
    words >> name;
    auto& sources = directives[name];
    while (words >> source) sources.push_back(source);
  }
  return directives;
}

// Turns text into a script literal, with its surrounding quotes and escapes, by dumping it as a
// JSON string. Callers splice the result into script source without adding quotes of their own.
std::string js(const std::string& text) {
  return Value(text).dump();
}

// Reloads the page and waits until the new page has finished its start-up.
bool reload(PageSession& page) {
  // The mark lives on the old window object and vanishes with it, which tells the new page from
  // the old one. The reload is put off with a timer so that this script can return its answer
  // before the page it runs in is torn down.
  if (!page.eval("window.__stale = true; setTimeout(() => location.reload(), 0); return null;")) return false;
  // The ready flag alone would not do, since the old page has it set too until it is replaced. An
  // evaluation that fails, as can happen in the middle of the navigation, counts as not ready yet
  // and is tried again.
  return eventually([&] {
    auto r = page.eval("return !window.__stale && document.documentElement.dataset.ready === '1';",
                       std::chrono::seconds(20));
    return r && *r == true;
  });
}

// Waits until a selector matches in the page and returns its text.
std::optional<std::string> wait_for_text(PageSession& page, const std::string& selector,
                                         const std::string& wanted = "") {
  std::optional<std::string> found;
  eventually([&] {
    // A missing element comes back as null, which is not a string, so polling goes on. An element
    // with empty text does count as found when no particular text is wanted.
    auto r =
        page.eval("const e = document.querySelector(" + js(selector) + "); return e ? e.textContent : null;");
    if (!r || !r->is_string()) return false;
    found = r->get<std::string>();
    return wanted.empty() ? true : *found == wanted;
  });
  return found;
}

}  // namespace

// Fetches the page under several paths from inside the page itself, compares the policies they
// carry with the hashes computed from the build output, then fetches the scripts and style sheets
// the document refers to and expects no policy header on them.
TEST(PagePolicy, PageAnswersCarryThePolicyWithEveryBuildScriptHashAndItsFilesCarryNone) {
  TempHome home;
  const auto hashes = build_script_hashes();
  ASSERT_FALSE(hashes.empty());
  PageSession::run([&](PageSession& page) {
    ASSERT_TRUE(page.wait_ready());
    // The page itself, its own address, the bare root and paths the table does not hold all answer the page.
    auto answers = page.eval(R"JS(
      const out = {};
      for (const p of ['/', '/index.html', location.href, '/settings/profile', '/assets/missing.js', '/INDEX.HTML']) {
        const r = await fetch(p);
        out[p] = { status: r.status, type: r.headers.get('content-type'),
                   policy: r.headers.get('content-security-policy'), page: (await r.text()).includes('<div id="app">') };
      }
      return out;)JS");
    ASSERT_TRUE(answers) << answers.error();
    std::optional<std::string> policy;
    for (const auto& [path, a] : answers->items()) {
      SCOPED_TRACE(path);
      EXPECT_EQ(a["status"], 200);
      EXPECT_EQ(a["type"], "text/html");
      EXPECT_EQ(a["page"], true);
      ASSERT_TRUE(a["policy"].is_string());
      // The first answer becomes the reference for the others, so the detailed checks after the
      // loop need to parse one policy only.
      if (!policy) policy = a["policy"].get<std::string>();
      EXPECT_EQ(a["policy"], *policy) << "every page answer carries the same policy";
    }
    ASSERT_TRUE(policy);
    auto directives = parse_policy(*policy);
    // The comparison is exact: 'self' first, then the sorted hashes. A missing hash, an extra
    // source or a different order fails it.
    std::vector<std::string> script_src{"'self'"};
    script_src.insert(script_src.end(), hashes.begin(), hashes.end());
    EXPECT_EQ(directives["script-src"], script_src) << *policy;
    EXPECT_EQ(directives["style-src"], (std::vector<std::string>{"'self'", "'unsafe-inline'"})) << *policy;

    // The files the page loads: scripts (modules and preloads) and style sheets.
    auto files = page.eval(R"JS(
      const urls = [...document.querySelectorAll('script[src]')].map(s => s.src)
        .concat([...document.querySelectorAll('link[href]')].map(l => l.href));
      const out = {};
      for (const u of urls) {
        const r = await fetch(u);
        out[u] = { status: r.status, type: r.headers.get('content-type'), policy: r.headers.get('content-security-policy') };
      }
      return out;)JS");
    ASSERT_TRUE(files) << files.error();
    // The loop below would pass on an empty list, so these flags make sure that at least one
    // script and one style sheet were really fetched.
    bool script = false, style = false;
    for (const auto& [url, f] : files->items()) {
      SCOPED_TRACE(url);
      EXPECT_EQ(f["status"], 200);
      // Reading an absent header in the page gives null, which arrives here as a JSON null,
      // whereas an empty policy would arrive as a string.
      EXPECT_TRUE(f["policy"].is_null()) << f["policy"];
      script |= f["type"] == "text/javascript";
      style |= f["type"] == "text/css";
    }
    EXPECT_TRUE(script && style) << files->dump();
  });
}

// Starts one forbidden load after another in the same page and waits for the violation event of
// each. The listener is checked once at the end: an event shows that the policy objected, and an
// untouched socket shows that nothing was sent.
TEST(PagePolicy, LoadsFromOutsideThePolicyRaiseAViolationAndReachNothing) {
  TempHome home;
  Listener web_host;
  const std::string origin = "http://127.0.0.1:" + std::to_string(web_host.port());
  // The same plain listener serves for https, because a TCP connection would have to arrive before
  // any TLS handshake could begin.
  const std::string secure_origin = "https://127.0.0.1:" + std::to_string(web_host.port());
  struct Case {
    const char* what;
    // The name the violation event reports as its effective directive. For elements this is the
    // longer form, such as style-src-elem, even where the policy itself falls back to style-src.
    const char* directive;
    std::string script;  // starts the load; may await it, failures are expected
  };
  // The scripts differ in how the load gets going. The background image needs the getComputedStyle
  // call to have its style resolved, and the image resolves on load and on error alike, so a
  // refused load doesn't leave the script waiting.
  const std::vector<Case> cases{
      {"fetch over http", "connect-src", "await fetch(" + js(origin + "/npcs") + ");"},
      {"fetch over https", "connect-src", "await fetch(" + js(secure_origin + "/npcs") + ");"},
      {"websocket", "connect-src",
       "new WebSocket(" + js("ws://127.0.0.1:" + std::to_string(web_host.port())) + ");"},
      {"image", "img-src",
       "await new Promise((ok) => { const i = new Image(); i.onload = i.onerror = ok; i.src = " +
           js(origin + "/portrait.png") + "; document.body.append(i); });"},
      {"css background image", "img-src",
       "const d = document.createElement('div'); d.style.width = d.style.height = '4px'; "
       "d.style.backgroundImage = "
       "'url(" +
           origin + "/bg.png)'; document.body.append(d); getComputedStyle(d).backgroundImage;"},
      {"font", "font-src", "await new FontFace('remote', 'url(" + origin + "/f.woff2)').load();"},
      {"style sheet", "style-src-elem",
       "const l = document.createElement('link'); l.rel = 'stylesheet'; l.href = " + js(origin + "/x.css") +
           "; document.head.append(l);"},
      {"inline script", "script-src-elem",
       "const s = document.createElement('script'); s.textContent = 'window.__inlineRan = true;'; "
       "document.body.append(s);"},
  };
  PageSession::run([&](PageSession& page) {
    ASSERT_TRUE(page.wait_ready());
    for (const auto& c : cases) {
      SCOPED_TRACE(c.what);
      // The handler is attached before the load starts so that an early event isn't missed, and
      // removed afterwards so that it doesn't outlive its case. The case's script sits in a try
      // block because a refused load may throw, as fetch does, and the event still has to be
      // collected then.
      auto r = page.eval(R"JS(
        const seen = [];
        const note = (e) => seen.push({ directive: e.effectiveDirective, blocked: e.blockedURI });
        document.addEventListener('securitypolicyviolation', note);
        try { )JS" + c.script +
                         R"JS( } catch (e) {}
        // Every case is refused with one violation, which may come after the load was started.
        while (seen.length === 0) await new Promise((ok) => setTimeout(ok, 25));
        document.removeEventListener('securitypolicyviolation', note);
        return { seen, inlineRan: window.__inlineRan === true };)JS");
      ASSERT_TRUE(r) << r.error();
      const auto& seen = (*r)["seen"];
      EXPECT_EQ(seen.size(), 1u) << r->dump();
      // The count above is a soft check, so execution continues with an empty list, and indexing
      // it has to be guarded.
      if (!seen.empty()) {
        EXPECT_EQ(seen[0]["directive"], std::string(c.directive));
      }
      // The page is shared by the cases, so this flag would stay set once an inline script had
      // run. It is expected to be false after every case, not just the inline one.
      EXPECT_EQ((*r)["inlineRan"], false);
    }
    EXPECT_FALSE(web_host.reached()) << "a blocked load left the page";
  });
}

// The counterpart to the refused loads: it uses what the page depends on and expects no violation
// event at all.
TEST(PagePolicy, PortraitImagesDataUrlsAndInlineStylesAreAllowed) {
  TempHome home;
  PageSession::run([](PageSession& page) {
    ASSERT_TRUE(page.wait_ready());
    // Inline style is tried in both its forms, a style element and a style attribute, each setting
    // a different property so that the results can be told apart. The pause before returning gives
    // late violation events time to arrive, since their absence is what is being tested.
    auto r = page.eval(R"JS(
      const seen = [];
      document.addEventListener('securitypolicyviolation', (e) => seen.push(e.effectiveDirective + ' ' + e.blockedURI));
      const image = (src) => new Promise((ok) => {
        const i = new Image(); i.onload = () => ok('load'); i.onerror = () => ok('error'); i.src = src; });
      // Only the policy matters for the portrait: the scheme answers whatever status it can.
      const portrait = await image('portrait://localhost/123.png');
      const data = await image('data:image/gif;base64,R0lGODlhAQABAIAAAAAAAP///yH5BAEAAAAALAAAAAABAAEAAAIBRAA7');
      const sheet = document.createElement('style');
      sheet.textContent = '.probe-sheet { margin-left: 7px; }';
      document.head.append(sheet);
      const d = document.createElement('div');
      d.className = 'probe-sheet';
      d.setAttribute('style', 'padding-top: 5px');
      document.body.append(d);
      const css = getComputedStyle(d);
      await new Promise((ok) => setTimeout(ok, 300));
      return { seen, portrait, data, attribute: css.paddingTop, sheet: css.marginLeft };)JS");
    ASSERT_TRUE(r) << r.error();
    // The portrait's own result isn't asserted. It shows up in the dumped answer if this check
    // fails, next to the violations.
    EXPECT_EQ((*r)["seen"], Value::array()) << r->dump();
    EXPECT_EQ((*r)["data"], "load");
    EXPECT_EQ((*r)["attribute"], "5px");
    EXPECT_EQ((*r)["sheet"], "7px");
  });
}

// Calls framework commands from the page the way its own scripts could, and separates those
// refused by the access list from the one that is granted.
TEST(PagePermissions, FrameworkServicesAreRefusedAndWindowDraggingIsCarriedOut) {
  TempHome home;
  PageSession::run([](PageSession& page) {
    ASSERT_TRUE(page.wait_ready());
    struct Refused {
      const char* key;
      Value args;
    };
    const std::vector<Refused> refused{
        {"plugin:clipboard-manager|write_text", {{"text", "refused-clipboard-text"}}},
        {"plugin:opener|open_url", {{"url", "https://127.0.0.1:9/"}}},
        {"plugin:updater|check", Value::object()},
        {"plugin:global-shortcut|register", {{"shortcuts", {"ctrl+alt+q"}}}},
        {"plugin:window|set_position", {{"value", {{"Physical", {{"x", 0}, {"y", 0}}}}}}},
    };
    for (const auto& c : refused) {
      auto r = page.invoke(c.key, c.args);
      ASSERT_FALSE(r) << c.key << " answered " << r->dump();
      // Matching the full message shows that the access list refused the call. A command that ran
      // and then failed, for example on its arguments, would give a different error and must not
      // pass for a refusal.
      EXPECT_EQ(r.error(), std::string("Command ") + c.key + " not allowed by ACL");
    }
    // Refused means not run: the text never reached the clipboard.
    EXPECT_EQ(run({"xclip", "-o", "-selection", "clipboard"}).find("refused-clipboard-text"),
              std::string::npos);

    // Belongs to the same window plugin as the refused set_position, so the pair shows that
    // permission is given per command and not for the plugin as a whole.
    auto drag = page.invoke("plugin:window|start_dragging");
    ASSERT_TRUE(drag) << drag.error();
    EXPECT_TRUE(drag->is_null());
  });
}

// Puts a document on disk, reloads the page and compares what the page wrote back and how opaque
// the window became. The cases share one session, so the window's opacity carries over from one to
// the next.
TEST(PageSettings, StoredDocumentIsKeptWholeOrReplacedByAnEmptyOneAndItsOpacityApplied) {
  TempHome home;
  const fs::path file = home.config_dir() / "settings.json";
  struct Case {
    const char* what;
    std::optional<std::string> stored;  // nothing: no file
    std::optional<std::string> kept;    // the document the page writes back; nothing: "{}"
    // The opacity expected on the window, which can differ from the stored one. Nothing means that
    // the document holds no usable number and the window must stay as it was.
    std::optional<double> opacity;
  };
  const std::string whole =
      R"({"zaapFor":{"1201":"zaap-154642"},"schemaVersion":2,"opacity":0.45,"language":"de",)"
      R"("profiles":[{"id":"p1","name":"Ærø \"quoted\" \\ \u0001 ✓ 😀","favourites":[12,-7,1.5e300,0.1]}],)"
      R"("unknownKey":{"nested":[[],{},null,true,false]},"header":{"compact":true}})";
  // The order counts. The first case sets 0.45, which must survive the following ones up to the
  // missing file; then a stored 0.1 is raised to 0.3 on the window while the file keeps 0.1; the
  // last case must leave that 0.3 in place.
  const std::vector<Case> cases{
      {"object with every kind of value", whole, whole, 0.45},
      {"array", "[1,2]", std::nullopt, std::nullopt},
      {"string", R"("settings")", std::nullopt, std::nullopt},
      {"null", "null", std::nullopt, std::nullopt},
      {"malformed", R"({"opacity":0.5,)", std::nullopt, std::nullopt},
      {"no file", std::nullopt, std::nullopt, std::nullopt},
      {"another opacity, below the floor", R"({"opacity":0.1})", R"({"opacity":0.1})", 0.3},
      {"opacity as text", R"({"opacity":"0.9"})", R"({"opacity":"0.9"})", std::nullopt},
  };
  PageSession::run([&](PageSession& page) {
    ASSERT_TRUE(page.wait_ready());
    double opacity = window_opacity(page.app());
    for (const auto& c : cases) {
      SCOPED_TRACE(c.what);
      std::error_code ec;
      // Removing the file first keeps the previous case's document from leaking into the one that
      // wants no file. The error code overload doesn't throw if removal fails.
      fs::remove(file, ec);
      if (c.stored) write_file(file, *c.stored);
      ASSERT_TRUE(reload(page));
      // The expected text is the kept document parsed and printed again, so the file is compared
      // byte for byte, layout included. There is no polling here: the check relies on the page
      // having written the file before it sets its ready flag.
      auto expected = platform::json::to_pretty(Value::parse(c.kept.value_or("{}")));
      ASSERT_TRUE(expected);
      EXPECT_EQ(read_file(file), *expected);
      if (c.opacity) opacity = *c.opacity;  // otherwise the window keeps the opacity it had
      // The tolerance is about 0.004, so for 0.45 anything from roughly 0.446 to 0.454 passes.
      EXPECT_NEAR(window_opacity(page.app()), opacity, 1.0 / 255);
    }
  });
}

// Follows one update from announcement to restart: the notice appears, isn't doubled, comes back
// after a reload, and its button saves the settings before the application ends. The settings are
// written before the session starts so that the page loads them at start-up.
TEST(PageUpdateNotice, InstalledUpdateRestartsAfterSavingTheSettings) {
  TempHome home;
  const fs::path file = home.config_dir() / "settings.json";
  write_file(file, R"({"theme":"dark","opacity":0.8})");
  PageSession::run([&](PageSession& page) {
    ASSERT_TRUE(page.wait_ready());
    EXPECT_EQ(page.eval("return document.querySelectorAll('.notice').length;"), Value(0));
    velk_ithra_lib::updates::UpdateReady ready{"2.8.0", true};
    // Recording and emitting are separate steps. The event reaches the page that is loaded now,
    // while the record is what the reloaded page finds later, as nothing is emitted again after
    // the reload.
    record_update(page.app(), ready);
    velk_ithra_lib::emit_update_ready(page.app(), ready);
    auto action = wait_for_text(page, ".notice .notice-action");
    ASSERT_TRUE(action) << "no notice";
    EXPECT_EQ(*action, "Restart");
    EXPECT_NE(wait_for_text(page, ".notice .notice-text")->find("2.8.0"), std::string::npos);
    // A second announcement does not add a second notice.
    velk_ithra_lib::emit_update_ready(page.app(), ready);
    // A script queued after an emission runs after its delivery.
    EXPECT_EQ(page.eval("return document.querySelectorAll('.notice').length;"), Value(1));

    // An update found before the page listened is shown from the pending update.
    ASSERT_TRUE(reload(page));
    EXPECT_EQ(wait_for_text(page, ".notice .notice-action"), "Restart");

    // The click first saves the settings, then restarts: the application leaves its event loop.
    fs::remove(file);
    // The settings file has just been deleted, so its return with the original contents can only
    // come from a save made after the click. The script returns without waiting for the save,
    // hence the polling below.
    ASSERT_TRUE(page.eval("document.querySelector('.notice .notice-action').click(); return null;"));
    const std::string saved = *platform::json::to_pretty(Value::parse(R"({"theme":"dark","opacity":0.8})"));
    EXPECT_TRUE(eventually([&] { return read_file(file) == saved; })) << read_file(file);
    EXPECT_TRUE(eventually([&] { return !page.app().get_window("main").has_value(); }))
        << "the restart did not end the loop";
  });
}

// With the flag false the notice offers a download in place of a restart. The test swaps the
// desktop's URL opener for a script that logs its arguments, and reads that log after the click.
TEST(PageUpdateNotice, UpdateThatCannotBeInstalledOpensTheDownloadPage) {
  TempHome home;
  // The desktop's URL handler, as the program finds it on PATH, only records what it was given.
  const fs::path bin = home.path() / "bin";
  const fs::path opened = home.path() / "opened";
  // Writes each argument on a line of its own and appends. The exact comparison below therefore
  // also fails if the opener is run twice or is handed an extra argument.
  write_file(bin / "xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" + opened.string() + "'\n");
  // The shell script needs its execute bit to be started by name through PATH.
  fs::permissions(bin / "xdg-open", fs::perms::owner_all);
  // The directory goes in front so that this script is found before an installed xdg-open, and the
  // rest of PATH stays for other programs. It is set before the session starts so that the
  // application sees it.
  setenv("PATH", (bin.string() + ":" + std::getenv("PATH")).c_str(), 1);
  PageSession::run([&](PageSession& page) {
    ASSERT_TRUE(page.wait_ready());
    velk_ithra_lib::emit_update_ready(page.app(), {"2.8.0", false});
    ASSERT_EQ(wait_for_text(page, ".notice .notice-action"), "Download");
    ASSERT_TRUE(page.eval("document.querySelector('.notice .notice-action').click(); return null;"));
    EXPECT_TRUE(eventually([&] { return read_file(opened) == "https://velkithra.app/tools/velk\n"; }))
        << read_file(opened);
    // Also requires the error element to exist, because reading the text of a missing one would
    // throw in the page. An empty text means that no failure was reported to the user.
    EXPECT_EQ(page.eval("return document.querySelector('.notice .notice-error').textContent;"), Value(""));
  });
}
