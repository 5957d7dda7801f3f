#pragma once

#include <string>
#include <string_view>

#include "sftp/transfer.h"

namespace corvane::core::sftp {

// The transfer log's message for one finished file operation of account, logged in from
// client ("host:port"): fields as name=value, texts in double quotes with quotes, backslashes
// and control characters escaped, so that a file name cannot end the line or forge a field:
//   transfer op=upload user="alice" client=192.0.2.7:50000 path="/srv/alice/a" bytes=5000000
//   duration=0.153s result="ok"
// rename and symlink add to="..." after the path.
std::string TransferRecord(const corvane::sftp::Transfer& transfer, std::string_view account, std::string_view client);

}  // namespace corvane::core::sftp
