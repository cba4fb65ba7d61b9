// The setup's own lines in the install's output.
#pragma once

#include <string>
#include <utility>

#include <fmt/format.h>

#include "agent/base/error.h"
#include "agent/base/io.h"

namespace setup {

// Say writes one line of the setup's own to the install's output; a write error is ignored, as
// the output has nowhere else to go.
class Say {
 public:
  explicit Say(base::Writer& out) : out_(out) {}
  template <class... Args>
  void operator()(fmt::format_string<Args...> format, Args&&... args) {
    std::string line = fmt::format(format, std::forward<Args>(args)...);
    line += '\n';
    base::ignore(out_.write(line));
  }

 private:
  base::Writer& out_;
};

}  // namespace setup
