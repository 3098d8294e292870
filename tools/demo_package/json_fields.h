#pragma once

// Reading the keys of one JSON object of a scene description into typed values. The reader
// remembers which keys were asked for, so that finish() can refuse a misspelt key instead of
// silently keeping a default. Every failure is a std::runtime_error that starts with `where`.

#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <set>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>

#include <nlohmann/json.hpp>

namespace nalvo::demo {

[[noreturn]] inline void fail(const std::string& where, const std::string& what) {
  throw std::runtime_error(where + ": " + what);
}

class Fields {
 public:
  // Fails unless `object` is a JSON object.
  Fields(const nlohmann::json& object, std::string where) : object_(object), where_(std::move(where)) {
    if (!object_.is_object()) fail(where_, "must be an object");
  }

  const std::string& where() const noexcept { return where_; }

  // The key's value, or null when it is absent; the key counts as known either way.
  const nlohmann::json* find(const char* key) {
    used_.insert(key);
    const auto found = object_.find(key);
    return found == object_.end() ? nullptr : &*found;
  }

  // Reads the key into `out` when present; leaves `out` as it is otherwise.
  template <typename T>
  void get(const char* key, T& out) {
    if (const nlohmann::json* value = find(key)) read(*value, out, key);
  }

  // The same for a key that must be present.
  template <typename T>
  void require(const char* key, T& out) {
    const nlohmann::json* value = find(key);
    if (value == nullptr) fail(where_, std::string("needs \"") + key + "\"");
    read(*value, out, key);
  }

  void finish() const {
    for (const auto& item : object_.items()) {
      if (!used_.contains(item.key())) fail(where_, "unknown key \"" + item.key() + "\"");
    }
  }

  void read(const nlohmann::json& value, double& out, const char* key) const {
    if (!value.is_number()) fail(where_, quoted(key) + " must be a number");
    out = value.get<double>();
    if (!std::isfinite(out)) fail(where_, quoted(key) + " is out of range");
  }

  void read(const nlohmann::json& value, float& out, const char* key) const {
    double number = 0;
    read(value, number, key);
    if (std::fabs(number) > std::numeric_limits<float>::max()) fail(where_, quoted(key) + " is out of range");
    out = static_cast<float>(number);
  }

  void read(const nlohmann::json& value, bool& out, const char* key) const {
    if (!value.is_boolean()) fail(where_, quoted(key) + " must be true or false");
    out = value.get<bool>();
  }

  void read(const nlohmann::json& value, std::string& out, const char* key) const {
    if (!value.is_string()) fail(where_, quoted(key) + " must be a string");
    out = value.get<std::string>();
  }

  template <typename T>
    requires std::is_integral_v<T> && (!std::is_same_v<T, bool>)
  void read(const nlohmann::json& value, T& out, const char* key) const {
    if (!value.is_number_integer()) fail(where_, quoted(key) + " must be a whole number");
    if (value.is_number_unsigned()) {
      const auto number = value.get<std::uint64_t>();
      if (number > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) {
        fail(where_, quoted(key) + " is out of range");
      }
      out = static_cast<T>(number);
      return;
    }
    const auto number = value.get<std::int64_t>();
    if (!std::in_range<T>(number)) fail(where_, quoted(key) + " is out of range");
    out = static_cast<T>(number);
  }

  // Enumerations are given by their stored number.
  template <typename E>
    requires std::is_enum_v<E>
  void read(const nlohmann::json& value, E& out, const char* key) const {
    std::underlying_type_t<E> raw{};
    read(value, raw, key);
    out = static_cast<E>(raw);
  }

  template <std::size_t N>
  void read(const nlohmann::json& value, std::array<float, N>& out, const char* key) const {
    if (!value.is_array() || value.size() != N) {
      fail(where_, quoted(key) + " must be a list of " + std::to_string(N) + " numbers");
    }
    for (std::size_t i = 0; i < N; ++i) read(value[i], out[i], key);
  }

 private:
  static std::string quoted(const char* key) { return std::string("\"") + key + "\""; }

  const nlohmann::json& object_;
  std::string where_;
  std::set<std::string, std::less<>> used_;
};

}  // namespace nalvo::demo
