// A value or the error text that explains why there is none.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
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

 private:
  Expected() = default;
  std::optional<T> value_;
  std::string error_;
};

// Shorthand for returning an error: `return Unexpected{"text"};`.
struct Unexpected {
  std::string error;
  template <typename T>
  operator Expected<T>() const {
    return Expected<T>::failure(error);
  }
};

}  // namespace zx
