/*
 * Renders one finished transfer as a single log line, adding the optional target between the path
 * and the byte count.
 */
#include "core/sftp/transfer_log.h"

#include <cstdio>

#include "formatter/util/format.h"

namespace corvane::core::sftp {

std::string TransferRecord(const corvane::sftp::Transfer& t, std::string_view account, std::string_view client) {
  using formatter::util::Sprintf;
  char seconds[32];
  // Sprintf's verbs take no precision, so snprintf fixes the three decimals: 153 ms gives "0.153".
  std::snprintf(seconds, sizeof(seconds), "%.3f", std::chrono::duration<double>(t.duration).count());
  std::string record = Sprintf("transfer op=%s user=%q client=%s path=%q", t.operation, account, client, t.path);
  if (!t.to.empty()) record += Sprintf(" to=%q", t.to);
  return record + Sprintf(" bytes=%d duration=%ss result=%q", t.bytes, seconds, t.result);
}

}  // namespace corvane::core::sftp
