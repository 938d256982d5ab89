/*
 * Checks the JSON arguments of a command and turns them into C++ values. check_arg_kind tests the
 * shape of a value, the closures from arg_rules then narrow what is allowed, and the Args
 * accessors read the result. The accessors do not check again: on a missing key or a wrong type
 * the JSON library throws, so validation has to come first.
 */
#include "core/command.hpp"

#include "common/text.hpp"

namespace zx {

namespace arg_rules {

ArgRule in_range(std::string what, std::int64_t min, std::int64_t max, std::string unit) {
  return [what = std::move(what), min, max, unit = std::move(unit)](const json& v) -> std::optional<std::string> {
    // Integers only (the kinds Int and UInt): a JSON integer is held
    // unsigned when it is not negative.
    bool inside = false;
    if (v.is_number_unsigned()) {
      const auto u = v.get<std::uint64_t>();
      // Signed limits are tested before they are cast: a max of -1 would become
      // 18446744073709551615 and admit everything, and a min of -5 would become huge and refuse
      // everything. With min 1 and max 10, 0 fails the last test and 10 passes.
      inside = max >= 0 && u <= static_cast<std::uint64_t>(max) && (min <= 0 || u >= static_cast<std::uint64_t>(min));
    } else {
      // Negative numbers come here, as do non-negative ones that C++ code stored as a signed
      // integer.
      const auto n = v.get<std::int64_t>();
      inside = n >= min && n <= max;
    }
    if (inside) return std::nullopt;
    return what + " " + v.dump() + " is out of range (" + std::to_string(min) + " to " + std::to_string(max) + " " +
           unit + ")";
  };
}

ArgRule without_control_characters(std::string what) {
  return [what = std::move(what)](const json& v) -> std::optional<std::string> {
    // A value that is not a text passes, since its type is the concern of check_arg_kind.
    if (!v.is_string()) return std::nullopt;
    if (auto c = first_control_character(v.get_ref<const std::string&>())) {
      return what + " contains a control character (" + *c + ")";
    }
    return std::nullopt;
  };
}

}  // namespace arg_rules

CommandResult not_available(const std::string& name) {
  return CommandResult::Err(name + ": not available in this build");
}

const char* arg_kind_name(ArgKind k) {
  switch (k) {
    case ArgKind::Text: return "a text";
    case ArgKind::Int: return "an integer";
    case ArgKind::UInt: return "a non-negative integer";
    case ArgKind::Float: return "a number";
    case ArgKind::Bool: return "a boolean";
    case ArgKind::TextList: return "a list of texts";
    case ArgKind::Bytes: return "a list of bytes (0 to 255)";
    case ArgKind::Bounds: return "bounds: integers x, y, width and height (object or array of four)";
  }
  return "?";
}

Expected<void> check_arg_kind(const json& v, ArgKind kind) {
  bool ok = false;
  switch (kind) {
    case ArgKind::Text: ok = v.is_string(); break;
    // The library counts unsigned numbers as integers too, so 5 and -5 both pass, while 5.0 is
    // held as a float and fails.
    case ArgKind::Int: ok = v.is_number_integer(); break;
    // The second test admits a non-negative number held as signed, which is how a JSON value built
    // from a C++ int is stored.
    case ArgKind::UInt: ok = v.is_number_unsigned() || (v.is_number_integer() && v.get<std::int64_t>() >= 0); break;
    case ArgKind::Float: ok = v.is_number(); break;
    case ArgKind::Bool: ok = v.is_boolean(); break;
    case ArgKind::TextList:
      ok = v.is_array();
      if (ok) {
        for (const auto& e : v) {
          if (!e.is_string()) { ok = false; break; }
        }
      }
      break;
    case ArgKind::Bytes:
      ok = v.is_array();
      if (ok) {
        for (const auto& e : v) {
          // An empty array passes. A number too large for int64 is refused as well:
          // 18446744073709551615 converts to -1 and fails the lower limit.
          if (!e.is_number_integer() || e.get<std::int64_t>() < 0 || e.get<std::int64_t>() > 255) {
            ok = false;
            break;
          }
        }
      }
      break;
    case ArgKind::Bounds: {
      // x, y: signed 32-bit integers; width, height: unsigned 32-bit
      // integers; as an object or as an array in that order.
      const json* f[4] = {nullptr, nullptr, nullptr, nullptr};
      // A key that is missing, or an array of another length, leaves null pointers behind, which
      // the loop below refuses. Extra keys in an object are ignored.
      if (v.is_object()) {
        const char* keys[4] = {"x", "y", "width", "height"};
        for (int i = 0; i < 4; ++i) {
          auto it = v.find(keys[i]);
          if (it != v.end()) f[i] = &*it;
        }
      } else if (v.is_array() && v.size() == 4) {
        for (int i = 0; i < 4; ++i) f[i] = &v[static_cast<std::size_t>(i)];
      }
      ok = true;
      for (int i = 0; i < 4 && ok; ++i) {
        if (!f[i] || !f[i]->is_number_integer()) {
          ok = false;
        } else if (f[i]->is_number_unsigned()) {
          const auto u = f[i]->get<std::uint64_t>();
          // Comparing unsigned avoids a wrap to negative for huge numbers. 2147483648 is refused
          // as x or y but accepted as width or height.
          ok = i < 2 ? u <= 2147483647u : u <= 4294967295u;
        } else {
          const auto n = f[i]->get<std::int64_t>();
          ok = i < 2 ? (n >= -2147483648LL && n <= 2147483647LL) : (n >= 0 && n <= 4294967295LL);
        }
      }
      break;
    }
  }
  if (ok) return {};
  return Unexpected{std::string("expected ") + arg_kind_name(kind)};
}

bool Args::has(const std::string& key) const {
  auto it = obj_.find(key);
  // An explicit null counts as absent, so the opt_ accessors return nullopt for it just as for a
  // missing key.
  return it != obj_.end() && !it->is_null();
}

std::string Args::text(const std::string& key) const { return obj_.at(key).get<std::string>(); }

std::optional<std::string> Args::opt_text(const std::string& key) const {
  if (!has(key)) return std::nullopt;
  return text(key);
}

std::int64_t Args::integer(const std::string& key) const {
  const auto& v = obj_.at(key);
  // Numbers above 9223372036854775807 turn negative in this cast. An argument with an in_range
  // rule never gets that far, because the rule compares unsigned against a max that fits int64.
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
  // The cast to a byte loses nothing once the Bytes check has held each element to 0 to 255.
  for (const auto& e : v) out.push_back(static_cast<std::uint8_t>(e.get<int>()));
  return out;
}

Bounds Args::bounds(const std::string& key) const {
  const auto& v = obj_.at(key);
  // Takes the same two layouts as the Bounds check: [10, 20, 640, 480] gives x 10, y 20, width 640
  // and height 480. A double holds these 32-bit integers exactly.
  if (v.is_array()) {
    return Bounds{v.at(0).get<double>(), v.at(1).get<double>(), v.at(2).get<double>(), v.at(3).get<double>()};
  }
  return Bounds{v.at("x").get<double>(), v.at("y").get<double>(), v.at("width").get<double>(),
                v.at("height").get<double>()};
}

}  // namespace zx
