#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "sftp/stream.h"

namespace corvane::sftp {

// The text of a status code: "OK", "EOF", ..., "Operation Unsupported"; "Failure" for numbers
// outside the draft's table.
const char* StatusText(uint32_t code);

// End of file on a READ or READDIR: status 1 with the message "EOF".
const Error& ErrEof();

// A failed call on two paths (rename, symlink): "op old new: description". It carries no errno
// on purpose: clients get code 4 whatever the cause, unlike one-path errors.
Error TwoPathError(std::string_view op, std::string_view oldPath, std::string_view newPath, int errnum);

// The one place where outcomes become status codes: success 0, end of file 1, errno EPERM 3,
// ENOENT 2, every other errno and every error without one 4.
uint32_t StatusCodeOf(const Error& err);

// Why the account's rules refused a request, as its reply tells: a permission the account lacks
// (code 3 "permission denied"), or a quota it would pass (code 4 "OP PATH: disk quota exceeded").
enum class RuleRefusal : uint8_t { kNone, kPermission, kQuota };
inline constexpr size_t kRuleRefusals = 3;
RuleRefusal RuleRefusalOf(std::span<const uint8_t> reply);

// A STATUS reply with an empty language tag.
Packet StatusPacket(uint32_t id, uint32_t code, std::string_view message);
// The STATUS reply for an outcome: code from StatusCodeOf, the error's text as message.
Packet StatusFromError(uint32_t id, const Error& err);

}  // namespace corvane::sftp
