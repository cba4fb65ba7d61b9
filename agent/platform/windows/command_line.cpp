/*
 * Builds a Windows command line from a program and its arguments, quoting arguments where needed
 * so that the usual C runtime parsing gives them back unchanged.
 */
#include "agent/platform/internal/windows/command_line.h"

namespace platform::internal {

std::string quoteArgument(const std::string& arg) {
  if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string::npos) return arg;
  std::string out = "\"";
  size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      backslashes++;
      continue;
    }
    // Backslashes count double only before a double quote.
    out.append(c == '"' ? 2 * backslashes + 1 : backslashes, '\\');
    out += c;
    backslashes = 0;
  }
  out.append(2 * backslashes, '\\');
  out += '"';
  return out;
}

std::string commandLine(const std::string& program, const std::vector<std::string>& args) {
  std::string line = "\"" + program + "\"";
  for (const std::string& arg : args) line += " " + quoteArgument(arg);
  return line;
}

}  // namespace platform::internal
