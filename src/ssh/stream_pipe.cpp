/*
 * Ends both directions of a channel stream with one error; Close is Fail with a fixed error.
 */
#include "ssh/stream_pipe.h"

namespace corvane::ssh {

namespace {
const Error& closedError() {
  static const Error err("ssh: channel stream closed");
  return err;
}
}  // namespace

Error StreamPipe::Close() {
  Fail(closedError());
  return Error();
}

void StreamPipe::Fail(const Error& err) {
  inbound_.Fail(err);
  outbound_.Fail(err);
}

}  // namespace corvane::ssh
