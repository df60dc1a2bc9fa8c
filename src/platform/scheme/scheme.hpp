#pragma once
// Custom URI schemes answered asynchronously: the handler runs on the main thread and gets a responder that
// may answer once, later, from any thread (the answer is delivered on the main thread).
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace platform::scheme {

struct Request {
  std::string uri;
  std::string path;  // the URI's path, e.g. "/123.png"
  std::string method;
};

struct Response {
  uint16_t status = 200;
  std::string content_type;  // empty: none
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

struct ResponderState;

class Responder {
 public:
  explicit Responder(std::shared_ptr<ResponderState> state) : state_(std::move(state)) {}
  void respond(Response response) const;

 private:
  std::shared_ptr<ResponderState> state_;
};

using Handler = std::function<void(const Request&, Responder)>;

}  // namespace platform::scheme
