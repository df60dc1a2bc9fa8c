/*
 * Performs blocking HTTPS GET requests through libcurl and parses the heads of the responses.
 * Client::create checks the options, sets up the shared DNS and TLS state and proves the
 * configuration on a first handle, which then starts the pool. Each get checks its request,
 * borrows a handle, configures it afresh, runs the transfer with callbacks that work on a Transfer
 * in its own frame, and returns the handle before it looks at the outcome. Concurrent calls
 * therefore meet only in the idle list and the shared state, each under its own locks.
 */
#include "platform/http/http.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <exception>
#include <limits>
#include <mutex>

#include "platform/base/text.hpp"
#include "platform/http/transfer.hpp"

namespace platform::http {
namespace {

// Idle transfer handles kept for reuse; each keeps its own live connections, so this bounds the pool.
constexpr std::size_t kMaxIdleHandles = 16;

using base::ascii_lower;

// The length of 3 is given because a plain C string would end at the NUL and leave it out of the
// set. A line break could start another header line, and a NUL would cut the text short once it is
// passed on as c_str().
bool has_line_break_or_nul(std::string_view text) {
  return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

// A variable set to the empty string counts as unset.
std::optional<std::string> env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

// Clients may be created on several threads at once; call_once makes the others wait until the
// global set-up has finished.
void init_curl_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

}  // namespace

// The result is a view into the argument, so it lives no longer than that text; text of nothing
// but white space gives an empty view.
std::string_view trim(std::string_view text) {
  constexpr std::string_view kSpace = " \t\r\n";
  auto first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  auto last = text.find_last_not_of(kSpace);
  return text.substr(first, last - first + 1);
}

// For "HTTP/1.1 404 Not Found" the rest after the first space is "404 Not Found", the code "404"
// builds up as 4, 40, 404, and the reason is what follows the second space. A malformed line gives
// the head in its default state rather than an error. Without a second space the rest must be the
// three digits alone, and the reason stays as it was.
ResponseHead parse_status_line(std::string_view line) {
  // "HTTP/1.1 404 Not Found"; the code is exactly three digits, so no count of digits can overflow it.
  ResponseHead head;
  auto sp = line.find(' ');
  if (sp == std::string_view::npos) return head;
  auto rest = line.substr(sp + 1);
  auto sp2 = rest.find(' ');
  auto code = rest.substr(0, sp2);
  if (code.size() != 3) return head;
  long status = 0;
  for (char c : code) {
    if (c < '0' || c > '9') return head;
    status = status * 10 + (c - '0');
  }
  head.status = status;
  if (sp2 != std::string_view::npos) head.reason = std::string(trim(rest.substr(sp2 + 1)));
  return head;
}

// The lookup is exact and folds nothing, so the caller must pass the name already in lower case.
std::optional<std::string> ResponseHead::header(std::string_view lower_name) const {
  auto it = headers.find(std::string(lower_name));
  if (it == headers.end()) return std::nullopt;
  return it->second;
}

// Only plain digits count: "+5", "5, 5" or an empty value give nothing. A number too large for 64
// bits gives the maximum instead of wrapping round to a small length.
std::optional<std::uint64_t> ResponseHead::content_length() const {
  auto value = header("content-length");
  if (!value || value->empty()) return std::nullopt;
  if (value->find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t n = 0;
  for (char c : *value) {
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests n * 10 + digit > kMax without computing it. With n at 1844674407370955161 a digit of 5
    // still fits and gives kMax exactly; for a 6 the limit drops to 1844674407370955160, so the
    // result saturates.
    if (n > (kMax - digit) / 10) return kMax;
    n = n * 10 + digit;
  }
  return n;
}

// Codes outside the table, such as 299 or 306, give nothing. The phrases are literals, so the
// returned view stays valid for the whole run.
std::optional<std::string_view> standard_reason_phrase(long status) {
  struct Entry {
    long code;
    std::string_view phrase;
  };
  static constexpr Entry kPhrases[] = {
      {100, "Continue"},
      {101, "Switching Protocols"},
      {102, "Processing"},
      {103, "Early Hints"},
      {200, "OK"},
      {201, "Created"},
      {202, "Accepted"},
      {203, "Non-Authoritative Information"},
      {204, "No Content"},
      {205, "Reset Content"},
      {206, "Partial Content"},
      {207, "Multi-Status"},
      {208, "Already Reported"},
      {226, "IM Used"},
      {300, "Multiple Choices"},
      {301, "Moved Permanently"},
      {302, "Found"},
      {303, "See Other"},
      {304, "Not Modified"},
      {305, "Use Proxy"},
      {307, "Temporary Redirect"},
      {308, "Permanent Redirect"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {402, "Payment Required"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {406, "Not Acceptable"},
      {407, "Proxy Authentication Required"},
      {408, "Request Timeout"},
      {409, "Conflict"},
      {410, "Gone"},
      {411, "Length Required"},
      {412, "Precondition Failed"},
      {413, "Payload Too Large"},
      {414, "URI Too Long"},
      {415, "Unsupported Media Type"},
      {416, "Range Not Satisfiable"},
      {417, "Expectation Failed"},
      {418, "I'm a teapot"},
      {421, "Misdirected Request"},
      {422, "Unprocessable Entity"},
      {423, "Locked"},
      {424, "Failed Dependency"},
      {425, "Too Early"},
      {426, "Upgrade Required"},
      {428, "Precondition Required"},
      {429, "Too Many Requests"},
      {431, "Request Header Fields Too Large"},
      {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
      {505, "HTTP Version Not Supported"},
      {506, "Variant Also Negotiates"},
      {507, "Insufficient Storage"},
      {508, "Loop Detected"},
      {510, "Not Extended"},
      {511, "Network Authentication Required"},
  };
  for (const auto& e : kPhrases) {
    if (e.code == status) return e.phrase;
  }
  return std::nullopt;
}

struct Client::Impl {
  ClientOptions options;
  // libcurl on OpenSSL ignores these variables, though users and test set-ups rely on them.
  std::optional<std::string> ca_file = env("SSL_CERT_FILE");
  // Both variables are read once, when the client is created; a later change to the environment
  // does not reach it.
  std::optional<std::string> ca_dir = env("SSL_CERT_DIR");

  // DNS and TLS sessions are shared; connections are not (libcurl does not support a connection cache
  // shared by concurrent threads), so they live in the pooled transfer handles instead.
  CURLSH* share = nullptr;
  // One mutex for each kind of shared data, indexed by the value libcurl passes to the lock
  // functions, so a DNS lookup does not wait for a TLS session.
  std::array<std::mutex, CURL_LOCK_DATA_LAST> share_locks;

  std::mutex idle_mutex;
  // Guarded by idle_mutex. A handle in use is not in the list, so no two transfers share one.
  std::vector<CURL*> idle;

  ~Impl() {
    // Handles go first: libcurl refuses to free a share that a handle is still attached to.
    for (CURL* h : idle) curl_easy_cleanup(h);
    if (share != nullptr) curl_share_cleanup(share);
  }

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Impl*>(user)->share_locks[data].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<Impl*>(user)->share_locks[data].unlock();
  }

  // Takes the handle returned last, whose connections are the likeliest to be still open. Gives
  // null when a new one cannot be created.
  CURL* acquire() {
    {
      std::lock_guard guard(idle_mutex);
      if (!idle.empty()) {
        CURL* h = idle.back();
        idle.pop_back();
        return h;
      }
    }
    return curl_easy_init();
  }

  void release(CURL* h) {
    {
      std::lock_guard guard(idle_mutex);
      if (idle.size() < kMaxIdleHandles) {
        idle.push_back(h);
        return;
      }
    }
    // Reached when the pool is full; outside the lock, since closing connections can take time.
    curl_easy_cleanup(h);
  }

  // The options every transfer carries; also run once at creation to prove the configuration.
  CURLcode configure(CURL* h) const {
    // Clears the options left by the previous transfer but keeps the handle's live connections,
    // which are the reason for pooling it.
    curl_easy_reset(h);
    CURLcode rc = CURLE_OK;
    // After the first failure the remaining options are skipped, so rc keeps the error that caused
    // it.
    auto set = [&](CURLoption option, auto value) {
      if (rc == CURLE_OK) rc = curl_easy_setopt(h, option, value);
    };
    set(CURLOPT_NOSIGNAL, 1L);
    set(CURLOPT_SHARE, share);
    set(CURLOPT_PROTOCOLS_STR, "https");
    set(CURLOPT_REDIR_PROTOCOLS_STR, "https");
    set(CURLOPT_FOLLOWLOCATION, 0L);
    set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    set(CURLOPT_SSL_ENABLE_ALPN, 1L);
    set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    set(CURLOPT_USERAGENT, options.user_agent.c_str());
    set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connect_timeout.count()));
    set(CURLOPT_TIMEOUT_MS, static_cast<long>(options.total_timeout.count()));
    // When unset, libcurl keeps its default certificate locations. The proxy options are separate
    // settings, needed for TLS to an HTTPS proxy.
    if (ca_file) {
      set(CURLOPT_CAINFO, ca_file->c_str());
      set(CURLOPT_PROXY_CAINFO, ca_file->c_str());
    }
    if (ca_dir) {
      set(CURLOPT_CAPATH, ca_dir->c_str());
      set(CURLOPT_PROXY_CAPATH, ca_dir->c_str());
    }
    return rc;
  }
};

Client::Client(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Client::~Client() = default;

std::expected<std::shared_ptr<Client>, std::string> Client::create(ClientOptions options) {
  if (has_line_break_or_nul(options.user_agent)) {
    return std::unexpected("the User-Agent holds a line break");
  }
  // Zero is let through: libcurl then uses its default connect limit and sets no limit on the
  // whole transfer.
  if (options.connect_timeout.count() < 0 || options.total_timeout.count() < 0) {
    return std::unexpected("negative timeout");
  }
  init_curl_once();
  auto impl = std::make_unique<Impl>();
  impl->options = std::move(options);
  impl->share = curl_share_init();
  if (impl->share == nullptr) return std::unexpected("cannot create the shared transfer state");
  CURLSHcode src = CURLSHE_OK;
  auto share_set = [&](CURLSHoption option, auto value) {
    if (src == CURLSHE_OK) src = curl_share_setopt(impl->share, option, value);
  };
  share_set(CURLSHOPT_LOCKFUNC, &Impl::lock);
  share_set(CURLSHOPT_UNLOCKFUNC, &Impl::unlock);
  // This address must stay valid as long as the share: the Impl lives on the heap, and moving the
  // unique_ptr into the Client does not move it.
  share_set(CURLSHOPT_USERDATA, static_cast<void*>(impl.get()));
  share_set(CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  share_set(CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  if (src != CURLSHE_OK) return std::unexpected(std::string(curl_share_strerror(src)));

  CURL* probe = curl_easy_init();
  if (probe == nullptr) return std::unexpected("cannot create a transfer handle");
  CURLcode rc = impl->configure(probe);
  if (rc != CURLE_OK) {
    // The probe is not in the idle list yet, so ~Impl would not free it.
    curl_easy_cleanup(probe);
    return std::unexpected(std::string(curl_easy_strerror(rc)));
  }
  impl->idle.push_back(probe);
  return std::shared_ptr<Client>(new Client(std::move(impl)));
}

// Handlers run on the calling thread, inside curl_easy_perform. An HTTP error status is no failure
// here: a 404 comes back as a head, and so does a 302, because redirects are not followed.
std::expected<ResponseHead, std::string> Client::get(const Request& request, const Handlers& handlers) {
  if (!ascii_lower(request.url.substr(0, 8)).starts_with("https://")) {
    return std::unexpected("refused URL scheme: only https is allowed");
  }
  if (has_line_break_or_nul(request.url)) return std::unexpected("the URL holds a line break");

  Slist headers;
  bool caller_accept = false;
  for (const auto& [name, value] : request.headers) {
    if (name.empty() || has_line_break_or_nul(name) || has_line_break_or_nul(value) ||
        name.find(':') != std::string::npos) {
      return std::unexpected("invalid request header: " + name);
    }
    if (ascii_lower(name) == "accept") caller_accept = true;
    // libcurl sends "Name;" as an empty header, whereas "Name:" would remove it.
    std::string line = value.empty() ? name + ";" : name + ": " + value;
    curl_slist* next = curl_slist_append(headers.get(), line.c_str());
    if (next == nullptr) return std::unexpected("out of memory");
    // Appending returns the head of the same list, so the old pointer is released first; reset
    // alone would free the list it is about to hold. When appending fails, the list is still owned
    // and gets freed.
    headers.release();
    headers.reset(next);
  }
  if (!caller_accept) {
    // No header of our own beyond the User-Agent: drop libcurl's default Accept.
    curl_slist* next = curl_slist_append(headers.get(), "Accept:");
    if (next == nullptr) return std::unexpected("out of memory");
    headers.release();
    headers.reset(next);
  }

  CURL* h = impl_->acquire();
  if (h == nullptr) return std::unexpected("cannot create a transfer handle");

  Transfer transfer;
  transfer.handlers = &handlers;
  char error_text[CURL_ERROR_SIZE] = {};
  CURLcode rc = impl_->configure(h);
  auto set = [&](CURLoption option, auto value) {
    if (rc == CURLE_OK) rc = curl_easy_setopt(h, option, value);
  };
  set(CURLOPT_ERRORBUFFER, error_text);
  set(CURLOPT_URL, request.url.c_str());
  set(CURLOPT_HTTPHEADER, headers.get());
  set(CURLOPT_HEADERFUNCTION, &on_header_line);
  set(CURLOPT_HEADERDATA, static_cast<void*>(&transfer));
  set(CURLOPT_WRITEFUNCTION, &on_body_data);
  set(CURLOPT_WRITEDATA, static_cast<void*>(&transfer));
  // Replaces the client's total timeout for this request. At least 1 ms, because libcurl reads 0
  // as no limit.
  if (request.total_timeout) {
    set(CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<long long>(request.total_timeout->count(), 1)));
  }
  if (rc == CURLE_OK) rc = curl_easy_perform(h);

  // Detach everything that points into this frame before the handle goes back to the pool.
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, nullptr);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, nullptr);
  impl_->release(h);

  // Rethrown only now, with libcurl's C frames left behind and the handle already back in the
  // pool.
  if (transfer.error) std::rethrow_exception(transfer.error);
  // Checked before rc, so a transfer marked as stopped returns its head even when libcurl reports
  // an error for it.
  if (transfer.stopped) return transfer.head;
  if (rc != CURLE_OK) {
    // The buffer has the more specific message when libcurl wrote one; otherwise the general text
    // for the code is used.
    std::string text = error_text[0] != '\0' ? std::string(error_text) : std::string(curl_easy_strerror(rc));
    return std::unexpected(std::move(text));
  }
  if (!transfer.head_done) return std::unexpected("the server sent no response head");
  return transfer.head;
}

// Collects the body in memory through the other overload. If the transfer fails part way, the
// error is returned and the part received is dropped.
std::expected<Response, std::string> Client::get(const Request& request) {
  Response response;
  Handlers handlers;
  handlers.on_body = [&](std::string_view chunk) {
    response.body.append(chunk);
    return true;
  };
  auto head = get(request, handlers);
  if (!head) return std::unexpected(std::move(head.error()));
  response.head = std::move(*head);
  return response;
}

}  // namespace platform::http
