#include "agent/base/error.h"

namespace base {

const std::string& Error::message() const {
  static const std::string none;
  return node_ ? node_->message : none;
}

Error Error::cause() const {
  return node_ ? Error(node_->cause) : Error();
}

Error makeError(std::string message, Error cause) {
  auto node = std::make_shared<detail::Node>();
  node->message = std::move(message);
  node->cause = detail::Access::node(cause);
  return detail::Access::make(std::move(node));
}

bool is(const Error& err, const Error& target) {
  if (!target) return false;
  for (Error e = err; e; e = e.cause()) {
    if (e == target) return true;
  }
  return false;
}

}  // namespace base
