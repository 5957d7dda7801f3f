#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"

namespace corvane::system::file {

// One file found by WalkAllFiles. JSON keys: "name", "path", "byte", "size", "unit", "is_dir",
// "dir", "mode", "mod_time", "ext".
struct FileInfo {
  std::string Name;     // base name
  std::string Path;     // the listed directory, "/", base name (separators normalised)
  int64_t Byte = 0;     // size in bytes
  double Size = 0;      // size in Unit, see formatter::util::ToSizeUnit
  std::string Unit;     // "GB", "MB", "KB" or "B"
  bool IsDir = false;   // always false: directories are not listed
  std::string Dir;      // always empty
  std::string Mode;     // e.g. "-rw-r--r--", "Lrwxrwxrwx"
  std::string ModTime;  // local time, "2006/01/02 15:04:05" layout
  std::string Ext;      // from the base name's last "." on, "" without one
};
void to_json(nlohmann::json& j, const FileInfo& info);

// The whole file. Asked again, for up to two seconds, while it is a stale handle of a network
// file system (ESTALE).
Result<std::string> ReadAll(const std::string& path);
// The rest of the open file fd; path names it in errors.
Result<std::string> ReadRest(int fd, const std::string& path);

// Creates dir and its missing parents, mode 0777 less the umask. The empty text fails.
corvane::Error MkdirAll(const std::string& dir);

// Creates the directories of path (as MkdirAll) and writes content as the whole file with
// WriteAtomic (a new file gets mode 0666 less the umask). A path without "/" fails.
corvane::Error WriteDirFile(const std::string& path, std::string_view content);

// Whether path exists, following symbolic links (a dangling link does not exist). Failures
// other than non-existence are errors.
Result<bool> PathExists(const std::string& path);

// The files (not directories) under dir, depth-first in byte order of names, whose base name
// ends with suffix regardless of case. Symbolic links are listed, not followed. On an error
// the walk stops and err is set; files holds what was gathered until then.
struct WalkResult {
  std::vector<FileInfo> files;
  corvane::Error err;
};
WalkResult WalkAllFiles(const std::string& dir, std::string_view suffix);

// The text form of a file mode: type letters ("-" for a plain file), then nine rwx characters.
std::string ModeString(unsigned mode);

}  // namespace corvane::system::file
