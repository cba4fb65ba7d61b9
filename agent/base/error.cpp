/*
 * Builds error nodes and walks their cause chains. Each node is filled in before it is shared as
 * const, so copies of an Error point at one node whose fields no longer change. refine and errorf
 * both end in makeError, which links the new node to the cause's node.
 */
#include "agent/base/error.h"

namespace base {

Error::Error(const Sentinel& s) {
  auto node = std::make_shared<detail::Node>();
  node->message = s.message();
  node->sentinel = &s;
  node_ = std::move(node);
}

const std::string& Error::message() const {
  static const std::string none;
  return node_ ? node_->message : none;
}

Error Error::cause() const {
  return node_ ? Error(node_->cause) : Error();
}

bool operator==(const Error& a, const Error& b) {
  if (a.node_ == b.node_) return true;
  return a.node_ && b.node_ && a.node_->sentinel != nullptr &&
         a.node_->sentinel == b.node_->sentinel;
}

bool operator==(const Error& e, const Sentinel& s) {
  return e.node_ && e.node_->sentinel == &s;
}

bool is(const Error& err, const Sentinel& target) {
  for (const detail::Node* n = detail::Access::node(err).get(); n != nullptr; n = n->cause.get()) {
    if (n->sentinel == &target) return true;
  }
  return false;
}

bool is(const Error& err, const Error& target) {
  const detail::Node* want = detail::Access::node(target).get();
  if (want == nullptr) return false;
  // Each conversion from a Sentinel allocates its own node, so comparing nodes would miss a second
  // error made from the same sentinel; only errors without one are matched by node below.
  if (want->sentinel != nullptr) return is(err, *want->sentinel);
  for (const detail::Node* n = detail::Access::node(err).get(); n != nullptr; n = n->cause.get()) {
    if (n == want) return true;
  }
  return false;
}

Error refine(const Error& cause, std::string message) {
  return detail::makeError(std::move(message), detail::Access::node(cause));
}

namespace detail {

Error makeError(std::string message, std::shared_ptr<const Node> cause) {
  auto node = std::make_shared<Node>();
  node->message = std::move(message);
  node->cause = std::move(cause);
  return Access::make(std::move(node));
}

}  // namespace detail

}  // namespace base
