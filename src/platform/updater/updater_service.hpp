#pragma once
// The updater as a registered service: it keeps its settings section ("endpoints", "pubkey") for the update
// task, which finds it through the managed state.
#include "platform/app/app.hpp"

namespace platform::updater {

class Service : public app::Service {
 public:
  std::string name() const override { return "updater"; }
  app::Status init(app::AppHandle app, const json::Value& settings) override;
  const json::Value& settings() const { return settings_; }

 private:
  json::Value settings_;
};

}  // namespace platform::updater
