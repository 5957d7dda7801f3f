#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace corvane::sftp {

// What an account may do in a folder, one bit per word of "permissions".
enum class Right : uint16_t {
  kList = 1 << 0,       // "list": open and read a folder, STAT/LSTAT/READLINK of what it holds
  kDownload = 1 << 1,   // "download": OPEN for reading
  kUpload = 1 << 2,     // "upload": OPEN that creates a new file
  kOverwrite = 1 << 3,  // "overwrite": OPEN for writing of a file that exists, a new size
  kDelete = 1 << 4,     // "delete": REMOVE of a file
  kRename = 1 << 5,     // "rename": RENAME, posix-rename (in the source's and the target's folder)
  kMkdir = 1 << 6,      // "mkdir"
  kRmdir = 1 << 7,      // "rmdir": removal of a folder
  kSymlink = 1 << 8,    // "symlink": SYMLINK and hard links
  kChmod = 1 << 9,      // "chmod": a new mode, times or owner
};
using Rights = uint16_t;
inline constexpr Rights kAllRights = (1 << 10) - 1;

// The word of a right ("list"), and the right of a word; "*" is every right.
std::string_view WordOf(Right right);
Result<Rights> RightsOf(std::string_view word);

// An account's rights by folder: a path's rights are those of the folder that holds it, which
// takes them from the longest configured folder that is it or lies above it. A folder with no
// configured folder at or above it has none.
class Permissions {
 public:
  // folders: a folder inside the root ("/", "/incoming") to its words. Fails on a folder that
  // is not an absolute path, on two entries naming one folder ("/a" and "/a/"), and on an
  // unknown word.
  static Result<Permissions> Parse(const std::map<std::string, std::vector<std::string>>& folders);

  // The rights in folder: a cleaned absolute path inside the root ("/" for the root itself).
  Rights In(std::string_view folder) const;

 private:
  std::map<std::string, Rights, std::less<>> folders_;
};

}  // namespace corvane::sftp
