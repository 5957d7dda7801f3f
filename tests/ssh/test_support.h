#pragma once

#include <filesystem>
#include <string>

#include "support/temp_dir.h"

namespace corvane::ssh::testkit {

using corvane::testing::ReadFile;
using corvane::testing::TempDir;

// Runs a shell command; returns its exit status.
int RunCommand(const std::string& command);

// Makes a private key with ssh-keygen (arguments after -f FILE, e.g. "-t rsa -b 2048 -m PEM")
// and returns the file's text.
std::string MakeKey(const TempDir& dir, const std::string& name, const std::string& args);

// The public half of a key that MakeKey made: its authorized_keys line, without the blank that
// an empty comment leaves and without the line feed.
std::string PublicKeyLine(const TempDir& dir, const std::string& name);

}  // namespace corvane::ssh::testkit
