/*
 * Turns the permission words configured for an account's folders into bit sets and answers which
 * rights hold in a given folder. Parse builds the folder map through RightsOf, stopping at the
 * first bad entry, and In then only reads it, so lookups change nothing.
 */
#include "sftp/permissions.h"

#include <array>
#include <utility>

#include "sftp/path.h"

namespace corvane::sftp {

namespace {

constexpr std::array<std::pair<Rights, std::string_view>, 10> kWords = {{
    {right::kList, "list"},
    {right::kDownload, "download"},
    {right::kUpload, "upload"},
    {right::kOverwrite, "overwrite"},
    {right::kDelete, "delete"},
    {right::kRename, "rename"},
    {right::kMkdir, "mkdir"},
    {right::kRmdir, "rmdir"},
    {right::kSymlink, "symlink"},
    {right::kChmod, "chmod"},
}};

}  // namespace

std::string_view WordOf(Rights right) {
  for (const auto& [bit, word] : kWords) {
    if (bit == right) return word;
  }
  return "";
}

Result<Rights> RightsOf(std::string_view word) {
  if (word == "*") return right::kAll;
  for (const auto& [bit, w] : kWords) {
    if (w == word) return bit;
  }
  return Error("unknown permission word \"" + std::string(word) + "\"");
}

Result<Permissions> Permissions::Parse(const std::map<std::string, std::vector<std::string>>& folders) {
  Permissions parsed;
  for (const auto& [folder, words] : folders) {
    if (folder.empty() || folder.front() != '/') return Error("folder \"" + folder + "\" is not a path from the root");
    Rights rights = 0;
    for (const std::string& word : words) {
      Result<Rights> right = RightsOf(word);
      if (!right.Ok()) return right.Error();
      rights |= right.Value();
    }
    if (!parsed.folders_.emplace(CleanAbsPath(folder), rights).second) {
      return Error("folder \"" + folder + "\" is named twice");
    }
  }
  return parsed;
}

// Tries the folder, then each folder above it, and the nearest entry wins outright: rights are not
// added up along the way, so an entry with no words shuts off what a higher one grants. With only
// "/" configured, "/a/b" is looked up as "/a/b", "/a" and "/".
Rights Permissions::In(std::string_view folder) const {
  for (;;) {
    auto match = folders_.find(folder);
    if (match != folders_.end()) return match->second;
    if (folder == "/" || folder.empty()) return 0;
    const size_t slash = folder.rfind('/');
    folder = slash == 0 ? std::string_view("/") : folder.substr(0, slash);
  }
}

}  // namespace corvane::sftp
