/*
 * Hands every caller the same end-of-stream error, built on the first call.
 */
#include "ssh/errors.h"

namespace corvane::ssh {

const Error& EndOfStream() {
  static const Error eof("EOF");
  return eof;
}

}  // namespace corvane::ssh
