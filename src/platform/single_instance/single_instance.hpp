#pragma once
// One instance per user session, over the D-Bus session bus. The first instance owns
// "<identifier>.SingleInstance" and serves "org.SingleInstance.DBus.ExecuteCallback(as, s)" on a thread of
// its own; a later launch hands its arguments and working directory to it and ends with status 0. A session
// bus that cannot be reached, or does not answer in time, leaves the program running without the guard.
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "platform/app/app.hpp"

namespace platform::single_instance {

using Callback = std::function<void(app::AppHandle, std::vector<std::string> args, std::string cwd)>;

struct Names {
  std::string bus_name;
  std::string object_path;
};
// The bus name and object path for an application identifier; nothing when they would not be valid.
std::optional<Names> names_for(const std::string& identifier);

// How long start-up waits for the session bus before it goes on without the guard.
inline constexpr std::chrono::milliseconds kConnectTimeout{5000};

class Service : public app::Service {
 public:
  Service(std::string identifier, Callback callback,
          std::chrono::milliseconds connect_timeout = kConnectTimeout);
  ~Service() override;
  std::string name() const override { return "single-instance"; }
  app::Status init(app::AppHandle app, const json::Value& settings) override;
  void on_exit(app::AppHandle app) override;

  struct State;

 private:
  std::string identifier_;
  Callback callback_;
  std::chrono::milliseconds connect_timeout_;
  std::shared_ptr<State> state_;
};

}  // namespace platform::single_instance
