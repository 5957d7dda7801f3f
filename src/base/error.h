#pragma once

#include <memory>
#include <string>
#include <utility>

namespace corvane {

// The outcome of an operation that can fail. A default-constructed Error means success;
// a failure carries a message and, for system calls, the errno it came from. Errors can be
// wrapped with added context; the innermost error stays reachable as the root cause, and
// sentinel errors are recognised by identity of that root (see Is).
class Error {
 public:
  Error() = default;
  explicit Error(std::string message) : state_(std::make_shared<State>(State{std::move(message), 0, nullptr})) {}

  // A bare system error: the errno's description in lower case ("no such file or directory").
  static Error FromErrno(int code);
  // A system error that names its operation and path: "open /a: no such file or directory".
  static Error FromErrno(int code, std::string_view op, std::string_view path);
  // "context: message of cause", keeping cause's errno and root.
  static Error Wrap(const Error& cause, std::string_view context);
  // An error with its own message whose errno and root are cause's.
  static Error WithMessage(const Error& cause, std::string message);

  // True on failure.
  explicit operator bool() const { return state_ != nullptr; }
  bool Ok() const { return state_ == nullptr; }

  const std::string& Message() const;
  // errno of the system call behind this error, 0 when there is none.
  int Code() const { return state_ ? state_->code : 0; }
  // True when this error is, or wraps, the very same error value as sentinel.
  bool Is(const Error& sentinel) const;

 private:
  struct State {
    std::string message;
    int code;
    std::shared_ptr<const State> root;  // null when this error is its own root
  };
  explicit Error(std::shared_ptr<const State> s) : state_(std::move(s)) {}
  const State* root() const { return state_ && state_->root ? state_->root.get() : state_.get(); }

  std::shared_ptr<const State> state_;
};

}  // namespace corvane
