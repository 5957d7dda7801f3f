/*
 * Keeps named events with their callbacks in a map and calls them on request, on the caller's own
 * thread. Adding a callback or asking for an event creates the event when it is missing, through
 * acquire; firing, counting and removing do not.
 */
#include "core/events/events.h"

#include "logging/logger.h"

namespace corvane::core::events {
namespace {

class Registry final : public Application {
 public:
  explicit Registry(Config config) : config_(std::move(config)), logger_(logging::Default()) {
    // The logger is shared, so this reaches beyond the registry. With Debug off its level is left
    // as it was.
    if (config_.Debug) logger_.SetLevel(logging::DebugLevel);
    logger_.SetTimeFormat(config_.TimeFormat);
    logger_.Debug("初始化：监听事件 成功");
  }

  bool AddEvent(std::string_view name, std::string_view callbackName, CallbackFunc callback) override {
    Event& event = acquire(name);
    std::string key = keyOf(callbackName);
    // The first callback under a key stays and the new one is discarded, yet the answer is still
    // true.
    if (event.Func.count(key) != 0) {
      logger_.Debug("历史事件：", name, " 已存在");
    } else {
      event.Func.emplace(std::move(key), std::move(callback));
      logger_.Debug("新增事件：", name, " 成功");
    }
    return true;
  }

  void CallEvent(std::string_view name, const Callback& record) override {
    auto it = list_.find(std::string(name));
    if (it == list_.end()) {
      logger_.Debug("触发事件：", name, " 失败");
      return;
    }
    // Callbacks run in the order of their keys, which with MD5 on is not the order of
    // registration. A callback must not remove itself or its event here, as that would invalidate
    // the loop's iterator.
    for (const auto& [key, callback] : it->second.Func) {
      callback(record);
      logger_.Debug("触发事件：", name, " ID:", key);
    }
  }

  Config GetConfig() const override { return config_; }

  Event& GetEvent(std::string_view name) override { return acquire(name); }

  size_t GetEventFuncNum(std::string_view name) const override {
    auto it = list_.find(std::string(name));
    return it == list_.end() ? 0 : it->second.Func.size();
  }

  size_t GetEventNum() const override { return list_.size(); }

  List& GetList() override { return list_; }

  bool Remove(std::string_view name) override {
    list_.erase(std::string(name));
    logger_.Debug("移除监听：", name, " 成功");
    return true;
  }

  bool RemoveEvent(std::string_view name, std::string_view callbackName) override {
    // Checked first because acquire would create the event. An event that loses its last callback
    // stays in the list with none.
    if (list_.count(std::string(name)) == 0) return false;
    acquire(name).Func.erase(keyOf(callbackName));
    logger_.Debug("移除事件：", name, " 成功");
    return true;
  }

 private:
  Event& acquire(std::string_view name) {
    // The reference handed out stays valid as other events come and go, since a map does not move
    // its elements; it ends when this event is removed.
    auto [it, created] = list_.try_emplace(std::string(name));
    if (created) {
      it->second.Application = this;
      it->second.Name = name;
      logger_.Debug("新增监听：", name, " 成功");
    } else {
      logger_.Debug("历史监听：", name, " 已存在");
    }
    return it->second;
  }

  std::string keyOf(std::string_view callbackName) const {
    // Adding and removing must both go through here, or a callback stored under its MD5 text would
    // not be found by name.
    return config_.MD5 ? formatter::util::Md5(callbackName) : std::string(callbackName);
  }

  Config config_;
  List list_;
  logging::Logger& logger_;
};

}  // namespace

std::shared_ptr<Application> New() { return New(Config{}); }

std::shared_ptr<Application> New(const Config& settings) { return std::make_shared<Registry>(settings); }

}  // namespace corvane::core::events
