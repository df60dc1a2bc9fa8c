// The page's way in over the "ipc" scheme, tried as hostile script in the page would: no request body of any
// kind stops the program, a request without the window's bridge key changes nothing, and nothing script can
// define on the page's built-in objects ever sees that key.
#include <gtest/gtest.h>

#include <string>

#include "tests/support/desktop.hpp"
#include "tests/support/page_session.hpp"

using namespace testing_support;
using platform::json::Value;
namespace fs = std::filesystem;

namespace {

class HostilePage : public ::testing::Test {
 protected:
  TempHome home;
};

}  // namespace

// Bodies that hold blobs, each sent with and without the key (in the request's head and in front of the body,
// where a message carries it), are refused, write nothing and leave the program answering.
TEST_F(HostilePage, BodiesHoldingBlobsLeaveTheProgramAliveAndChangeNothing) {
  const fs::path catalog = home.cache_dir() / "catalog.json";
  PageSession::run([&](PageSession& page) {
    ASSERT_TRUE(page.wait_ready());
    ASSERT_EQ(page.invoke("save_catalog", {{"catalog", "kept"}}), Value(nullptr));
    const std::string key = bridge_key(page.app());
    for (const char* kind : {"blob", "empty blob", "file", "form data with a blob"}) {
      for (const bool keyed : {false, true}) {
        SCOPED_TRACE(std::string(kind) + (keyed ? ", with the key" : ", without the key"));
        auto sent = page.eval("const key = " + Value(keyed ? key : "").dump() +
                              ", kind = " + Value(kind).dump() + R"JS(;
            const message = key + '"save_catalog"\n{"catalog":"replaced"}';
            const body = kind === 'blob' ? new Blob([message])
              : kind === 'empty blob' ? new Blob([])
              : kind === 'file' ? new File([message], 'message.txt')
              : (() => { const form = new FormData(); form.append('m', new Blob([message])); return form; })();
            const headers = key ? { 'Velk-Key': key } : {};
            return await fetch('ipc://localhost/', { method: 'POST', body, headers })
              .then((r) => (r.ok ? 'answered' : 'refused'), () => 'refused');)JS");
        EXPECT_EQ(sent, Value("refused"));
        ASSERT_EQ(page.invoke("system_locale").has_value(), true) << "the program stopped answering";
      }
    }
    EXPECT_EQ(page.invoke("load_catalog"), Value("kept"));
    EXPECT_EQ(read_file(catalog), "\"kept\"");
  });
}

// Script that got into the page arms getters for every member a request's parts are read by, on every
// built-in prototype that could be asked, and records what they are asked on; then the page's own bridge
// sends a catalogue (over the scheme) and a clipboard text (as a script message). Neither the records nor
// anything else script can reach holds the key, and what was recorded buys no command.
TEST_F(HostilePage, TheKeyCannotBeReadThroughGettersOnBuiltInPrototypes) {
  PageSession::run([&](PageSession& page) {
    ASSERT_TRUE(page.wait_ready());
    const std::string key = bridge_key(page.app());
    auto seen = page.eval(R"JS(
      const seen = [];
      const record = (what) => { try { seen.push(JSON.stringify(what) ?? String(what)); } catch (e) { seen.push(String(what)); } };
      const members = ['body', 'cache', 'credentials', 'headers', 'integrity', 'keepalive', 'method', 'mode',
                       'priority', 'redirect', 'referrer', 'referrerPolicy', 'signal', 'window', 'duplex',
                       'Content-Type', 'content-type', 'Velk-Key', 'velk-key', Symbol.iterator];
      const protos = [Object.prototype, Array.prototype, String.prototype, Function.prototype];
      const saved = [];
      for (let p = 0; p < protos.length; ++p) {
        for (let m = 0; m < members.length; ++m) {
          const proto = protos[p], name = members[m];
          const before = Object.getOwnPropertyDescriptor(proto, name);
          saved.push([proto, name, before]);
          Object.defineProperty(proto, name, { configurable: true, get() {
            record({ name: String(name), self: this, body: Object.getOwnPropertyDescriptor(Object(this), 'body')?.value,
                     headers: Object.getOwnPropertyDescriptor(Object(this), 'headers')?.value });
            return before ? before.value : undefined;
          } });
        }
      }
      const thenOf = Promise.prototype.then;
      Promise.prototype.then = function (...args) { record({ then: this }); return thenOf.apply(this, args); };
      const v = window.__VELK__;
      const outcomes = [await v.invoke('save_catalog', { catalog: { n: 1 } }), await v.invoke('copy_text', { text: 't' })];
      Promise.prototype.then = thenOf;
      for (let i = saved.length - 1; i >= 0; --i) {
        const [proto, name, before] = saved[i];
        if (before) Object.defineProperty(proto, name, before); else delete proto[name];
      }
      const [saved_, copied] = outcomes;
      return { saved: saved_, copied, seen };)JS");
    ASSERT_TRUE(seen) << seen.error();
    EXPECT_EQ((*seen)["saved"], Value(nullptr)) << "the save did not go through while the getters were armed";
    EXPECT_EQ((*seen)["copied"], Value(nullptr));
    EXPECT_EQ(seen->dump().find(key), std::string::npos) << seen->dump().substr(0, 2000);
    EXPECT_EQ(page.invoke("load_catalog"), Value({{"n", 1}}));
  });
}

// Script in the page replaces the built-ins the bridge calls while it sends a command with functions that
// record who called them, and calls every function so caught with bodies that hold blobs. Nothing is caught,
// nothing reaches the scheme with the key, and the program keeps answering.
TEST_F(HostilePage, ReplacedBuiltInsLearnNoBridgeFunctionToSendBlobsWith) {
  const fs::path catalog = home.cache_dir() / "catalog.json";
  PageSession::run([&](PageSession& page) {
    ASSERT_TRUE(page.wait_ready());
    ASSERT_EQ(page.invoke("save_catalog", {{"catalog", "kept"}}), Value(nullptr));
    auto tried = page.eval(R"JS(
      const caught = new Set();
      const keep = Set.prototype.add.bind(caught);
      let calls = 0;
      const spy = (original) => {
        const replaced = function () {
          ++calls;
          try { if (typeof replaced.caller === 'function') keep(replaced.caller); } catch (e) {}
          return original.apply(this, arguments);
        };
        return replaced;
      };
      const restore = [];
      const replace = (owner, name) => {
        const before = Object.getOwnPropertyDescriptor(owner, name);
        restore.push(() => Object.defineProperty(owner, name, before));
        Object.defineProperty(owner, name, { ...before, value: spy(before.value) });
      };
      for (const name of ['resolve', 'reject', 'all']) replace(Promise, name);
      replace(Promise.prototype, 'then');
      for (const name of ['add', 'delete', 'has', Symbol.iterator]) replace(Set.prototype, name);
      for (const name of ['get', 'set', 'has', 'values']) replace(Map.prototype, name);
      for (const name of ['map', Symbol.iterator]) replace(Array.prototype, name);
      replace(String.prototype, 'slice');
      replace(window, 'String');
      const length = function () {
        ++calls;
        try { if (typeof length.caller === 'function') keep(length.caller); } catch (e) {}
        return 0;
      };
      Object.defineProperty(window, 'length', { get: length, configurable: true });
      restore.push(() => delete window.length);
      const v = window.__VELK__;
      const answers = [await v.invoke('load_catalog'), await v.invoke('system_locale').then((l) => typeof l)];
      for (let i = restore.length - 1; i >= 0; --i) restore[i]();
      const message = '"save_catalog"\n{"catalog":"replaced"}';
      const form = new FormData();
      form.append('m', new Blob([message]));
      const outcomes = [];
      for (const f of caught)
        for (const body of [new Blob([message]), form])
          outcomes.push(await Promise.resolve().then(() => f(body)).then(() => 'answered', () => 'refused'));
      return { calls: calls > 0, answers, caught: [...caught].map(String), outcomes };)JS");
    ASSERT_TRUE(tried) << tried.error();
    EXPECT_EQ((*tried)["calls"], Value(true)) << "the bridge called none of the replaced built-ins";
    EXPECT_EQ((*tried)["answers"], Value({"kept", "string"}));
    EXPECT_EQ((*tried)["caught"], Value::array()) << tried->dump().substr(0, 4000);
    ASSERT_EQ(page.invoke("system_locale").has_value(), true) << "the program stopped answering";
    EXPECT_EQ(page.invoke("load_catalog"), Value("kept"));
    EXPECT_EQ(read_file(catalog), "\"kept\"");
  });
}
