/*
 * Builds shared, immutable error states; wrapping makes a new state with its own message that
 * keeps the errno and the innermost state, so identity survives added context.
 */
#include "base/error.h"

#include <cstring>

namespace corvane {
namespace {

std::string Describe(int code) {
  char buf[256];
  // GNU strerror_r returns the text, which may live outside buf.
  std::string text = strerror_r(code, buf, sizeof buf);
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

}  // namespace

// Even code 0 gives a failure here, since holding a state is what marks one.
Error Error::FromErrno(int code) { return Error(std::make_shared<State>(State{Describe(code), code, nullptr})); }

Error Error::FromErrno(int code, std::string_view op, std::string_view path) {
  std::string msg;
  msg.reserve(op.size() + path.size() + 40);
  msg.append(op).append(" ").append(path).append(": ").append(Describe(code));
  return Error(std::make_shared<State>(State{std::move(msg), code, nullptr}));
}

Error Error::Wrap(const Error& cause, std::string_view context) {
  if (!cause) return cause;
  std::string msg(context);
  msg.append(": ").append(cause.Message());
  return WithMessage(cause, std::move(msg));
}

Error Error::WithMessage(const Error& cause, std::string message) {
  // Unlike Wrap, which passes success through, this turns a success cause into a new failure with
  // code 0.
  if (!cause) return Error(std::move(message));
  // Links straight to the innermost state: if B wraps A and C wraps B, C points at A, so root()
  // needs one step.
  auto root = cause.state_->root ? cause.state_->root : cause.state_;
  return Error(std::make_shared<State>(State{std::move(message), cause.Code(), std::move(root)}));
}

const std::string& Error::Message() const {
  static const std::string kEmpty;
  return state_ ? state_->message : kEmpty;
}

// Compares state addresses, so equal text or errno is no match, and a success sentinel matches
// nothing, not even success.
bool Error::Is(const Error& sentinel) const { return sentinel.state_ && root() == sentinel.root(); }

}  // namespace corvane
