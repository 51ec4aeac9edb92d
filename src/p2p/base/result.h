#pragma once
// Result<T>: a value or an Error, the return type of every fallible call.
//
// std::expected would do, but libstdc++ 12 only offers it to C++23 compilers
// with full concepts support, and the fuzz build uses clang 14, which lacks
// them. This is the small subset of its interface the code base uses.
#include <cassert>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace p2p {

// An error carries its text and, where callers need to tell errors apart,
// a stable identity. Two errors are the same error when their identities
// match; errors without an identity compare by text.
struct Error {
  std::string message;
  // Stable identity of well-known errors (e.g. "frame.eof"); empty otherwise.
  std::string_view id;

  Error() = default;
  explicit Error(std::string msg) : message(std::move(msg)) {}
  Error(std::string_view identity, std::string msg) : message(std::move(msg)), id(identity) {}

  // The same error, its text prefixed with context ("dial /ip4/..: " + text).
  Error wrap(std::string_view context) const {
    Error e = *this;
    e.message = std::string(context) + ": " + message;
    return e;
  }
  bool is(const Error& other) const {
    return !id.empty() || !other.id.empty() ? id == other.id : message == other.message;
  }
  friend bool operator==(const Error& a, const Error& b) { return a.is(b); }
};

// Marks a value as the error alternative of a Result (like std::unexpected).
struct Fail {
  Error error;
  explicit Fail(Error e) : error(std::move(e)) {}
  explicit Fail(std::string msg) : error(std::move(msg)) {}
};

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(Fail f) : v_(std::in_place_index<1>, std::move(f.error)) {}
  Result(Error e) : v_(std::in_place_index<1>, std::move(e)) {}
  template <class U, class = std::enable_if_t<std::is_constructible_v<T, U&&> &&
                                              !std::is_same_v<std::decay_t<U>, Result> &&
                                              !std::is_same_v<std::decay_t<U>, Fail> &&
                                              !std::is_same_v<std::decay_t<U>, Error> &&
                                              !std::is_same_v<std::decay_t<U>, T>>>
  Result(U&& u) : v_(std::in_place_index<0>, T(std::forward<U>(u))) {}

  bool has_value() const { return v_.index() == 0; }
  explicit operator bool() const { return has_value(); }

  T& value() & { assert(has_value()); return std::get<0>(v_); }
  const T& value() const& { assert(has_value()); return std::get<0>(v_); }
  T&& value() && { assert(has_value()); return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const Error& error() const { assert(!has_value()); return std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Fail f) : err_(std::move(f.error)), failed_(true) {}
  Result(Error e) : err_(std::move(e)), failed_(true) {}
  bool has_value() const { return !failed_; }
  explicit operator bool() const { return !failed_; }
  const Error& error() const { assert(failed_); return err_; }

 private:
  Error err_;
  bool failed_ = false;
};

using Status = Result<void>;

inline Fail fail(std::string msg) { return Fail(std::move(msg)); }
inline Fail fail(Error e) { return Fail(std::move(e)); }

}  // namespace p2p

// Propagate the error of an expression that yields a Result, else go on.
#define P2P_TRY_STATUS(expr)                                   \
  do {                                                         \
    auto&& p2p_try_r_ = (expr);                                \
    if (!p2p_try_r_) return ::p2p::Fail(p2p_try_r_.error());   \
  } while (0)
