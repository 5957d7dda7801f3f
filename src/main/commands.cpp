/*
 * Turns the words of the command line into calls on the service manager or the application record.
 * RunCommand looks up the first word in a table; most entries call the service or the application
 * directly, while "users" and "ips" go through Dispatch, which lists when no second word is given
 * and otherwise searches a second table. RunSub does that search and checks the number of values,
 * so the lambdas in the sub-command tables may index their arguments without checks. "users key"
 * goes one level deeper by calling RunSub again, one position further on. Failures travel back as
 * the returned Error.
 */
#include "main/commands.h"

#include <unistd.h>

#include <cerrno>
#include <string_view>

namespace corvane::main {
namespace {

using Args = std::vector<std::string>;

// Holds references only, so it must not outlive the RunCommand call that builds it.
struct Context {
  Application& app;
  service::Service& service;
  const Args& args;  // args[0] is the command word
};

// "restart" falls back on a start, whose result alone counts: a stopped service cannot
// always be restarted.
Error Restart(service::Service& s) { return s.Restart() ? s.Start() : Error(); }

// A failed status query prints "uninstalled" and its error is still returned, so the caller gets
// both the answer and the reason.
Error Status(service::Service& s) {
  auto state = s.Status();
  PrintOut(state.Ok() ? "installed\n" : "uninstalled\n");
  return state.Error();
}

// A second word with its values (args[2] on), the text given when values are missing, and
// the action.
struct SubCommand {
  std::string_view word;
  // The fewest values that must follow the word, not the exact number: extra ones are passed on,
  // which "perm" and "allow" need for their open-ended lists.
  size_t values;
  std::string_view format;
  Error (*run)(Application&, const Args&);
};

// The sub-command named by args[at], given its values after it; or the format text.
template <size_t N>
Error RunSub(Application& app, const Args& args, size_t at, const SubCommand (&table)[N], std::string_view format) {
  // args[at] must exist. Dispatch makes sure of it for position 1, and the "key" entry does for
  // position 2 by asking for one value.
  for (const auto& sub : table) {
    if (args[at] != sub.word) continue;
    // Counts the words up to and including the sub-command, then its values. "users perm alice
    // /in" has at 1 and values 2, so 4 words are enough; "users key add alice LINE" has at 2 and
    // values 2, so it needs 5.
    if (args.size() < at + 1 + sub.values) return Error(std::string(sub.format));
    return sub.run(app, args);
  }
  return Error(std::string(format));
}

// Searched at position 2, so the values of these entries start at v[3], one further than in
// kUsers.
constexpr SubCommand kUserKey[] = {
    {"add", 2, "format: users key add username keyline",
     [](Application& a, const Args& v) { return a.AddKey(v[3], v[4]); }},
    {"del", 2, "format: users key del username fingerprint",
     [](Application& a, const Args& v) { return a.DelKey(v[3], v[4]); }},
};

// The number in each entry must cover the highest index its lambda reads: 3 values after position
// 1 allow v[4]. "perm" may build its list from v.begin() + 4 because at least 4 words are there;
// with exactly 4 the list is empty and the folder's entry is removed. "allow" starts at 3 and so
// passes at least one address.
constexpr SubCommand kUsers[] = {
    {"add", 3, "format: users add username password dir",
     [](Application& a, const Args& v) { return a.AddUser(v[2], v[3], v[4]); }},
    {"del", 2, "format: users del username password",
     [](Application& a, const Args& v) { return a.DelUser(v[2], v[3]); }},
    {"passwd", 2, "format: users passwd username password",
     [](Application& a, const Args& v) { return a.PasswdUser(v[2], v[3]); }},
    {"key", 1, "format: users key add|del",
     [](Application& a, const Args& v) { return RunSub(a, v, 2, kUserKey, "format: users key add|del"); }},
    {"keys", 1, "format: users keys username", [](Application& a, const Args& v) { return a.Keys(v[2]); }},
    {"perm", 2, "format: users perm username folder [word...]",
     [](Application& a, const Args& v) { return a.SetPermissions(v[2], v[3], Args(v.begin() + 4, v.end())); }},
    {"quota", 3, "format: users quota username bytes files",
     [](Application& a, const Args& v) { return a.SetQuota(v[2], v[3], v[4]); }},
    {"expire", 2, "format: users expire username date|never",
     [](Application& a, const Args& v) { return a.ExpireUser(v[2], v[3]); }},
    {"allow", 2, "format: users allow username address...|any",
     [](Application& a, const Args& v) { return a.AllowUser(v[2], Args(v.begin() + 3, v.end())); }},
    {"show", 1, "format: users show username", [](Application& a, const Args& v) { return a.ShowUser(v[2]); }},
};

// "clear" needs no values, so the count check cannot fail for it and its format text stays empty.
constexpr SubCommand kIps[] = {
    {"add", 1, "format: ips add ip", [](Application& a, const Args& v) { return a.AddIp(v[2]); }},
    {"del", 1, "format: ips del ip", [](Application& a, const Args& v) { return a.DelIp(v[2]); }},
    {"clear", 0, "", [](Application& a, const Args&) { return a.ClearIps(); }},
};

// Without a second word: list. With one: the matching sub-command, or the format text.
template <size_t N>
Error Dispatch(Context& c, Error (Application::*list)(), const SubCommand (&table)[N], std::string_view format) {
  // list is a pointer to a member function, which lets one template serve both Users and Ips.
  if (c.args.size() < 2) return (c.app.*list)();
  return RunSub(c.app, c.args, 1, table, format);
}

struct Command {
  std::string_view word;
  Error (*run)(Context&);
};

// The lambdas capture nothing, so they convert to plain function pointers and the table can be a
// constant. A new command needs only an entry here.
constexpr Command kCommands[] = {
    {"install", [](Context& c) { return c.service.Install(); }},
    {"uninstall", [](Context& c) { return c.service.Uninstall(); }},
    {"start", [](Context& c) { return c.service.Start(); }},
    {"stop", [](Context& c) { return c.service.Stop(); }},
    {"restart", [](Context& c) { return Restart(c.service); }},
    {"status", [](Context& c) { return Status(c.service); }},
    {"reload", [](Context& c) { return c.app.SignalReload(); }},
    {"platform",
     [](Context& c) {
       PrintOut(c.service.Platform() + "\n");
       return Error();
     }},
    {"name",
     [](Context& c) {
       PrintOut(c.service.String() + "\n");
       return Error();
     }},
    {"users", [](Context& c) { return Dispatch(c, &Application::Users, kUsers, "format: users add|del"); }},
    {"ips", [](Context& c) { return Dispatch(c, &Application::Ips, kIps, "format: ips add|del|clear"); }},
};

}  // namespace

void PrintOut(std::string_view text) {
  // write may take only part of the text, so what it took is cut off the front and the rest is
  // tried again. A signal that interrupts the call leads to a retry; another error, or a write of
  // 0 bytes, ends the output without a report.
  while (!text.empty()) {
    ssize_t n = write(STDOUT_FILENO, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<size_t>(n));
  }
}

// args must hold at least one word, since args[0] is read without a check. Words are compared
// exactly, case included.
Error RunCommand(Application& app, service::Service& service, const Args& args) {
  Context c{app, service, args};
  for (const auto& command : kCommands) {
    if (args[0] == command.word) return command.run(c);
  }
  return Error("no args");
}

}  // namespace corvane::main
