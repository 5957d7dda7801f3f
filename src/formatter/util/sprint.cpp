/*
 * Joins values' default texts, remembering whether the previous one was a string: 1, 2, "a", 3
 * gives "1 2a3".
 */
#include "formatter/util/sprint.h"

namespace corvane::formatter::util {

std::string SprintList(std::initializer_list<const FormatArg*> args) {
  std::string out;
  bool prevText = true;
  for (const FormatArg* a : args) {
    // Errors are kText as well, so the type name has to tell them from strings.
    bool isText = a->kind == FormatArg::Kind::kText && a->type == "string";
    if (!isText && !prevText) out.push_back(' ');
    if (isText) {
      out.append(a->text);
    } else {
      out.append(FormatList("%v", {a}));
    }
    prevText = isText;
  }
  return out;
}

}  // namespace corvane::formatter::util
