#pragma once

#include <string>
#include <string_view>

#include "sftp/transfer.h"

namespace corvane::core::sftp {

// The transfer log's message for one finished file operation of account, logged in from
// client ("host:port"): fields as name=value, texts quoted with formatter::util::Quote, so that
// a file name can neither end the line nor forge a field, and cut at 1 KiB, so that two long
// paths cannot make a huge line:
//   transfer op=upload user="alice" client=192.0.2.7:50000 path="/srv/alice/a" bytes=5000000
//   duration=0.153s result="ok"
// rename and symlink add to="..." after the path.
std::string TransferRecord(const corvane::sftp::Transfer& transfer, std::string_view account, std::string_view client);

}  // namespace corvane::core::sftp
