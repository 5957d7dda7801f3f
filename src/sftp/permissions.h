#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace corvane::sftp {

// What an account may do in a folder: one bit per word of "permissions".
using Rights = uint16_t;
namespace right {
inline constexpr Rights kList = 1 << 0;       // "list": open and read a folder, look at what it holds
inline constexpr Rights kDownload = 1 << 1;   // "download": OPEN for reading
inline constexpr Rights kUpload = 1 << 2;     // "upload": OPEN that creates a new file
inline constexpr Rights kOverwrite = 1 << 3;  // "overwrite": OPEN for writing of a file that exists, a new size
inline constexpr Rights kDelete = 1 << 4;     // "delete": removal of a file
inline constexpr Rights kRename = 1 << 5;     // "rename": in the source's and the target's folder
inline constexpr Rights kMkdir = 1 << 6;      // "mkdir"
inline constexpr Rights kRmdir = 1 << 7;      // "rmdir": removal of a folder
inline constexpr Rights kSymlink = 1 << 8;    // "symlink": symbolic and hard links
inline constexpr Rights kChmod = 1 << 9;      // "chmod": a new mode, times or owner
inline constexpr Rights kAll = (1 << 10) - 1;  // "*"
}  // namespace right

// The word of one right ("list"), and the rights of a word ("*": every right).
std::string_view WordOf(Rights right);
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
