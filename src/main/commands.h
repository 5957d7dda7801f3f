#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "main/application.h"
#include "service/service.h"

namespace corvane::main {

// Runs the command named by args[0] (the first argument after the program name; further
// arguments by position, the surplus ignored). Answers that the command prints go to
// standard output; a failure comes back as the error, which the caller reports.
Error RunCommand(Application& app, service::Service& service, const std::vector<std::string>& args);

// text on standard output, as it is, at once.
void PrintOut(std::string_view text);

}  // namespace corvane::main
