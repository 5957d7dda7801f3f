#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "formatter/util/time_layout.h"
#include "formatter/util/value.h"

namespace corvane::core::events {

// The registry's settings.
struct Config {
  std::string TimeFormat{formatter::util::kDefaultTimeLayout};  // applied to the shared logger
  bool Debug = false;                                           // raises the shared logger to the debug level
  bool MD5 = true;  // store callbacks under the MD5 text of their identity name
};

// What every callback receives when its event fires.
struct Callback {
  std::string Message;
  formatter::util::Value Param;  // for the login events: {"name": account, "root": directory}
};

using CallbackFunc = std::function<void(const Callback&)>;

class Application;

// One named event with its callbacks, keyed by callback key.
struct Event {
  events::Application* Application = nullptr;  // the registry that holds it
  std::string Name;
  std::map<std::string, CallbackFunc> Func;

  const std::string& GetName() const { return Name; }
};

// Event name to event.
using List = std::map<std::string, Event>;

// A registry of named events. Every callback is registered with its identity name: the name
// of the function it runs, stable for that function (two callbacks running the same function
// share it). A callback is stored under that name, or its Md5 text when Config::MD5 is on, so
// registering the same function twice under one event stores it once.
//
// The registry takes no lock: register before events can fire; firing may then run on many
// tasks at once. Callbacks run synchronously on the firing task. All its log lines go to the
// shared logger at debug level.
class Application {
 public:
  virtual ~Application() = default;
  // Registers callback under event name (created when missing); always true.
  virtual bool AddEvent(std::string_view name, std::string_view callbackName, CallbackFunc callback) = 0;
  // Calls every callback of the event with record; an unknown event only logs the failure.
  virtual void CallEvent(std::string_view name, const Callback& record) = 0;
  virtual Config GetConfig() const = 0;
  // The event, created when missing.
  virtual Event& GetEvent(std::string_view name) = 0;
  virtual size_t GetEventFuncNum(std::string_view name) const = 0;  // 0 for an unknown event
  virtual size_t GetEventNum() const = 0;
  virtual List& GetList() = 0;  // the registry's own table
  // Drops the event and its callbacks; true also for an unknown name.
  virtual bool Remove(std::string_view name) = 0;
  // Drops the callback with that identity name; false only when the event does not exist.
  virtual bool RemoveEvent(std::string_view name, std::string_view callbackName) = 0;
};

// A new registry with settings (the defaults when none are given). It sets the shared
// logger's time layout to settings.TimeFormat, and its level to debug when settings.Debug.
std::shared_ptr<Application> New();
std::shared_ptr<Application> New(const Config& settings);

}  // namespace corvane::core::events
