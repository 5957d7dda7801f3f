/*
 * Turns the "actions" setting from JSON into the list that the pool runs, and decides which events
 * an action wants. ParseActions walks the entries and ParseAction the keys of each, handing the
 * values to small parsers that fill in the Action or return an error. Each level puts its key or
 * entry number in front of the error on the way up. The first error ends the reading, so a caller
 * gets the whole list or none of it.
 */
#include "core/actions/settings.h"

#include <algorithm>
#include <cmath>

#include "formatter/util/format.h"

namespace corvane::core::actions {

using formatter::util::Sprintf;

namespace {

using Json = nlohmann::json;

// A list of texts, each non-empty; why not, otherwise.
Result<std::vector<std::string>> Texts(const Json& value, bool emptyAllowed) {
  if (!value.is_array()) return Error("not a list of texts");
  if (value.empty() && !emptyAllowed) return Error("an empty list");
  std::vector<std::string> texts;
  for (const Json& element : value) {
    if (!element.is_string() || element.get_ref<const std::string&>().empty()) {
      return Error("not a list of texts");
    }
    texts.push_back(element.get<std::string>());
  }
  return texts;
}

// A whole number from min to max.
Result<int64_t> Number(const Json& value, int64_t min, int64_t max) {
  const std::string why = Sprintf("not a whole number from %d to %d", min, max);
  if (!value.is_number()) return Error(why);
  // Read as a double, so 30.0 is taken as 30 while 30.5 is refused. The range is checked before
  // the cast, which therefore cannot overflow; the bounds used here are small enough for a double
  // to hold exactly.
  const double d = value.get<double>();
  if (d != std::trunc(d) || d < static_cast<double>(min) || d > static_cast<double>(max)) return Error(why);
  return static_cast<int64_t>(d);
}

Error ParseOn(const Json& value, Action& action) {
  Result<std::vector<std::string>> names = Texts(value, false);
  if (!names.Ok()) return names.Error();
  for (const std::string& name : names.Value()) {
    std::optional<EventKind> kind = EventOfName(name);
    if (!kind) return Error(Sprintf("unknown event %q", name));
    // The enum's value is the bit's position, which Wants relies on too. Naming an event twice
    // sets the same bit again and does no harm.
    action.on.set(static_cast<size_t>(*kind));
  }
  return Error();
}

Error ParseCommand(const Json& value, Action& action) {
  Result<std::vector<std::string>> argv = Texts(value, false);
  if (!argv.Ok()) return argv.Error();
  // Texts has refused an empty list, so there is a first element. Only its leading slash is
  // checked, not whether the file exists.
  if (!argv.Value().front().starts_with('/')) {
    return Error(Sprintf("%q is not an absolute path", argv.Value().front()));
  }
  action.command = std::move(argv).Value();
  return Error();
}

Error ParseUrl(const Json& value, Action& action) {
  if (!value.is_string()) return Error("not a text");
  const std::string& url = value.get_ref<const std::string&>();
  const size_t scheme = url.starts_with("http://") ? 7 : url.starts_with("https://") ? 8 : 0;
  if (scheme == 0 || url.size() == scheme) return Error(Sprintf("%q is not an http:// or https:// address", url));
  // Without the cast, bytes from 0x80 up would be negative where char is signed, and would pass
  // for control characters.
  if (std::any_of(url.begin(), url.end(), [](char c) { return static_cast<unsigned char>(c) <= ' ' || c == 0x7f; })) {
    return Error(Sprintf("%q holds a blank or a control character", url));
  }
  action.url = url;
  return Error();
}

Result<Action> ParseAction(const Json& entry) {
  if (!entry.is_object()) return Error("not an object");
  Action action;
  for (auto it = entry.begin(); it != entry.end(); ++it) {
    const std::string& key = it.key();
    const Json& value = it.value();
    Error err;
    if (key == "on") {
      err = ParseOn(value, action);
    } else if (key == "accounts") {
      // An empty list is refused; leaving the key out is the way to cover every account.
      Result<std::vector<std::string>> names = Texts(value, false);
      if (names.Ok()) action.accounts = std::move(names).Value();
      err = names.Error();
    } else if (key == "command") {
      err = ParseCommand(value, action);
    } else if (key == "url") {
      err = ParseUrl(value, action);
    } else if (key == "timeout") {
      Result<int64_t> seconds = Number(value, 1, kMaxTimeout);
      if (seconds.Ok()) action.timeout = std::chrono::seconds(seconds.Value());
      err = seconds.Error();
    } else if (key == "retries") {
      Result<int64_t> retries = Number(value, 0, kMaxRetries);
      if (retries.Ok()) action.retries = static_cast<int>(retries.Value());
      err = retries.Error();
    } else {
      err = Error("unknown key");
    }
    if (err) return Error::Wrap(err, key);
  }
  // Checked after the loop, because these rules span several keys and the keys may come in any
  // order.
  if (!entry.contains("on")) return Error("on: missing");
  // Equal answers mean both keys are there or neither is; both cases are refused.
  if (entry.contains("command") == entry.contains("url")) return Error("needs exactly one of command and url");
  if (entry.contains("retries") && !entry.contains("url")) return Error("retries: only for a url");
  return action;
}

}  // namespace

bool Action::Wants(EventKind kind, const std::string& account) const {
  if (!on.test(static_cast<size_t>(kind))) return false;
  // Names must match exactly, case included.
  return !accounts || std::find(accounts->begin(), accounts->end(), account) != accounts->end();
}

Result<ActionList> ParseActions(const nlohmann::json& value) {
  if (value.is_null()) return ActionList{};
  if (!value.is_array()) return Error("not a list of actions");
  ActionList actions;
  for (size_t i = 0; i < value.size(); ++i) {
    Result<Action> action = ParseAction(value[i]);
    // Entries are numbered from 1 in messages, so an error in value[1] starts with "2: ".
    if (!action.Ok()) return Error::Wrap(action.Error(), std::to_string(i + 1));
    actions.push_back(std::move(action).Value());
  }
  return actions;
}

}  // namespace corvane::core::actions
