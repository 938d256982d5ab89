// A value or the error text that explains why there is none: the one shape
// of a result that may fail inside the application (commands answer with
// CommandResult at their edge, core/command.hpp). Expected<void> is the
// result of an operation that gives back nothing but may fail.
#pragma once

#include <concepts>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>

namespace zx {

template <typename T>
class Expected {
 public:
  Expected(T value) : value_(std::move(value)) {}
  static Expected failure(std::string error) {
    Expected e;
    e.error_ = std::move(error);
    return e;
  }

  bool ok() const { return value_.has_value(); }
  explicit operator bool() const { return ok(); }
  T& value() {
    if (!value_) throw std::logic_error("Expected has no value: " + error_);
    return *value_;
  }
  const T& value() const {
    if (!value_) throw std::logic_error("Expected has no value: " + error_);
    return *value_;
  }
  T& operator*() { return value(); }
  const T& operator*() const { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  const std::string& error() const { return error_; }
  T value_or(T fallback) const& { return value_ ? *value_ : std::move(fallback); }
  T value_or(T fallback) && { return value_ ? std::move(*value_) : std::move(fallback); }

 private:
  Expected() = default;
  std::optional<T> value_;
  std::string error_;
};

// Success or the error text. Deliberately without a conversion to bool:
// `if (auto r = f())` would read as "if it failed" to a reader used to
// optional error texts; ask r.ok().
template <>
class Expected<void> {
 public:
  Expected() = default;
  static Expected failure(std::string error) {
    Expected e;
    e.failed_ = true;
    e.error_ = std::move(error);
    return e;
  }
  bool ok() const { return !failed_; }
  // Empty on success.
  const std::string& error() const { return error_; }

 private:
  bool failed_ = false;
  std::string error_;
};

// A value compares equal to an Expected that holds an equal value (tests
// read `EXPECT_EQ(read_file(p), "text")`); an error equals no value.
template <typename T, typename U>
  requires(!std::is_same_v<std::decay_t<U>, Expected<T>> && requires(const T& t, const U& u) {
    { t == u } -> std::convertible_to<bool>;
  })
bool operator==(const Expected<T>& e, const U& value) {
  return e.ok() && e.value() == value;
}

// Shorthand for returning an error: `return Unexpected{"text"};`.
struct Unexpected {
  std::string error;
  template <typename T>
  operator Expected<T>() const {
    return Expected<T>::failure(error);
  }
};

}  // namespace zx
