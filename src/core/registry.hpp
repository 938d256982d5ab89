// Registry of the shared application states, keyed by type. Each type is
// registered once at start-up and looked up by its type alone afterwards.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <typeindex>
#include <unordered_map>
#include <vector>

namespace zx {

// Reports a programming error and ends the process.
[[noreturn]] void fatal(const std::string& message);

class StateRegistry {
 public:
  template <typename T>
  void add(std::shared_ptr<T> state) {
    std::lock_guard<std::mutex> lock(mu_);
    const std::type_index key(typeid(T));
    if (!state) fatal(std::string("state registered empty: ") + typeid(T).name());
    if (!states_.emplace(key, std::static_pointer_cast<void>(std::move(state))).second) {
      fatal(std::string("state registered twice: ") + typeid(T).name());
    }
    order_.push_back(key);
  }

  // nullptr when the type was never registered.
  template <typename T>
  std::shared_ptr<T> find() const {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = states_.find(std::type_index(typeid(T)));
    if (it == states_.end()) return nullptr;
    return std::static_pointer_cast<T>(it->second);
  }

  // A lookup of an unregistered type is a programming error.
  template <typename T>
  std::shared_ptr<T> get() const {
    auto s = find<T>();
    if (!s) fatal(std::string("state was never registered: ") + typeid(T).name());
    return s;
  }

  std::size_t size() const {
    std::lock_guard<std::mutex> lock(mu_);
    return states_.size();
  }
  // Types in registration order.
  std::vector<std::type_index> order() const {
    std::lock_guard<std::mutex> lock(mu_);
    return order_;
  }

 private:
  mutable std::mutex mu_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> states_;
  std::vector<std::type_index> order_;
};

}  // namespace zx
