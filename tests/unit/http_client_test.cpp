/*
 * Runs the HTTP client against a test network in which requests pass through a proxy tunnel to a
 * TLS server. A test sets up routes, makes a client, calls get, and compares both the response and
 * what the network recorded: requests, connections and tunnels. The network is shared between
 * tests, so the fixture resets it first, and tests that loop over cases reset it again where old
 * routes or counts would interfere. The tests of the client's options and of the status line
 * parser need no network.
 */
#include "platform/http/http.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <thread>

#include "tests/support/test_network.hpp"

namespace http = platform::http;
using namespace std::chrono_literals;
using velk_test::Reply;

namespace {

const std::string kHost = velk_test::host_of(velk_ithra_lib::manifest::kIthraDbRoot);
const std::string kRoot = "https://" + kHost;

class HttpClient : public ::testing::Test {
 protected:
  void SetUp() override { net.reset(); }

  // The default options set a User-Agent alone; tests about that header or about timeouts pass
  // their own.
  static std::shared_ptr<http::Client> make_client(http::ClientOptions options = {.user_agent = "probe/1"}) {
    auto client = http::Client::create(std::move(options));
    EXPECT_TRUE(client.has_value()) << client.error();
    return *client;
  }

  velk_test::TestNetwork& net = velk_test::TestNetwork::shared();
};

TEST_F(HttpClient, SendsOnlyTheUserAgentOverHttp11ThroughTheProxy) {
  // The body has a NUL in the middle, so its length of 5 is given explicitly; a plain literal
  // would end after "ok". The check below shows that the client does not cut it there either.
  net.route(
      kHost, "/npcs/7?$select[]=look",
      {.status = 203, .headers = {{"X-Thing", "a"}, {"x-thing", "b"}}, .body = std::string("ok\0ok", 5)});
  auto client = make_client({.user_agent = "probe/1 (example)"});

  auto response = client->get({.url = kRoot + "/npcs/7?$select[]=look"});

  ASSERT_TRUE(response) << response.error();
  EXPECT_EQ(response->head.status, 203);
  EXPECT_EQ(response->head.reason, "Non-Authoritative Information");
  EXPECT_EQ(response->head.header("x-thing"), "b") << "a repeated header keeps its last value";
  EXPECT_EQ(response->body, std::string("ok\0ok", 5));

  auto requests = net.requests();
  ASSERT_EQ(requests.size(), 1u);
  // The whole map is compared, so an extra header fails the test, such as the Accept that libcurl
  // adds by default.
  std::map<std::string, std::string> expected = {{"host", kHost}, {"user-agent", "probe/1 (example)"}};
  EXPECT_EQ(requests[0].headers, expected) << "no header of the client's own besides the User-Agent";
  auto connections = net.connections();
  ASSERT_EQ(connections.size(), 1u);
  EXPECT_EQ(connections[0].alpn, "http/1.1");
  EXPECT_EQ(connections[0].sni, kHost);
  auto tunnels = net.tunnels();
  ASSERT_EQ(tunnels.size(), 1u);
  // The URL names no port, so the tunnel goes to 443, the default for https.
  EXPECT_EQ(tunnels[0].target, kHost + ":443");
}

TEST_F(HttpClient, HandsARedirectBackWithoutFollowingIt) {
  for (int status : {301, 302, 303, 307, 308}) {
    // Clears the routes and counts of the previous status, so that the zero expected for /to
    // speaks for this status alone.
    net.reset();
    net.route(kHost, "/from", {.status = status, .location = kRoot + "/to"});
    // The target is really served, so a client that followed the redirect would succeed and show
    // up in the count below.
    net.route(kHost, "/to", {.body = "followed"});
    auto response = make_client()->get({.url = kRoot + "/from"});
    ASSERT_TRUE(response) << response.error();
    EXPECT_EQ(response->head.status, status);
    EXPECT_EQ(response->head.header("location"), kRoot + "/to");
    EXPECT_EQ(net.count(kHost, "/to"), 0) << status;
  }
}

TEST_F(HttpClient, RefusesRequestsItMustNotSendBeforeAnythingGoesOut) {
  struct Case {
    const char* what;
    http::Request request;
  };
  // The upper-case scheme shows that letter case is no way around the check. In the last two cases
  // the CR LF would begin a header line of its own.
  const Case cases[] = {
      {"plain http", {.url = "http://" + kHost + "/x"}},
      {"plain http, upper case", {.url = "HTTP://" + kHost + "/x"}},
      {"no scheme", {.url = kHost + "/x"}},
      {"another scheme", {.url = "ftp://" + kHost + "/x"}},
      {"line break in the URL", {.url = kRoot + "/x\r\nX-Injected: 1"}},
      {"line break in a header", {.url = kRoot + "/x", .headers = {{"Accept", "a\r\nX-Injected: 1"}}}},
  };
  auto client = make_client();
  for (const auto& c : cases) {
    auto response = client->get(c.request);
    EXPECT_FALSE(response) << c.what;
  }
  // No tunnel either: the refusal comes before the client even contacts the proxy, not just before
  // it sends the request.
  EXPECT_TRUE(net.tunnels().empty());
  EXPECT_TRUE(net.requests().empty());
}

TEST_F(HttpClient, ReportsTransportFailuresAsErrors) {
  struct Case {
    const char* what;
    // Prepares the network for one case. It is run after the reset, which would otherwise wipe its
    // routes and mappings.
    std::function<void()> arrange;
    http::Request request;
  };
  const Case cases[] = {
      {"the proxy refuses the host", [] {}, {.url = "https://not-served.invalid/x"}},
      {"the certificate does not name the host",
       [&] { net.map("not-in-certificate.test:443", net.server_port()); },
       {.url = "https://not-in-certificate.test/x"}},
      {"the answer is slower than the request's total timeout",
       [&] { net.route(kHost, "/slow", {.delay_head = 120}); },
       {.url = kRoot + "/slow", .total_timeout = 300ms}},
      {"the body is slower than the client's total timeout",
       [&] { net.route(kHost, "/slow-body", {.body = "late", .delay_body = 120}); },
       {.url = kRoot + "/slow-body"}},
  };
  // The 600 ms apply to requests without a limit of their own, as with the slow body; the slow
  // head sets 300 ms itself. The server's delays of 120 seconds lie far beyond both, and beyond
  // the 60 s checked below.
  auto client = make_client({.user_agent = "probe/1", .total_timeout = 600ms});
  for (const auto& c : cases) {
    net.reset();
    c.arrange();
    auto started = std::chrono::steady_clock::now();
    auto response = client->get(c.request);
    ASSERT_FALSE(response) << c.what;
    EXPECT_FALSE(response.error().empty()) << c.what;
    // Ended by the timeout, long before the server would have answered, however busy the machine.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 60s) << c.what;
  }
}

TEST_F(HttpClient, StreamsTheBodyAndStopsWhenAHandlerSaysSo) {
  std::string body;
  // The pattern repeats every 251 bytes, a prime, so pieces cut at round sizes do not look alike
  // and a lost or swapped one is noticed. The length makes the body arrive in several pieces,
  // which the last check relies on.
  for (int i = 0; i < 200000; ++i) body += static_cast<char>(i % 251);
  // The three ways to tell where a body ends: a stated length, chunks, or the closing of the
  // connection.
  for (auto length : {Reply::Length::content_length, Reply::Length::chunked, Reply::Length::close}) {
    net.reset();
    net.route(kHost, "/big", {.body = body, .length = length});
    auto client = make_client();

    std::string received;
    int heads = 0;
    // Handlers return true to go on. The comma expressions first record the call and then give
    // that answer.
    auto whole =
        client->get({.url = kRoot + "/big"},
                    {.on_head = [&](const http::ResponseHead& h) { return ++heads, h.status == 200; },
                     .on_body = [&](std::string_view piece) { return received.append(piece), true; }});
    ASSERT_TRUE(whole) << whole.error();
    EXPECT_EQ(heads, 1);
    EXPECT_EQ(received, body);

    bool body_seen = false;
    // Stopping at the head still returns the head, and the body handler is never called, though it
    // would have agreed to go on.
    auto at_head =
        client->get({.url = kRoot + "/big"}, {.on_head = [](const http::ResponseHead&) { return false; },
                                              .on_body = [&](std::string_view) { return body_seen = true; }});
    ASSERT_TRUE(at_head) << "stopping is not an error: " << at_head.error();
    EXPECT_EQ(at_head->status, 200);
    EXPECT_FALSE(body_seen);

    std::size_t seen = 0;
    // The handler refuses after its first piece, so seen holds more than nothing but less than the
    // 200000 bytes.
    auto in_body =
        client->get({.url = kRoot + "/big"},
                    {.on_body = [&](std::string_view piece) { return seen += piece.size(), false; }});
    ASSERT_TRUE(in_body) << in_body.error();
    EXPECT_GT(seen, 0u);
    EXPECT_LT(seen, body.size());
  }
}

TEST_F(HttpClient, ReusesOneConnectionAcrossCallsAndThreads) {
  net.route(kHost, "/a", {.body = "a"});
  net.route(kHost, "/b", {.body = "b"});
  auto client = make_client();

  ASSERT_TRUE(client->get({.url = kRoot + "/a"}));
  std::expected<http::Response, std::string> second;
  // Joined at once, so the calls never overlap. The point is that the connection belongs to the
  // client and not to the thread that opened it.
  std::thread([&] { second = client->get({.url = kRoot + "/b"}); }).join();
  ASSERT_TRUE(second) << second.error();
  ASSERT_TRUE(client->get({.url = kRoot + "/a"}));

  // Three calls from two threads share one connection and one tunnel.
  EXPECT_EQ(net.connections().size(), 1u);
  EXPECT_EQ(net.tunnels().size(), 1u);
}

TEST_F(HttpClient, ServesManyThreadsAtOnce) {
  constexpr int kThreads = 16, kEach = 5;
  for (int t = 0; t < kThreads; ++t) {
    // Each thread has its own path and body, so an answer handed to the wrong caller is noticed.
    // The short delay makes the requests overlap.
    net.route(kHost, "/t" + std::to_string(t), {.body = "body of " + std::to_string(t), .delay_head = 0.05});
  }
  auto client = make_client();
  std::vector<std::thread> threads;
  std::atomic<int> right{0};
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop changes it while the threads run.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        auto r = client->get({.url = kRoot + "/t" + std::to_string(t)});
        // Adds 1 for a correct answer and 0 otherwise; a failed call stops at r, before the body
        // is read. All 16 * 5 = 80 must be right.
        right += r && r->body == "body of " + std::to_string(t);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(right, kThreads * kEach);
  // A thread has one request under way at a time, so 80 requests never need more than 16
  // connections.
  EXPECT_LE(net.connections().size(), static_cast<std::size_t>(kThreads)) << "connections are reused";
}

// The trust store comes from SSL_CERT_FILE or SSL_CERT_DIR when the client is made.
TEST_F(HttpClient, TakesItsTrustedCertificatesFromTheEnvironment) {
  net.route(kHost, "/x", {.body = "x"});
  velk_test::TempDir dir;
  auto other_ca = dir.path() / "other.pem";
  // Makes a self-signed certificate unrelated to the test server, to show that a valid but foreign
  // CA is not enough.
  ASSERT_EQ(
      std::system(("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=other "
                   "-keyout /dev/null -out " +
                   other_ca.string() + " 2>/dev/null")
                      .c_str()),
      0);
  auto hashed_dir = dir.path() / "certs";
  std::filesystem::create_directory(hashed_dir);
  std::filesystem::copy_file(net.ca_file(), hashed_dir / "ca.pem");
  // OpenSSL finds certificates in a directory by names derived from a hash of the subject; rehash
  // creates those links, without which ca.pem would not be found.
  ASSERT_EQ(std::system(("openssl rehash " + hashed_dir.string() + " 2>/dev/null").c_str()), 0);

  struct Case {
    const char* what;
    // nullopt means the variable is unset for the case. The last case sets both and shows that the
    // two sources add up: the directory still counts beside a file with the wrong CA.
    std::optional<std::string> file, dir;
    bool trusted;
  };
  const Case cases[] = {
      {"the test CA's file", net.ca_file().string(), std::nullopt, true},
      {"another CA's file", other_ca.string(), std::nullopt, false},
      {"a hashed directory holding the test CA", std::nullopt, hashed_dir.string(), true},
      {"another CA's file and the directory", other_ca.string(), hashed_dir.string(), true},
  };
  const std::string saved = std::getenv("SSL_CERT_FILE");
  for (const auto& c : cases) {
    c.file ? setenv("SSL_CERT_FILE", c.file->c_str(), 1) : unsetenv("SSL_CERT_FILE");
    c.dir ? setenv("SSL_CERT_DIR", c.dir->c_str(), 1) : unsetenv("SSL_CERT_DIR");
    auto client = make_client();
    // The environment is put back before the request goes out, so the outcome can depend only on
    // what the client read when it was made. It also keeps one case from leaking into the next.
    setenv("SSL_CERT_FILE", saved.c_str(), 1);
    unsetenv("SSL_CERT_DIR");
    auto response = client->get({.url = kRoot + "/x"});
    EXPECT_EQ(response.has_value(), c.trusted) << c.what << (response ? "" : ": " + response.error());
  }
}

TEST(HttpClientOptions, RefusesAUserAgentThatWouldSplitTheHead) {
  // The refusal comes from create, so a client with such a header never exists and no request has
  // to check it again.
  EXPECT_FALSE(http::Client::create({.user_agent = "a\r\nX-Injected: 1"}));
  EXPECT_TRUE(http::Client::create({.user_agent = "VelkIthra/2.7.0 (velkithra.app)"}));
}

}  // namespace

namespace {

// libcurl screens status lines today; the parser must be safe on its own all the same.
TEST(HttpStatusLine, ReadsAThreeDigitCodeAndNothingLarger) {
  struct Case {
    const char* line;
    long status;
    const char* reason;
  };
  // A line that does not fit gives status 0 and an empty reason, never a part of the number: "2000
  // OK" is 0 and not 200. Signs and a second blank before the code are refused too, while a
  // missing reason is fine. The two long numbers exceed a 64-bit signed integer, the second by
  // exactly one.
  const Case cases[] = {
      {"HTTP/1.1 404 Not Found", 404, "Not Found"},
      {"HTTP/1.1 200", 200, ""},
      {"HTTP/2 204 ", 204, ""},
      {"HTTP/1.1 99999999999999999999 X", 0, ""},
      {"HTTP/1.1 9223372036854775808 X", 0, ""},
      {"HTTP/1.1 2000 OK", 0, ""},
      {"HTTP/1.1 20 OK", 0, ""},
      {"HTTP/1.1 -20 OK", 0, ""},
      {"HTTP/1.1 +20 OK", 0, ""},
      {"HTTP/1.1  200 OK", 0, ""},
      {"HTTP/1.1", 0, ""},
  };
  for (const auto& c : cases) {
    auto head = http::parse_status_line(c.line);
    EXPECT_EQ(head.status, c.status) << c.line;
    EXPECT_EQ(head.reason, c.reason) << c.line;
  }
}

}  // namespace
