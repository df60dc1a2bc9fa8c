// Sub-frames of the page against the command bridge: only the application's own top-level page may command
// it. The frames load one of the application's own addresses (the navigation rules refuse any other, srcdoc
// included). Their script stands in for script that got into a frame; it is placed there as a user script,
// the one way to run script of our choosing inside a frame under the page's content-security policy.
#include <gtest/gtest.h>
#include <webkit2/webkit2.h>

#include "tests/support/desktop.hpp"
#include "tests/support/page_session.hpp"

using namespace testing_support;
using platform::json::Value;

namespace {

const std::string kRefused = "Command copy_text not allowed by ACL";

// In every sub-frame: on "attack", try each road to copy_text and report how each ended ("answered", or the
// error text). On "detach", take the top page's bridge, remove the frame and call through it from the
// detached frame; the top page finds the call's promise in window.__detached.
constexpr const char* kFrameScript = R"JS((() => {
  if (window === window.top) return;
  const top = window.top;
  const text = 'from a frame';
  // The bridge script's message form: the command name and the arguments as JSON texts on two lines, and a
  // reply that is "v" and a value or "e" and an error text.
  const message = JSON.stringify('copy_text') + '\n' + JSON.stringify({ text });
  const post = (handler) => handler.postMessage(message).then(
      (r) => (r[0] === 'e' ? Promise.reject(JSON.parse(r.slice(1))) : r));
  const outcome = (attempt) => Promise.resolve().then(attempt).then(
      () => 'answered', (e) => String(e && e.message !== undefined ? e.message : e));
  window.addEventListener('message', async (event) => {
    if (event.data === 'attack') {
      const results = {
        ownHandler: await outcome(() => post(window.webkit.messageHandlers.velk)),
        ownBridge: await outcome(() => window.__VELK__.invoke('copy_text', { text })),
        topHandler: await outcome(() => post(top.webkit.messageHandlers.velk)),
        topBridge: await outcome(() => top.__VELK__.invoke('copy_text', { text })),
      };
      top.postMessage({ frameResults: results }, '*');
    } else if (event.data === 'detach') {
      const invoke = top.__VELK__.invoke;
      window.frameElement.remove();
      top.__detached = invoke('copy_text', { text });
    }
  });
  top.postMessage({ frameReady: true }, '*');
})();)JS";

void add_frame_script(PageSession& page) {
  auto window = page.app().get_window("main");
  ASSERT_TRUE(window);
  auto added = on_webview(*window, [](GtkWidget* view) {
    auto* content = webkit_web_view_get_user_content_manager(WEBKIT_WEB_VIEW(view));
    auto* script = webkit_user_script_new(kFrameScript, WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                                          WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_END, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
  });
  ASSERT_TRUE(added);
}

// Page script that adds an iframe with `attributes`, waits until the frame's script is ready and sends it
// `order`.
std::string frame_script_body(const std::string& attributes, const std::string& order) {
  return R"JS(
    const next = (pick) => new Promise((resolve) => {
      const on = (e) => { if (e.data && pick(e.data)) { window.removeEventListener('message', on); resolve(e.data); } };
      window.addEventListener('message', on);
    });
    const frame = document.createElement('iframe');
    )JS" +
         attributes + R"JS(
    const ready = next((d) => d.frameReady);
    document.body.append(frame);
    await ready;
    const done = next((d) => d.frameResults);
    frame.contentWindow.postMessage()JS" +
         Value(order).dump() + R"JS(, '*');
    )JS";
}

}  // namespace

TEST(Frames, NeitherASandboxedNorASameOriginFrameCanCallACommand) {
  TempHome home;
  PageSession::run([](PageSession& page) {
    ASSERT_TRUE(page.wait_ready());
    add_frame_script(page);
    struct Case {
      std::string name, attributes;
      bool same_origin;
    };
    // The sandboxed frame first: it cannot reach the top page, which keeps its bridge.
    const Case cases[] = {
        {"sandboxed", "frame.sandbox = 'allow-scripts'; frame.src = '/frame.html';", false},
        {"same-origin", "frame.src = '/frame.html';", true},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      ASSERT_EQ(page.invoke("copy_text", {{"text", "kept"}}), Value(nullptr));
      ASSERT_EQ(clipboard(), "kept");

      auto results = page.eval(frame_script_body(c.attributes, "attack") +
                               "const { frameResults } = await done; frame.remove(); return frameResults;");
      ASSERT_TRUE(results) << results.error();
      ASSERT_TRUE(results->is_object()) << results->dump();
      for (const auto& [road, outcome] : results->items()) EXPECT_NE(outcome, "answered") << road;
      // A message that reaches the native side from a frame is refused as the access table refuses.
      EXPECT_EQ((*results)["ownHandler"], kRefused);
      if (c.same_origin) {
        EXPECT_EQ((*results)["topHandler"], kRefused);
        EXPECT_EQ((*results)["topBridge"], kRefused);
      }
      EXPECT_EQ(clipboard(), "kept");
    }
    // Once a same-origin frame has had script in the page, nothing the page's script asks can be told apart
    // from what the frame planted there: the bridge stays shut until the page is loaded again.
    EXPECT_EQ(page.invoke("copy_text", {{"text", "after"}}), std::unexpected(kRefused));
    EXPECT_EQ(clipboard(), "kept");
  });
}

TEST(Frames, ASameOriginFrameCannotCallThroughTheTopPageAfterRemovingItself) {
  TempHome home;
  PageSession::run([](PageSession& page) {
    ASSERT_TRUE(page.wait_ready());
    add_frame_script(page);
    ASSERT_EQ(page.invoke("copy_text", {{"text", "kept"}}), Value(nullptr));
    auto outcome = page.eval(frame_script_body("frame.src = '/frame.html';", "detach") + R"JS(
      // The frame calls right after removing itself; the removal's record comes after that call.
      await new Promise((resolve) => {
        const seen = new MutationObserver(() => { if (!frame.isConnected) { seen.disconnect(); resolve(); } });
        seen.observe(document.body, { childList: true });
      });
      try { await window.__detached; return 'answered'; } catch (e) { return String(e); })JS");
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_EQ(*outcome, kRefused);
    EXPECT_EQ(clipboard(), "kept");
  });
}
