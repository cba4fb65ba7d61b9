// The command line of a new process, quoted so that CommandLineToArgvW (and the C runtime)
// give back exactly the arguments it was made from.
#pragma once

#include <string>
#include <vector>

namespace platform::internal {

// quoteArgument quotes one argument after the first: in double quotes when it is empty or
// holds a space, tab, line feed, vertical tab or double quote, with the backslashes before a
// double quote (or the closing one) doubled and the double quote escaped.
std::string quoteArgument(const std::string& arg);

// commandLine is `program` in double quotes (the first argument knows no escapes, and a path
// holds no double quote) followed by each of `args` quoted.
std::string commandLine(const std::string& program, const std::vector<std::string>& args);

}  // namespace platform::internal
