#pragma once
// HTTPS on loopback for tests: a test CA, an HTTPS server on 127.0.0.1 whose answers a test scripts, and a
// CONNECT proxy on 127.0.0.1 that sends the served host names to that server and refuses every other
// target. The process's proxy variables and SSL_CERT_FILE point at them, so code under test requests its
// real compiled-in URLs and nothing leaves the machine.
//
//   auto& net = velk_test::TestNetwork::shared();   // started once per process, for compiled_in_hosts()
//   net.reset();                                    // at the start of each test
//   net.route("api.ithradb.com", "/npcs/1?$select[]=look", {.body = R"({"look":"{1|2}"})"});
//   ... run the code ...
//   EXPECT_EQ(net.count("api.ithradb.com", "/npcs/1?$select[]=look"), 1);
//
// The tools behind it live in tests/tools/ (Python 3 standard library and the openssl command).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "manifest/endpoints.hpp"
#include "manifest/identity.hpp"
#include "platform/base/fd.hpp"
#include "tests/support/files.hpp"

extern char** environ;

namespace velk_test {

// The host of an "https://host[:port][/...]" root.
inline std::string host_of(std::string_view root) {
  auto rest = root.substr(root.find("://") + 3);
  return std::string(rest.substr(0, rest.find_first_of(":/")));
}

// Every host name compiled into the program; the shared network serves them all.
inline std::vector<std::string> compiled_in_hosts() {
  namespace m = velk_ithra_lib::manifest;
  return {host_of(m::kIthraDbRoot), host_of(m::kCharacterRenderRoot), host_of(m::kRenderCacheRoot),
          std::string(m::kMakerSite), host_of(m::kUpdateFeed)};
}

inline std::string base64(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    unsigned v =
        (unsigned char)bytes[i] << 16 | (unsigned char)bytes[i + 1] << 8 | (unsigned char)bytes[i + 2];
    out += kAlphabet[v >> 18 & 63];
    out += kAlphabet[v >> 12 & 63];
    out += kAlphabet[v >> 6 & 63];
    out += kAlphabet[v & 63];
  }
  if (i < bytes.size()) {
    unsigned v = (unsigned char)bytes[i] << 16;
    if (i + 1 < bytes.size()) v |= (unsigned char)bytes[i + 1] << 8;
    out += kAlphabet[v >> 18 & 63];
    out += kAlphabet[v >> 12 & 63];
    out += i + 1 < bytes.size() ? kAlphabet[v >> 6 & 63] : '=';
    out += '=';
  }
  return out;
}

// A child process spoken to in JSON lines over its stdin and stdout; its stderr is the test's.
class JsonLineProcess {
 public:
  explicit JsonLineProcess(const std::vector<std::string>& argv) {
    // A child that dies must fail the test, not kill it with SIGPIPE.
    ::signal(SIGPIPE, SIG_IGN);
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    int rc = ::posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    to_child_ = in[1];
    from_child_ = out[0];
    if (rc != 0) {
      pid_ = -1;
      throw std::runtime_error("cannot start " + argv[0]);
    }
  }
  JsonLineProcess(const JsonLineProcess&) = delete;
  JsonLineProcess& operator=(const JsonLineProcess&) = delete;

  ~JsonLineProcess() {
    ::close(to_child_);  // the tools end when their stdin closes
    ::close(from_child_);
    if (pid_ <= 0) return;
    for (int i = 0; i < 100; ++i) {
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }

  nlohmann::json read_line(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      auto nl = buffer_.find('\n');
      if (nl != std::string::npos) {
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return nlohmann::json::parse(line);
      }
      auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) throw std::runtime_error("test tool did not answer in time");
      pollfd p{from_child_, POLLIN, 0};
      int ready = ::poll(&p, 1, static_cast<int>(left.count()));
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0) continue;
      char chunk[65536];
      ssize_t n = ::read(from_child_, chunk, sizeof chunk);
      if (n <= 0) throw std::runtime_error("test tool ended");
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  nlohmann::json call(const nlohmann::json& command) {
    std::lock_guard guard(mutex_);
    std::string line = command.dump() + "\n";
    if (!platform::base::write_all(to_child_, line)) throw std::runtime_error("test tool is gone");
    auto answer = read_line(std::chrono::seconds(60));
    if (answer.contains("error"))
      throw std::runtime_error("test tool: " + answer["error"].get<std::string>());
    return answer;
  }

 private:
  pid_t pid_ = -1;
  int to_child_ = -1;
  int from_child_ = -1;
  std::string buffer_;
  std::mutex mutex_;
};

// What one route answers.
struct Reply {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::optional<std::size_t> body_size;  // a body of this many 'x' bytes in place of `body`
  enum class Length { content_length, chunked, close } length = Length::content_length;
  std::optional<std::string> location;
  std::optional<std::string> reason;  // the standard phrase unless given
  double delay_head = 0;              // seconds before the head is sent
  double delay_body = 0;              // seconds between head and body
  int gate = 0;  // when set, no request of the route is answered before this many have arrived

  nlohmann::json to_json() const {
    nlohmann::json j;
    j["status"] = status;
    j["headers_b64"] = nlohmann::json::array();  // values may hold any byte
    for (const auto& [n, v] : headers) j["headers_b64"].push_back({n, base64(v)});
    if (body_size) {
      j["body_size"] = *body_size;
    } else {
      j["body_b64"] = base64(body);
    }
    j["length"] = length == Length::chunked ? "chunked"
                  : length == Length::close ? "close"
                                            : "content-length";
    if (location) j["location"] = *location;
    if (reason) j["reason"] = *reason;
    j["delay_head"] = delay_head;
    j["delay_body"] = delay_body;
    if (gate > 0) j["gate"] = gate;
    return j;
  }
};

struct LoggedRequest {
  std::string host;
  std::string path;                            // the request target: path and query
  std::map<std::string, std::string> headers;  // names lower-cased
  int connection = -1;
  bool routed = false;
};

struct LoggedConnection {
  int id = -1;
  bool ok = false;  // the TLS handshake completed
  std::string sni;
  std::string alpn;
};

struct Tunnel {
  std::string target;  // "host:port" as the client asked for it
  bool allowed = false;
};

class TestNetwork {
 public:
  // Starts the network for these hosts and points the process's proxy and CA variables at it; the
  // destructor puts the variables back.
  explicit TestNetwork(std::vector<std::string> hosts) {
    static TempDir certs;  // one CA per process: clients keep the CA file they were made with
    std::vector<std::string> argv = {"python3", VELK_SOURCE_DIR "/tests/tools/test_network.py", "--dir",
                                     certs.path().string()};
    argv.insert(argv.end(), hosts.begin(), hosts.end());
    tool_.emplace(argv);
    auto ready = tool_->read_line(std::chrono::seconds(120));
    server_port_ = ready.at("server_port").get<int>();
    proxy_port_ = ready.at("proxy_port").get<int>();
    ca_file_ = ready.at("ca_file").get<std::string>();
    std::string proxy = "http://127.0.0.1:" + std::to_string(proxy_port_);
    for (const char* name :
         {"https_proxy", "HTTPS_PROXY", "http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"}) {
      set_env(name, proxy);
    }
    for (const char* name : {"no_proxy", "NO_PROXY", "SSL_CERT_DIR"}) unset_env(name);
    set_env("SSL_CERT_FILE", ca_file_.string());
  }

  ~TestNetwork() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) {
        ::setenv(it->first.c_str(), it->second->c_str(), 1);
      } else {
        ::unsetenv(it->first.c_str());
      }
    }
  }
  TestNetwork(const TestNetwork&) = delete;
  TestNetwork& operator=(const TestNetwork&) = delete;

  // The process's network for compiled_in_hosts(), started on first use and kept until the process ends.
  static TestNetwork& shared() {
    static TestNetwork* network = new TestNetwork(compiled_in_hosts());
    return *network;
  }

  // Forgets routes and logs and restores the host map.
  void reset() { tool_->call({{"op", "reset"}}); }

  // Answers GET requests for `host` ("*" for any) and `path` (path and query exactly as sent).
  void route(const std::string& host, const std::string& path, const Reply& reply) {
    tool_->call({{"op", "route"}, {"host", host}, {"path", path}, {"reply", reply.to_json()}});
  }

  // Sends CONNECTs for "host:port" to the server (or to another port on 127.0.0.1), or refuses them.
  void map(const std::string& target, int local_port) {
    tool_->call({{"op", "map"}, {"target", target}, {"port", local_port}});
  }
  void unmap(const std::string& target) { tool_->call({{"op", "unmap"}, {"target", target}}); }

  std::vector<LoggedRequest> requests() {
    std::vector<LoggedRequest> out;
    auto log = tool_->call({{"op", "log"}});
    for (const auto& r : log.at("requests")) {
      out.push_back({r.at("host"), r.at("path"), r.at("headers").get<std::map<std::string, std::string>>(),
                     r.at("connection").get<int>(), !r.at("route").is_null()});
    }
    return out;
  }

  // Every connection accepted since the last reset, with the outcome of its TLS handshake.
  std::vector<LoggedConnection> connections() {
    std::vector<LoggedConnection> out;
    auto text = [](const nlohmann::json& v) { return v.is_string() ? v.get<std::string>() : std::string(); };
    auto log = tool_->call({{"op", "log"}});
    for (const auto& c : log.at("connections")) {
      out.push_back({c.at("id").get<int>(), c.at("ok").get<bool>(), text(c.at("sni")), text(c.at("alpn"))});
    }
    return out;
  }

  std::vector<Tunnel> tunnels() {
    std::vector<Tunnel> out;
    auto log = tool_->call({{"op", "tunnels"}});
    for (const auto& t : log.at("tunnels")) {
      out.push_back({t.at("target"), t.at("allowed").get<bool>()});
    }
    return out;
  }

  // Requests received for host and path since the last reset.
  int count(const std::string& host, const std::string& path) {
    int n = 0;
    for (const auto& r : requests()) n += r.host == host && r.path == path;
    return n;
  }

  int server_port() const { return server_port_; }
  int proxy_port() const { return proxy_port_; }
  const std::filesystem::path& ca_file() const { return ca_file_; }

 private:
  void remember(const char* name) {
    const char* old = std::getenv(name);
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
  }
  void set_env(const char* name, const std::string& value) {
    remember(name);
    ::setenv(name, value.c_str(), 1);
  }
  void unset_env(const char* name) {
    remember(name);
    ::unsetenv(name);
  }

  std::optional<JsonLineProcess> tool_;
  int server_port_ = 0;
  int proxy_port_ = 0;
  std::filesystem::path ca_file_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace velk_test
