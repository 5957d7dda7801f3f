#pragma once

#include <filesystem>
#include <string>

namespace corvane::ssh::testkit {

// A fresh directory under the system's temporary directory, removed with its contents.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& Path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Runs a shell command; returns its exit status.
int RunCommand(const std::string& command);

std::string ReadText(const std::filesystem::path& file);

// Makes a private key with ssh-keygen (arguments after -f FILE, e.g. "-t rsa -b 2048 -m PEM")
// and returns the file's text.
std::string MakeKey(const TempDir& dir, const std::string& name, const std::string& args);

}  // namespace corvane::ssh::testkit
