#pragma once
// Hands URLs to the desktop's default handler. Its page script turns ordinary external-link clicks into open
// requests, which the page's access rules then decide on.
#include "platform/app/app.hpp"

namespace platform::opener {

class Service : public app::Service {
 public:
  std::string name() const override { return "opener"; }
  app::Status init(app::AppHandle app, const json::Value& settings) override;
  std::vector<std::string> page_scripts() const override;
  // Starts the desktop's launcher for url and does not wait for it.
  app::Status open_url(const std::string& url);
};

}  // namespace platform::opener
