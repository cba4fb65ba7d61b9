// Error values: a message, an optional wrapped cause and an identity, tested through the
// whole cause chain. Nothing in this program throws across a module boundary.
#pragma once

#include <cassert>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

namespace base {

class Error;

// Sentinel is a fixed error whose identity callers test with `is`. Its identity is its own
// address and its message a constant, so a sentinel is ready during static initialisation:
// `inline constexpr base::Sentinel errManifest{"install: manifest malformed or empty"};`
class Sentinel {
 public:
  explicit constexpr Sentinel(std::string_view message) : message_(message) {}
  Sentinel(const Sentinel&) = delete;
  Sentinel& operator=(const Sentinel&) = delete;

  std::string message() const { return std::string(message_); }

 private:
  std::string_view message_;
};

namespace detail {

struct Node {
  std::string message;
  std::shared_ptr<const Node> cause;
  const Sentinel* sentinel = nullptr;  // the sentinel this error stands for, if any
  const void* type = nullptr;          // typed causes: the address of TypeTag<T>::id
  std::shared_ptr<const void> value;   // typed causes: the T itself
};

template <class T>
struct TypeTag {
  static constexpr char id = 0;
};

struct Access;

}  // namespace detail

// Error is a shared, immutable node. Only the cause of an error without one is empty: every
// function that fails returns an error made by a helper below, never an empty one.
class [[nodiscard]] Error {
 public:
  Error(const Sentinel& s);  // NOLINT(google-explicit-constructor): a sentinel is an error

  const std::string& message() const;
  // cause is the wrapped error, or an empty Error when there is none.
  Error cause() const;
  explicit operator bool() const { return node_ != nullptr; }

  // Two errors are equal when they are the same error: one node, or both the same sentinel
  // itself (not wrapped).
  friend bool operator==(const Error& a, const Error& b);
  friend bool operator==(const Error& e, const Sentinel& s);

 private:
  Error() = default;
  explicit Error(std::shared_ptr<const detail::Node> node) : node_(std::move(node)) {}
  std::shared_ptr<const detail::Node> node_;

  friend struct detail::Access;
};

namespace detail {
struct Access {
  static const std::shared_ptr<const Node>& node(const Error& e) { return e.node_; }
  static Error make(std::shared_ptr<const Node> node) { return Error(std::move(node)); }
};
}  // namespace detail

// is reports whether `target` is `err` or any error in its cause chain. A sentinel matches
// every error made from it.
bool is(const Error& err, const Sentinel& target);
bool is(const Error& err, const Error& target);

// typedError makes an error that carries a value of type T, found again with `as<T>`.
template <class T>
Error typedError(T value, std::string message) {
  auto node = std::make_shared<detail::Node>();
  node->message = std::move(message);
  node->type = &detail::TypeTag<T>::id;
  node->value = std::make_shared<const T>(std::move(value));
  return detail::Access::make(std::move(node));
}

// as finds the first error of type T in the chain and returns its value, or null.
template <class T>
const T* as(const Error& err) {
  for (const detail::Node* n = detail::Access::node(err).get(); n != nullptr; n = n->cause.get()) {
    if (n->type == &detail::TypeTag<T>::id) return static_cast<const T*>(n->value.get());
  }
  return nullptr;
}

// Wrapped marks the one argument of `errorf` whose message is written in its place and
// which stays attached as the cause, testable with `is` and `as` through the chain.
struct Wrapped {
  Error err;
};
inline Wrapped wrapped(Error err) {
  return Wrapped{std::move(err)};
}

namespace detail {
Error makeError(std::string message, std::shared_ptr<const Node> cause);

template <class T>
inline constexpr bool isWrapped = std::is_same_v<std::remove_cvref_t<T>, Wrapped>;

// causeOf is the one wrapped argument's error, or null without one.
template <class... Args>
std::shared_ptr<const Node> causeOf(const Args&... args) {
  std::shared_ptr<const Node> found;
  (([&] {
     if constexpr (isWrapped<Args>) found = Access::node(args.err);
   }()),
   ...);
  return found;
}
}  // namespace detail

// errorf formats a message with {fmt}. An Error argument is written as its message only, and
// its cause is dropped; one `wrapped(err)` argument is written the same way and kept as the
// cause.
template <class... Args>
Error errorf(fmt::format_string<Args...> format, Args&&... args) {
  static_assert((0 + ... + (detail::isWrapped<Args> ? 1 : 0)) <= 1, "at most one wrapped cause");
  std::string message = fmt::format(format, std::forward<Args>(args)...);
  return detail::makeError(std::move(message), detail::causeOf(args...));
}

// refine is an error with a more precise message than `cause`'s, which stays attached and
// testable but whose own text the message does not repeat.
Error refine(const Error& cause, std::string message);

// Result is a value or an error; Status is success or an error.
template <class T>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  using std::expected<T, Error>::expected;
  Result(Error err) : std::expected<T, Error>(std::unexpect, std::move(err)) {  // NOLINT
    assert(this->error() && "a failed result needs an error");
  }
  Result(const Sentinel& s) : Result(Error(s)) {}  // NOLINT
};
using Status = Result<void>;

// ignore drops a result whose failure does not matter at this place, saying so by name.
template <class T>
void ignore(const Result<T>&) {}

}  // namespace base

template <>
struct fmt::formatter<base::Error> : fmt::formatter<std::string_view> {
  auto format(const base::Error& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.message(), ctx);
  }
};

template <>
struct fmt::formatter<base::Wrapped> : fmt::formatter<std::string_view> {
  auto format(const base::Wrapped& w, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(w.err.message(), ctx);
  }
};
