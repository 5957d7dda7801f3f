/*
 * Holds the fixed texts the executable prints. None of the blocks ends with a line feed, since the
 * caller prints one after each. The include is needed for linking: a const at namespace scope is
 * private to its file unless an extern declaration comes first.
 */
#include "main/texts.h"

namespace corvane::main {

const std::string_view kAbout =
    "\n"
    "About me\n"
    "\tAuthor:  the Corvane developers\n"
    "\tContact: the issue tracker of the Corvane repository\n"
    "\tCorvane: a small, fast, trustworthy SFTP server for Linux.\n"
    "\tCopyright (c) the Corvane developers. All rights reserved.";

// Each backslash of the drawing is doubled in the source, so columns line up only when printed.
// The version number here is literal text, not taken from kVersion.
const std::string_view kBanner =
    "\n"
    "Welcome to Corvane 1.0.0\n"
    "  ____\n"
    " / ___|___  _ ____   ____ _ _ __   ___\n"
    "| |   / _ \\| '__\\ \\ / / _` | '_ \\ / _ \\\n"
    "| |__| (_) | |   \\ V / (_| | | | |  __/\n"
    " \\____\\___/|_|    \\_/ \\__,_|_| |_|\\___|";

const std::string_view kUsage =
    "\n"
    "Usage:\n"
    "\tcorvane [command]\n"
    "\n"
    "Available Commands:\n"
    "\tinstall \tInstall setups up the given service in the OS service manager.\n"
    "\tuninstall \tUninstall removes the given service from the OS service manager. \n"
    "\tstart \t\tStart signals to the OS service manager the given service should start.\n"
    "\tstop \t\tStop signals to the OS service manager the given service should stop.\n"
    "\trestart\t\tRestart signals to the OS service manager the given service should stop then start.\n"
    "\tusers\t\tView user list.\n"
    "\n"
    "Users Commands:\n"
    "\tadd\t\t\tAdd user to configuration.\n"
    "\t\t\t\tformat: users add username password directory\n"
    "\tdel\t\t\tDelete user to configuration.\n"
    "\t\t\t\tformat: users del username password";

// CORVANE_VERSION has to be defined as a string literal when this file is compiled.
const std::string_view kVersion = CORVANE_VERSION;

}  // namespace corvane::main
