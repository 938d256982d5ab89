/*
 * Checks JSON command arguments against a declared kind and converts them to C++ values.
 * check_arg_kind is the gate that reports a mismatch as text, while the Args getters do no
 * checking of their own: a missing key or a wrong JSON type makes them throw. A required argument
 * should therefore pass the check before its getter is called. The opt_ getters first ask has,
 * which treats an explicit null like a missing key.
 */
#include "lib/command.hpp"

namespace zx {

// The wording completes the "expected ..." message built by check_arg_kind, so each phrase carries
// its own article.
const char* arg_kind_name(ArgKind k) {
  switch (k) {
    case ArgKind::Text: return "a text";
    case ArgKind::Int: return "an integer";
    case ArgKind::UInt: return "a non-negative integer";
    case ArgKind::Float: return "a number";
    case ArgKind::Bool: return "a boolean";
    case ArgKind::TextList: return "a list of texts";
    case ArgKind::Bytes: return "a list of bytes (0 to 255)";
    case ArgKind::Bounds: return "an object with the numbers x, y, width and height";
  }
  return "?";
}

// An empty result means the value fits; otherwise it holds the message for the caller.
std::optional<std::string> check_arg_kind(const json& v, ArgKind kind) {
  bool ok = false;
  switch (kind) {
    case ArgKind::Text: ok = v.is_string(); break;
    case ArgKind::Int: ok = v.is_number_integer(); break;
    // A non-negative number can also be stored as signed, for example when built from a C++ int,
    // so 5 passes in either form and -1 fails. A float such as 5.0 is refused.
    case ArgKind::UInt: ok = v.is_number_unsigned() || (v.is_number_integer() && v.get<std::int64_t>() >= 0); break;
    // Integers pass too, and number() later turns 3 into 3.0.
    case ArgKind::Float: ok = v.is_number(); break;
    case ArgKind::Bool: ok = v.is_boolean(); break;
    case ArgKind::TextList:
      ok = v.is_array();
      if (ok) {
        // An empty list passes, since there is no element to refuse.
        for (const auto& e : v) {
          if (!e.is_string()) { ok = false; break; }
        }
      }
      break;
    case ArgKind::Bytes:
      ok = v.is_array();
      if (ok) {
        for (const auto& e : v) {
          // Unsigned values too large for int64 turn negative in the conversion and are refused by
          // the lower bound.
          if (!e.is_number_integer() || e.get<std::int64_t>() < 0 || e.get<std::int64_t>() > 255) {
            ok = false;
            break;
          }
        }
      }
      break;
    case ArgKind::Bounds:
      ok = v.is_object();
      if (ok) {
        // Keys beyond these four are ignored.
        for (const char* k : {"x", "y", "width", "height"}) {
          auto it = v.find(k);
          if (it == v.end() || !it->is_number()) { ok = false; break; }
        }
      }
      break;
  }
  if (ok) return std::nullopt;
  return std::string("expected ") + arg_kind_name(kind);
}

bool Args::has(const std::string& key) const {
  auto it = obj_.find(key);
  return it != obj_.end() && !it->is_null();
}

std::string Args::text(const std::string& key) const { return obj_.at(key).get<std::string>(); }

std::optional<std::string> Args::opt_text(const std::string& key) const {
  if (!has(key)) return std::nullopt;
  return text(key);
}

std::int64_t Args::integer(const std::string& key) const {
  const auto& v = obj_.at(key);
  if (v.is_number_unsigned()) return static_cast<std::int64_t>(v.get<std::uint64_t>());
  return v.get<std::int64_t>();
}

std::optional<std::int64_t> Args::opt_integer(const std::string& key) const {
  if (!has(key)) return std::nullopt;
  return integer(key);
}

double Args::number(const std::string& key) const { return obj_.at(key).get<double>(); }

std::optional<double> Args::opt_number(const std::string& key) const {
  if (!has(key)) return std::nullopt;
  return number(key);
}

bool Args::boolean(const std::string& key) const { return obj_.at(key).get<bool>(); }

std::vector<std::string> Args::text_list(const std::string& key) const {
  return obj_.at(key).get<std::vector<std::string>>();
}

std::vector<std::uint8_t> Args::bytes(const std::string& key) const {
  std::vector<std::uint8_t> out;
  const auto& v = obj_.at(key);
  out.reserve(v.size());
  // The narrowing relies on the 0 to 255 check for ArgKind::Bytes; an unchecked 300 would become
  // 44.
  for (const auto& e : v) out.push_back(static_cast<std::uint8_t>(e.get<int>()));
  return out;
}

Bounds Args::bounds(const std::string& key) const {
  const auto& v = obj_.at(key);
  return Bounds{v.at("x").get<double>(), v.at("y").get<double>(), v.at("width").get<double>(),
                v.at("height").get<double>()};
}

}  // namespace zx
