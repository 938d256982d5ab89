#pragma once

#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace zx {

struct AuthUser {
  std::string uid;
  std::string email;
  bool is_offline = false;
  std::optional<std::string> name;

  // Serialised in this field order.
  nlohmann::ordered_json to_json() const {
    nlohmann::ordered_json j;
    j["uid"] = uid;
    j["email"] = email;
    j["is_offline"] = is_offline;
    j["name"] = name ? nlohmann::ordered_json(*name) : nlohmann::ordered_json(nullptr);
    return j;
  }
};

// The signed-in account and the data folder, behind a mutex.
struct AuthState {
  mutable std::mutex mu;
  std::optional<std::string> data_dir;
  std::optional<AuthUser> user;
};

}  // namespace zx
