/*
 * Checks how a table of brotli-compressed files is looked up, unpacked and turned into responses
 * that carry a key, a body, a MIME type and, for HTML, a Content-Security-Policy. Fixture supplies
 * a small table whose plain text is known, so provider and responder results can be compared with
 * what went in. The EmbeddedPage tests put the program's real table and policy through the same
 * calls and recompute the script digests from the unpacked bodies. They read the page's HTML with
 * small string scanners, which have a test of their own because a scanner that finds nothing would
 * let the page checks pass.
 */
#include <brotli/encode.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cctype>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "manifest/embedded_assets.hpp"
#include "manifest/security_policy.hpp"
#include "platform/assets/asset_provider.hpp"
#include "platform/assets/asset_server.hpp"

namespace platform::assets {
namespace {

std::vector<std::uint8_t> bytes(std::string_view s) {
  return {s.begin(), s.end()};
}
std::string text(const std::vector<std::uint8_t>& b) {
  return {b.begin(), b.end()};
}

// Compresses with fixed settings, so the same text gives the same bytes on each call. The table
// order test depends on that when it compresses a body again to compare it with the stored one.
std::vector<std::uint8_t> brotli(std::string_view s) {
  std::vector<std::uint8_t> out(BrotliEncoderMaxCompressedSize(s.size()) + 64);
  // In and out value: the encoder reads it as the room in the buffer and overwrites it with the
  // bytes written, which is why the buffer is cut to it afterwards.
  std::size_t size = out.size();
  EXPECT_TRUE(BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, s.size(),
                                    reinterpret_cast<const std::uint8_t*>(s.data()), &size, out.data()));
  out.resize(size);
  return out;
}

// Both lengths are spelled out because the second literal starts with a zero byte; built from the
// bare pointer it would be an empty string. The result is the 8-byte PNG signature and the first 8
// bytes of the IHDR chunk, enough to be recognised but not a whole image.
const std::string kPng = std::string("\x89PNG\r\n\x1a\n", 8) + std::string("\0\0\0\rIHDR", 8);
// Compresses far better than four to one, so decompression has to grow its buffer several times.
const std::string kLarge(300'000, 'x');

// The order of the members matters: provider's initializer reads files through this, and members
// are initialized in declaration order, so files has to stay first.
struct Fixture {
  std::vector<std::pair<std::string, std::string>> files = {
      {"/index.html", "<!doctype html><title>page</title>"},
      {"/assets/app.js", "console.log(1)"},
      {"/assets/app.css", "body{}"},
      {"/about.html", "<p>about</p>"},
      {"/docs/index.html", "<p>docs</p>"},
      {"/assets/logo.bin", kPng},
      {"/assets/large.js", kLarge},
      {"/assets/empty.txt", ""},
      {"/notes.txt", "<!doctype html><script>alert(1)</script>"},
  };
  AssetProvider provider = [this] {
    AssetRecord record;
    // Entries go in unsorted, in the order of files; the iterate test compares the two lists index
    // by index.
    for (const auto& [key, body] : files) record.table.push_back({key, brotli(body)});
    record.hashes.global = {"'sha256-A'", "'sha256-B'"};
    record.hashes.per_page["/about.html"] = {"'sha256-C'"};
    // An empty list of its own, while "/docs/index.html" has no entry at all. The hash test
    // expects the global list alone for both.
    record.hashes.per_page["/index.html"] = {};
    return AssetProvider(std::move(record));
  }();
};

TEST(AssetProvider, GetLooksUpExactlyAndDecompressesIntoAFreshBuffer) {
  Fixture f;
  // Includes "/assets/empty.txt", where the result must be an empty buffer and not nullopt: an
  // empty file is still a file.
  for (const auto& [key, body] : f.files) EXPECT_EQ(f.provider.get(key), bytes(body)) << key;
  EXPECT_EQ(f.provider.get("index.html"), f.provider.get("/index.html"));
  EXPECT_EQ(f.provider.get("assets/app.js"), bytes("console.log(1)"));
  // Only a missing leading slash is forgiven. Case, spaces, doubled slashes and shortened names
  // all miss, and get adds no ".html" or "index.html"; that fallback belongs to respond.
  for (auto miss : {"/Index.html", "/assets/App.js", "/INDEX.HTML", "/", "", "/index.html ", "/assets/",
                    "//index.html", "/index", "index.htm"})
    EXPECT_EQ(f.provider.get(miss), std::nullopt) << miss;
  // Two gets of one key are two buffers: nothing is shared or cached.
  auto a = f.provider.get("/assets/app.js"), b = f.provider.get("/assets/app.js");
  // Both results are still alive here and the body is not empty, so equal addresses could only
  // mean shared storage.
  EXPECT_NE(a->data(), b->data());
}

TEST(AssetProvider, IterateGivesTheTableInOrderWithItsStoredBytes) {
  Fixture f;
  auto entries = f.provider.iterate();
  // Fatal on a mismatch, since the loop below uses one index for both lists.
  ASSERT_EQ(entries.size(), f.files.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    EXPECT_EQ(entries[i].key, f.files[i].first);
    EXPECT_EQ(entries[i].compressed, brotli(f.files[i].second));
  }
}

TEST(AssetProvider, PageHashesAreTheGlobalListThenThePagesOwn) {
  Fixture f;
  using V = std::vector<std::string>;
  EXPECT_EQ(f.provider.page_hashes("/about.html"), (V{"'sha256-A'", "'sha256-B'", "'sha256-C'"}));
  EXPECT_EQ(f.provider.page_hashes("/index.html"), (V{"'sha256-A'", "'sha256-B'"}));
  EXPECT_EQ(f.provider.page_hashes("/docs/index.html"), (V{"'sha256-A'", "'sha256-B'"}));
}

TEST(AssetProvider, DamagedBodiesDecompressToNothing) {
  auto good = brotli("some text that is long enough to matter, some text that is long enough to matter");
  // Without its last three bytes the stream never reaches its end marker, so whatever was unpacked
  // up to there must be dropped rather than returned as a short body.
  auto truncated = std::vector<std::uint8_t>(good.begin(), good.end() - 3);
  auto trailing = good;
  // The stream before this byte is complete and valid; the leftover byte alone must make the
  // result nullopt.
  trailing.push_back(0x42);
  std::vector<std::uint8_t> garbage = {0xff, 0xff, 0xff, 0xff, 0x00};
  EXPECT_NE(decompress(good), std::nullopt);
  EXPECT_EQ(decompress(truncated), std::nullopt);
  EXPECT_EQ(decompress(trailing), std::nullopt);
  EXPECT_EQ(decompress(garbage), std::nullopt);
  // Zero bytes are not a brotli stream. Even an empty text compresses to at least one byte, so
  // this differs from the empty file in the fixture.
  EXPECT_EQ(decompress({}), std::nullopt);
}

TEST(AssetResponder, EveryPathEndsAtAFileOrThePage) {
  Fixture f;
  struct Case {
    std::string path, key;
  };
  // The exact key wins if there is one. Otherwise the path may name a page without its ending, as
  // "/about" does for "/about.html" and "/docs" for "/docs/index.html", and whatever still has no
  // match gets "/index.html". A missing script therefore yields the page, not an error.
  const std::vector<Case> cases = {
      {"/", "/index.html"},
      {"", "/index.html"},
      {"/index.html", "/index.html"},
      {"/assets/app.js", "/assets/app.js"},
      {"assets/app.js", "/assets/app.js"},
      {"/about", "/about.html"},
      {"/docs", "/docs/index.html"},
      {"/docs/", "/index.html"},  // "/docs//index.html" is not a key
      {"/assets/missing-Abc123.js", "/index.html"},
      {"/Assets/App.js", "/index.html"},
      {"/assets/app.js?v=1", "/index.html"},  // the scheme handler passes the path alone
  };
  for (const auto& c : cases) {
    auto r = respond(f.provider, {}, c.path);
    ASSERT_TRUE(r) << c.path;
    EXPECT_EQ(r->key, c.key) << c.path;
    EXPECT_EQ(r->body, f.provider.get(c.key)) << c.path;
  }
  // With an empty table even the last resort "/index.html" is missing, the one case here in which
  // there is no response.
  EXPECT_EQ(respond(AssetProvider({}), {}, "/"), std::nullopt);
}

TEST(AssetResponder, MimeFromContentThenExtension) {
  Fixture f;
  struct Case {
    std::string path, mime;
  };
  const std::vector<Case> cases = {
      {"/", "text/html"},
      {"/assets/app.js", "text/javascript"},
      {"/assets/large.js", "text/javascript"},
      {"/assets/app.css", "text/css"},
      {"/assets/logo.bin", "image/png"},    // content decides when it shows a type
      {"/assets/empty.txt", "text/plain"},  // no content at all: the extension
      {"/notes.txt", "text/plain"},         // markup is never sniffed into a page without a policy
  };
  for (const auto& c : cases) EXPECT_EQ(respond(f.provider, {}, c.path)->mime_type, c.mime) << c.path;

  // Called directly, the function needs no table entry. A PNG signature beats the ".js" ending,
  // and without a known ending the bytes decide between text and octet-stream. HTML markup under
  // ".htm" stays plain text.
  EXPECT_EQ(mime_type("/x.js", bytes(kPng)), "image/png");
  EXPECT_EQ(mime_type("/blob", bytes(std::string("\x01\x02\x03", 3))), "application/octet-stream");
  EXPECT_EQ(mime_type("/readme", bytes("plain words")), "text/plain");
  EXPECT_EQ(mime_type("/page.htm", bytes("<html></html>")), "text/plain");
}

TEST(AssetResponder, OnlyHtmlResponsesCarryThePolicy) {
  Fixture f;
  CspDirectives csp = {{"default-src", "'self'"}};
  // What counts is the file served, not the path asked for: "/missing.js" falls back to
  // "/index.html" and so carries the policy.
  for (auto path : {"/", "/about", "/docs", "/missing.js"})
    EXPECT_TRUE(respond(f.provider, csp, path)->content_security_policy) << path;
  for (auto path : {"/assets/app.js", "/assets/app.css", "/assets/logo.bin", "/notes.txt"})
    EXPECT_FALSE(respond(f.provider, csp, path)->content_security_policy) << path;
  // The hashes are those of the resolved key "/about.html", global ones first, although the path
  // asked for was "/about".
  EXPECT_EQ(respond(f.provider, csp, "/about")->content_security_policy,
            "default-src 'self'; script-src 'self' 'sha256-A' 'sha256-B' 'sha256-C'");
}

TEST(CspComposition, ScriptHashesGoIntoScriptSrcAfterSelf) {
  using V = std::vector<std::string>;
  struct Case {
    CspDirectives csp;
    V hashes;
    std::string header;
  };
  // With hashes present, 'self' is added to script-src only if it is not there yet, and the hashes
  // follow in the order given. Runs of white space in a value shrink to one space and its ends are
  // trimmed.
  const std::vector<Case> cases = {
      {{{"default-src", "'self'"}}, {"'sha256-A'"}, "default-src 'self'; script-src 'self' 'sha256-A'"},
      {{{"script-src", "'self'"}}, {"'sha256-A'"}, "script-src 'self' 'sha256-A'"},
      {{{"script-src", "https://x 'self'"}}, {"'sha256-A'"}, "script-src https://x 'self' 'sha256-A'"},
      {{{"script-src", "https://x"}},
       {"'sha256-A'", "'sha256-B'"},
       "script-src https://x 'self' 'sha256-A' 'sha256-B'"},
      {{{"default-src", "'self'"}}, {}, "default-src 'self'"},  // no hashes: no script-src is made
      {{{"img-src", "  'self'   data: "}}, {}, "img-src 'self' data:"},
      {{}, {}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(compose_csp(c.csp, c.hashes), c.header);
}

// The real page as the program embeds it.
std::string hash_source(const std::vector<std::uint8_t>& b) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(b.data(), b.size(), digest);
  // 32 digest bytes encode to 44 base64 characters, and EVP_EncodeBlock adds a terminating zero,
  // so 45 bytes are used. The conversion to std::string relies on that zero.
  unsigned char b64[64];
  EVP_EncodeBlock(b64, digest, SHA256_DIGEST_LENGTH);
  return "'sha256-" + std::string(reinterpret_cast<char*>(b64)) + "'";
}

TEST(EmbeddedPage, PolicyHeaderListsEveryScriptsDigest) {
  AssetProvider provider(velk_ithra_lib::manifest::embedded_assets());
  auto policy = velk_ithra_lib::manifest::security_policy();
  auto page = respond(provider, policy.csp, "/");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->key, "/index.html");
  EXPECT_EQ(page->mime_type, "text/html");

  std::vector<std::string> hashes;
  for (const auto& entry : provider.iterate())
    if (entry.key.ends_with(".js")) hashes.push_back(hash_source(*provider.get(entry.key)));
  // Without this, a table with no scripts would compare two empty lists and pass.
  ASSERT_FALSE(hashes.empty());
  // page_hashes must return the digests in byte order, whatever the order of the files in the
  // table.
  std::ranges::sort(hashes);
  EXPECT_EQ(provider.page_hashes("/index.html"), hashes);
  // 8 characters for the opening quote and "sha256-", 44 for the base64 text and 1 for the closing
  // quote make 53.
  for (const auto& h : hashes) EXPECT_EQ(h.size(), 53u);

  std::string script_src = "script-src 'self'";
  for (const auto& h : hashes) script_src += " " + h;
  // The directives are expected in order of their names, with script-src, built above, between
  // img-src and style-src.
  EXPECT_EQ(*page->content_security_policy,
            "connect-src 'self' ipc: http://ipc.localhost https://api.ithradb.com; "
            "default-src 'self' ipc: http://ipc.localhost; "
            "font-src 'self' data:; "
            "img-src 'self' data: portrait: http://portrait.localhost; " +
                script_src + "; style-src 'self' 'unsafe-inline'");
}

// Small scanners of the page's HTML, in place of <regex> (whose headers fill a sanitizer build's output with
// the compiler's warnings). Each finds what a search for its pattern finds, left to right.

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// The value of every `name="value"` for one of the names; a name may end a longer one (data-src).
std::vector<std::string> attribute_values(std::string_view html,
                                          std::initializer_list<std::string_view> names) {
  std::vector<std::string> values;
  // Here at is the position of the '='. For href="/a" it is 4 and the closing quote is at 8, so
  // the value is the 2 characters from position 6.
  for (auto at = html.find("=\""); at != std::string_view::npos; at = html.find("=\"", at + 1)) {
    const auto end = html.find('"', at + 2);
    // No quote follows, so no later attribute can be closed either.
    if (end == std::string_view::npos) break;
    if (std::ranges::any_of(names,
                            [&](std::string_view name) { return html.substr(0, at).ends_with(name); })) {
      values.emplace_back(html.substr(at + 2, end - at - 2));
      // Continues behind the closing quote, so a =" inside an accepted value is not taken for
      // another attribute.
      at = end;
    }
  }
  return values;
}

// Each script tag from "<script" to its '>', a longer tag name (<scripts>) left out.
std::vector<std::string> script_tags(std::string_view html) {
  std::vector<std::string> tags;
  for (auto at = html.find("<script"); at != std::string_view::npos; at = html.find("<script", at + 1)) {
    const auto rest = at + 7;
    const auto end = html.find('>', rest);
    if (end == std::string_view::npos) break;
    // In range, because a '>' was found at or after this position. For a plain "<script>" it is
    // that '>' itself.
    const char next = html[rest];
    if (std::isalnum(static_cast<unsigned char>(next)) || next == '_') continue;
    tags.emplace_back(html.substr(at, end + 1 - at));
    at = end;
  }
  return tags;
}

// Whether an attribute named on<letters> follows white space, as an inline event handler is written.
bool has_inline_handler(std::string_view html) {
  for (auto at = html.find("on"); at != std::string_view::npos; at = html.find("on", at + 1)) {
    // Needs a character before "on", which also keeps the index from going below zero at the start
    // of the text.
    if (at == 0 || !is_space(html[at - 1])) continue;
    auto i = at + 2;
    while (i < html.size() && html[i] >= 'a' && html[i] <= 'z') ++i;
    // At least one lower-case letter must follow "on"; "on=" alone is no handler.
    if (i == at + 2) continue;
    while (i < html.size() && is_space(html[i])) ++i;
    if (i < html.size() && html[i] == '=') return true;
  }
  return false;
}

TEST(HtmlScanners, FindWhatThePageChecksLookFor) {
  const std::string_view html =
      "<link href=\"/a.css\"><img data-src=\"/b.png\"><a href=\"\" title=\"t\"></a>"
      "<script src=\"/c.js\" type=\"module\"></script><scripts><script>inline()</script>";
  // Values come in page order, not in the order of the names, and the empty href is kept.
  EXPECT_EQ(attribute_values(html, {"src", "href"}),
            (std::vector<std::string>{"/a.css", "/b.png", "", "/c.js"}));
  EXPECT_EQ(script_tags(html),
            (std::vector<std::string>{"<script src=\"/c.js\" type=\"module\">", "<script>"}));
  EXPECT_TRUE(script_tags("<script src=\"/a.js\"").empty()) << "a tag never closed";

  struct Case {
    std::string_view html;
    bool handler;
  };
  for (const auto& c : std::initializer_list<Case>{
           {"<body onload=\"go()\">", true},
           {"<a\n  onclick = \"go()\">", true},
           {"<button\tonmouseover=x>", true},
           {"<p>only on= the text</p>", false},   // no letters after "on"
           {"<div data-onclick=\"x\">", false},   // "on" inside a longer name
           {"<div onClick=\"x\">", false},        // upper case is not what the pattern names
           {"<p>turn on the lights</p>", false},  // a word, not an attribute
           {"<p class=\"a\"> onion</p>", false},  // letters but no '='
       })
    EXPECT_EQ(has_inline_handler(c.html), c.handler) << c.html;
}

TEST(EmbeddedPage, EveryFileThePageNamesIsInTheTableAndNoScriptIsInline) {
  AssetProvider provider(velk_ithra_lib::manifest::embedded_assets());
  auto html = text(*provider.get("/index.html"));
  int scripts = 0, styles = 0;
  for (const auto& path : attribute_values(html, {"src", "href"})) {
    EXPECT_TRUE(path.starts_with("/")) << path << " is not an absolute path";
    auto r = respond(provider, {}, path);
    ASSERT_TRUE(r);
    // respond answers an unknown path with "/index.html", so success alone proves nothing; only an
    // equal key shows that the file exists.
    EXPECT_EQ(r->key, path) << path << " is not in the table";
    scripts += r->mime_type == "text/javascript";
    styles += r->mime_type == "text/css";
  }
  EXPECT_GE(scripts, 1);
  EXPECT_GE(styles, 1);
  // The policy admits scripts by 'self' and by hash of files, so an inline script would be blocked.
  for (const auto& tag : script_tags(html)) {
    EXPECT_NE(tag.find("src="), std::string::npos) << tag;
    EXPECT_NE(tag.find("type=\"module\""), std::string::npos) << tag;
  }
  EXPECT_FALSE(has_inline_handler(html)) << "inline event handler attribute";
  EXPECT_EQ(html.find("http"), std::string::npos) << "remote reference";
}

}  // namespace
}  // namespace platform::assets
