// Reading and writing whole files in tests, with the standard library only.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace testsupport {

// readFile is the content of `path`; a file that cannot be read fails the test and reads as "".
std::string readFile(const std::string& path);
// readFileIfAny is the content of `path`, or "" when there is no such file, as for a log or a
// record that is written only when something happens.
std::string readFileIfAny(const std::string& path);
// writeFile replaces `path` with `bytes` through a temporary file beside it, so that a process
// reading it sees the old content or the new one, never a part; it makes the parent folders.
// A file it cannot write fails the test.
void writeFile(const std::string& path, std::string_view bytes);
// filesUnder lists the files under `dir`, relative and sorted.
std::vector<std::string> filesUnder(const std::string& dir);

}  // namespace testsupport
