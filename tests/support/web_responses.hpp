#pragma once
// What the web view itself received for the loads its page made: status, MIME type and body of each
// finished response, keyed by URI. Observed on the web view, so the page's own rules (security policy, image
// decoding) play no part in what a test reads. The web view keeps no header fields for responses of custom
// schemes; the MIME type is the Content-Type when one came, else the web view's guess from the name.
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/page_session.hpp"

namespace testing_support {

struct WebResponse {
  unsigned status = 0;
  std::string mime_type;
  std::string body;
  bool failed = false;  // the load failed below HTTP: no response at all
};

class WebResponses {
 public:
  // Starts recording the main window's loads; recording stops with the web view.
  static std::shared_ptr<WebResponses> watch(PageSession& page);

  // The response for `uri`, waiting for it to finish.
  std::optional<WebResponse> wait_for(const std::string& uri,
                                      std::chrono::milliseconds timeout = std::chrono::seconds(60));
  // URIs whose load has started, in order.
  std::vector<std::string> started();

  // Called on the main thread.
  void on_started(const std::string& uri);
  void on_finished(const std::string& uri, WebResponse response);

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> started_;
  std::map<std::string, WebResponse> finished_;
};

}  // namespace testing_support
