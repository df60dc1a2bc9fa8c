#pragma once
// HTTP/1.1 client on libcurl (OpenSSL): HTTPS only, redirects never followed, ALPN "http/1.1", proxies from
// the environment, SSL_CERT_FILE / SSL_CERT_DIR honoured. A Client keeps its connections for reuse;
// it is safe to use from several threads at once.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::http {

struct ClientOptions {
  std::string user_agent;
  // Zero means no limit.
  std::chrono::milliseconds connect_timeout{0};
  std::chrono::milliseconds total_timeout{0};
};

struct Request {
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;  // e.g. {"Accept", "application/json"}
  std::optional<std::chrono::milliseconds> total_timeout;    // overrides the client's
};

struct ResponseHead {
  long status = 0;
  std::string reason;                          // the status line's reason phrase, may be empty
  std::map<std::string, std::string> headers;  // names lower-cased; a repeated header keeps its last value
  std::optional<std::string> header(std::string_view lower_name) const;
  // The announced body length; a value that is no plain decimal number announces nothing, and one too large
  // to hold reads as the largest length, so that a size limit refuses it.
  std::optional<std::uint64_t> content_length() const;
};

// Streaming callbacks: on_head once the head is in (return false to stop before the body is read);
// on_body for each chunk (return false to stop). Stopping is not an error.
struct Handlers {
  std::function<bool(const ResponseHead&)> on_head;
  std::function<bool(std::string_view)> on_body;
};

struct Response {
  ResponseHead head;
  std::string body;
};

// The status code and reason phrase of a status line ("HTTP/1.1 404 Not Found"); status 0 when the line
// has no three-digit code.
ResponseHead parse_status_line(std::string_view line);

// The standard reason phrase of a status code ("Not Found" for 404), or nothing for a code without one.
std::optional<std::string_view> standard_reason_phrase(long status);

class Client {
 public:
  // Fails with the transport library's text when the client cannot be configured.
  static std::expected<std::shared_ptr<Client>, std::string> create(ClientOptions options);
  ~Client();

  // Sends a GET; the error is the transport failure's text (no answer, TLS, timeout, refused scheme).
  std::expected<ResponseHead, std::string> get(const Request& request, const Handlers& handlers);
  // Convenience: the whole body in memory.
  std::expected<Response, std::string> get(const Request& request);

  struct Impl;

 private:
  explicit Client(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace platform::http
