/*
 * Tests how a portrait is found and fetched, using scripted replies in place of the real hosts. A
 * download first asks kIthraDb for the NPC's look, then fetches the render at a URL made from that
 * look, and turns to kRenderCache when either step yields no image. Parsing and URL building are
 * checked as plain functions; the other tests route replies on a shared TestNetwork before calling
 * the code, then inspect the outcome and the recorded requests. Outcomes are flattened to strings
 * so that one table can hold images, missing images and failures.
 */
#include "features/portraits/portrait_fetch.hpp"

#include <gtest/gtest.h>

#include "manifest/identity.hpp"
#include "tests/support/portrait_services.hpp"

namespace p = velk_ithra_lib::portraits;
using namespace velk_test::portraits;
using velk_test::Reply;

namespace {

// An image is described by its size alone, so a test that cares which source served it must
// compare the bytes too. If the variant held some further alternative, the last std::get would
// throw.
std::string describe(const p::FetchOutcome& outcome) {
  if (auto* image = std::get_if<p::Image>(&outcome))
    return "image of " + std::to_string(image->bytes.size()) + " bytes";
  if (std::holds_alternative<p::NoImage>(outcome)) return "no image";
  return "failure: " + std::get<p::Failure>(outcome).text;
}
std::string image(std::size_t size) {
  return "image of " + std::to_string(size) + " bytes";
}

TEST(PortraitParseNpc, ReadsTheLookStrictly) {
  struct Case {
    std::string body;
    std::optional<std::string> look;
  };
  const Case cases[] = {
      {R"({"look":"{1|2}"})", "{1|2}"},
      {R"({"id":1,"look":"{1|2}","more":[{"look":7},{"x":null}],"n":-1.5e3})", "{1|2}"},
      {" \r\n\t{\"look\":\"{1|2}\"} \n", "{1|2}"},
      {R"(["{1|2}"])", "{1|2}"},
      {R"({"look":"{}"})", "{}"},
      {R"({"\u006cook":"\u007b1|2}"})", "{1|2}"},
      {R"({"look":null})", std::nullopt},
      {R"({})", std::nullopt},
      {R"([])", std::nullopt},
      {R"([null])", std::nullopt},
      {R"(["{1|2}","{3}"])", std::nullopt},
      {R"([{"look":"{1|2}"}])", std::nullopt},
      {R"({"look":"abc"})", std::nullopt},
      {R"({"look":""})", std::nullopt},
      {R"({"look":"{1|2"})", std::nullopt},
      {R"({"look":" {1|2}"})", std::nullopt},
      {R"({"look":"{1|2}","look":"{3}"})", std::nullopt},
      {R"({"look":null,"look":"{3}"})", std::nullopt},
      {R"({"look":1})", std::nullopt},
      {R"({"look":["{1|2}"]})", std::nullopt},
      {R"({"look":{"a":"{1}"}})", std::nullopt},
      {R"("{1|2}")", std::nullopt},
      {R"({"look":"{1|2}"} x)", std::nullopt},
      {R"({"look":"{1|2}"}{})", std::nullopt},
      {R"({"look":"{1|2}",})", std::nullopt},
      {"{\"look\":\"{1|\xff}\"}", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(p::parse_npc(c.body), c.look) << c.body;

  // Skipped values are not built, however deep: no recursion for the service's input to exhaust.
  const std::string deep = std::string(1'000'000, '[') + std::string(1'000'000, ']');
  // The look stands after the nested arrays, so the parser has to get through all of them to find
  // it.
  EXPECT_EQ(p::parse_npc(R"({"other":)" + deep + R"(,"look":"{1|2}"})"), "{1|2}");
}

// The five characters of {1|2} are the bytes 7b 31 7c 32 7d. The second look holds the two-byte é,
// c3 a9, and guards against bytes above 0x7f being widened as negative chars.
TEST(PortraitRenderUrl, WritesEveryByteOfTheLookAsLowerCaseHex) {
  EXPECT_EQ(p::render_url("{1|2}"),
            "https://static.ithra-renders.com/ithra/renderer/look/7b317c327d/full/1/256_256-0.png");
  EXPECT_EQ(p::render_url("{\xc3\xa9}"),
            "https://static.ithra-renders.com/ithra/renderer/look/7bc3a97d/full/1/256_256-0.png");
}

class PortraitFetch : public ::testing::Test {
 protected:
  // The network object is shared between tests, so routes and recorded requests from an earlier
  // one must be cleared first.
  void SetUp() override { net.reset(); }

  // Every call routes the same path again, so a table of cases relies on the newest reply
  // replacing the one before.
  p::FetchOutcome fetch(const Reply& reply) {
    net.route(kRenderCache, "/img", reply);
    return p::fetch_image({.url = "https://" + kRenderCache + "/img"});
  }

  velk_test::TestNetwork& net = velk_test::TestNetwork::shared();
};

// Status is judged before content type: 404 means no image even when labelled image/png, other
// statuses outside the 2xx range are failures, and 203 passes. The failure text uses the standard
// phrase for the code, so the server's "Busy Now" does not appear. The type is matched without
// regard to case, leading blanks or parameters, and a value with a non-ASCII byte is reported as
// None, like an absent header. An empty body still counts as an image.
TEST_F(PortraitFetch, DecidesOnStatusAndContentType) {
  struct Case {
    Reply reply;
    std::string outcome;
  };
  const Case cases[] = {
      {png("PNG"), image(3)},
      {png(""), image(0)},
      {{.status = 203, .headers = {{"Content-Type", "image/webp"}}, .body = "W"}, image(1)},
      {{.headers = {{"Content-Type", "IMAGE/PNG; name=x"}}, .body = "P"}, image(1)},
      {{.headers = {{"Content-Type", " \timage/x-anything ;q"}}, .body = "P"}, image(1)},
      {{.status = 404, .headers = {{"Content-Type", "image/png"}}, .body = "ignored"}, "no image"},
      {{.status = 404}, "no image"},
      {{.status = 301, .location = "https://" + kRenderCache + "/elsewhere"},
       "failure: HTTP 301 Moved Permanently"},
      {{.status = 503, .headers = {{"Content-Type", "image/png"}}, .reason = "Busy Now"},
       "failure: HTTP 503 Service Unavailable"},
      {{.status = 599}, "failure: HTTP 599 <unknown status code>"},
      {{.status = 410, .headers = {{"Content-Type", "image/png"}}}, "failure: HTTP 410 Gone"},
      {{.headers = {{"Content-Type", "text/html"}}, .body = "<p>"},
       R"(failure: not an image: Some("text/html"))"},
      {{.body = "P"}, "failure: not an image: None"},
      {{.headers = {{"Content-Type", "text/\"a\\b\"\tc"}}},
       R"(failure: not an image: Some("text/\"a\\b\"\tc"))"},
      {{.headers = {{"Content-Type", "image/png\xe9"}}}, "failure: not an image: None"},
      {{.headers = {{"Content-Type", "image"}}}, R"(failure: not an image: Some("image"))"},
      {{.headers = {{"Content-Type", ";image/png"}}}, R"(failure: not an image: Some(";image/png"))"},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(describe(fetch(cases[i].reply)), cases[i].outcome) << "case " << i;
  }
}

// The limit is inclusive: 2 * 1024 * 1024 = 2097152 bytes pass and one more fails. Chunked and
// close-delimited bodies announce no total, so there the size can only be found by counting while
// reading.
TEST_F(PortraitFetch, HoldsImagesToTwoMebibytes) {
  constexpr std::size_t kLimit = 2'097'152;
  const std::string too_large = "failure: portrait larger than 2097152 bytes";
  using L = Reply::Length;
  struct Case {
    std::size_t size;
    L length;
    std::string outcome;
  };
  const Case cases[] = {
      {kLimit, L::content_length, image(kLimit)}, {kLimit + 1, L::content_length, too_large},
      {kLimit, L::chunked, image(kLimit)},        {kLimit + 1, L::chunked, too_large},
      {kLimit, L::close, image(kLimit)},          {kLimit + 1, L::close, too_large},
  };
  for (const auto& c : cases) {
    Reply reply = png("");
    reply.body_size = c.size;
    reply.length = c.length;
    EXPECT_EQ(describe(fetch(reply)), c.outcome)
        << c.size << " bytes, length mode " << static_cast<int>(c.length);
  }
}

// The announced length alone decides: a body that never comes would otherwise end in a timeout.
TEST_F(PortraitFetch, RefusesAnAnnouncedOversizeBodyBeforeReadingIt) {
  Reply reply = {.headers = {{"Content-Type", "image/png"}, {"Content-Length", "2097153"}}, .delay_body = 60};
  EXPECT_EQ(describe(fetch(reply)), "failure: portrait larger than 2097152 bytes");
}

class PortraitDownload : public PortraitFetch {};

TEST_F(PortraitDownload, TakesTheRenderOfTheLookWithTheProgramsUserAgent) {
  serve_render(net, "42", "{1|2}", "RENDER");
  // The fallback is routed with different bytes, so taking the image from the wrong source would
  // show.
  net.route(kRenderCache, fallback_path("42"), png("FALLBACK"));

  auto outcome = p::download_portrait("42");

  ASSERT_EQ(describe(outcome), image(6));
  EXPECT_EQ(std::get<p::Image>(outcome).bytes, "RENDER");
  auto requests = net.requests();
  // Exactly two requests, the look and then the render, prove that the fallback is left alone when
  // the primary source works.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].host + requests[0].path, kIthraDb + "/npcs/42?$select[]=look");
  EXPECT_EQ(requests[1].host + requests[1].path,
            kRenderer + "/ithra/renderer/look/7b317c327d/full/1/256_256-0.png");
  for (const auto& r : requests) {
    const std::string agent =
        "VelkIthra/" + std::string(velk_ithra_lib::manifest::kVersion) + " (velkithra.app)";
    // The whole header map is compared, so any additional header sent by the client fails the
    // test.
    std::map<std::string, std::string> expected = {{"host", r.host}, {"user-agent", agent}};
    EXPECT_EQ(r.headers, expected);
  }
}

// Each case breaks one step of the primary route, and all must end with the fallback's bytes.
TEST_F(PortraitDownload, AsksTheFallbackWheneverThePrimarySourceGivesNoImage) {
  const std::string look = "{1|2}";
  struct Case {
    const char* what;
    std::function<void(velk_test::TestNetwork&)> primary;
  };
  const Case cases[] = {
      {"unknown NPC", [](auto& n) { n.route(kIthraDb, look_path("7"), {.status = 404}); }},
      {"look query fails", [](auto& n) { n.route(kIthraDb, look_path("7"), {.status = 500}); }},
      {"IthraDB unreachable", [](auto& n) { n.unmap(kIthraDb + ":443"); }},
      {"look query redirected",
       [&](auto& n) {
         n.route(kIthraDb, look_path("7"),
                 {.status = 301, .location = "https://" + kIthraDb + look_path("8")});
         // The redirect's target is given a working render, so following it would produce RENDER
         // instead of FALLBACK.
         serve_render(n, "8", look, "RENDER");
       }},
      {"look not in braces", [](auto& n) { n.route(kIthraDb, look_path("7"), look_json("abc")); }},
      {"body is no Npc", [](auto& n) { n.route(kIthraDb, look_path("7"), {.body = "[1,2]"}); }},
      {"render is missing",
       [&](auto& n) {
         n.route(kIthraDb, look_path("7"), look_json(look));
         n.route(kRenderer, render_path(look), {.status = 404});
       }},
      {"render is no image",
       [&](auto& n) {
         n.route(kIthraDb, look_path("7"), look_json(look));
         n.route(kRenderer, render_path(look), {.headers = {{"Content-Type", "text/html"}}});
       }},
      // Slower than the render's 5 s, though well within the client's 20 s.
      {"render is slow",
       [&](auto& n) {
         // This sets up both the look and the render; the next route then replaces the render with
         // one whose head is held back for 7 s.
         serve_render(n, "7", look, "RENDER");
         n.route(kRenderer, render_path(look),
                 {.headers = {{"Content-Type", "image/png"}}, .body = "LATE", .delay_head = 7});
       }},
  };
  for (const auto& c : cases) {
    net.reset();
    // The case's routes must be set after the reset, which would otherwise wipe them.
    c.primary(net);
    net.route(kRenderCache, fallback_path("7"), png("FALLBACK"));
    auto outcome = p::download_portrait("7");
    auto* got = std::get_if<p::Image>(&outcome);
    // The pointer is null for any outcome other than an image, so it is tested before the bytes
    // are read.
    EXPECT_TRUE(got && got->bytes == "FALLBACK") << c.what << ": " << describe(outcome);
    EXPECT_EQ(net.count(kIthraDb, look_path("8")), 0) << c.what << ": a redirect is never followed";
  }
}

// The fallback's result is returned as it stands. With the look query answering 404, a fallback
// 500 is reported as a failure, while a fallback 404 means no image.
TEST_F(PortraitDownload, LetsTheFallbackDecideOnceThePrimaryHasNoImage) {
  struct Case {
    Reply fallback;
    std::string outcome;
  };
  const Case cases[] = {
      {png("F"), image(1)},
      {{.status = 404}, "no image"},
      {{.status = 301, .location = "https://" + kRenderCache + "/x"}, "failure: HTTP 301 Moved Permanently"},
      {{.status = 500}, "failure: HTTP 500 Internal Server Error"},
  };
  for (const auto& c : cases) {
    net.reset();
    net.route(kIthraDb, look_path("9"), {.status = 404});
    net.route(kRenderCache, fallback_path("9"), c.fallback);
    EXPECT_EQ(describe(p::download_portrait("9")), c.outcome);
  }
}

TEST_F(PortraitDownload, ReusesTheConnectionToAHost) {
  serve_render(net, "5", "{5}", "R");
  ASSERT_EQ(describe(p::download_portrait("5")), image(1));
  // The first download may open one connection for each host it asks, so the test compares against
  // this count instead of a fixed number.
  auto after_first = net.connections().size();
  ASSERT_EQ(describe(p::download_portrait("5")), image(1));
  EXPECT_EQ(net.connections().size(), after_first) << "the second fetch opened a new TLS connection";
  // Two render requests show that the second download really used the network, and that the steady
  // connection count is not due to a stored result.
  EXPECT_EQ(net.count(kRenderer, render_path("{5}")), 2);
}

}  // namespace
