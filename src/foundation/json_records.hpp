#pragma once
// Strict JSON records.
//
// A fixed-shape record declares its fields once, in a static `json_fields()`:
//
//   struct Probe {
//     std::uint64_t id = 0;
//     std::uint16_t port = 161;
//     std::optional<std::string> community;
//     static constexpr auto json_fields() {
//       return std::tuple{json::required("id", &Probe::id),
//                         json::optional("port", &Probe::port),
//                         json::optional("community", &Probe::community)};
//     }
//   };
//
// From that declaration come the strict reader and the writers:
// - an object, or an array of the field values in declaration order (values may be
//   left off only from the end, and only where the field is optional);
// - a key that is not a field is skipped with its value; a missing required field,
//   a value of the wrong type and `null` for a field that is not a std::optional (or
//   a generic value) refuse the record; a key given twice anywhere is refused by
//   `parse`;
// - a record that declares `static constexpr bool json_object_only = true;` refuses
//   the array form;
// - writers put the fields in declaration order, compact or with a two-space indent.
//   An empty std::optional is written as null unless the field says `omit_absent`;
//   an empty list or text is left out when the field says `omit_empty`.
//
// Generic documents (reports, task results, action replies) are `json::Value`, whose
// objects keep their keys sorted.

#include <concepts>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "foundation/result.hpp"

namespace tarvexo::json {

using Value = nlohmann::json;             // objects keep keys sorted
using Ordered = nlohmann::ordered_json;   // objects keep insertion order

inline constexpr std::size_t kMaxDepth = 128;

// Reads one JSON document: a key given twice in any object, nesting deeper than
// kMaxDepth, a byte-order mark and anything but JSON white space (space, tab, line
// feed, carriage return) around the document are refused.
Result<Value> parse(std::string_view text);

std::string dump_compact(const Value& value);
std::string dump_compact(const Ordered& value);
// Two-space indent, no final newline.
std::string dump_pretty(const Value& value);
std::string dump_pretty(const Ordered& value);

// Copies a generic value into an ordered one (keys stay in their sorted order).
Ordered to_ordered(const Value& value);

// A short description of a value's JSON type for error messages.
std::string_view type_name(const Value& value);

// For payloads read key by key, where a missing key and a value of another type mean
// the same: the member of an object, or null (also when `object` is no object).
const Value* find_member(const Value& object, std::string_view key);
// The member's text as it stands; empty unless it is a string.
std::string_view string_member(const Value& object, std::string_view key);

// ---------------------------------------------------------------------------
// Field declarations

enum class Presence { required, optional };
enum class Absent { write_null, omit };

template <class Record, class Member>
struct Field {
  std::string_view name;
  Member Record::*member;
  Presence presence;
  Absent absent;
};

template <class Record, class Member>
constexpr Field<Record, Member> required(std::string_view name, Member Record::*member) {
  return {name, member, Presence::required, Absent::write_null};
}

template <class Record, class Member>
constexpr Field<Record, Member> optional(std::string_view name, Member Record::*member) {
  return {name, member, Presence::optional, Absent::write_null};
}

// An optional field whose empty value is left out when written.
template <class Record, class Member>
constexpr Field<Record, Member> omit_absent(std::string_view name, Member Record::*member) {
  return {name, member, Presence::optional, Absent::omit};
}

// An optional field whose value is left out when written while it is empty (a list,
// a map or a text).
template <class Record, class Member>
  requires requires(const Member& m) { m.empty(); }
constexpr Field<Record, Member> omit_empty(std::string_view name, Member Record::*member) {
  return {name, member, Presence::optional, Absent::omit};
}

template <class T>
concept Record = requires { T::json_fields(); };

// ---------------------------------------------------------------------------
// Value codecs. Specialise Codec<T> for a type of your own with
//   static Result<T> read(const Value&);
//   template <class J> static J write(const T&);

template <class T, class Enable = void>
struct Codec;

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

// Whether `null` is an accepted value of a member of this type.
template <class T>
inline constexpr bool accepts_null = IsOptional<T>::value || std::same_as<T, Value>;

// Whether a field is left out of the written record: an `omit` field that is unset
// (optional) or empty (text, list).
template <class F, class M>
bool left_out(const F& field, const M& member) {
  if (field.absent != Absent::omit) return false;
  if constexpr (IsOptional<M>::value) {
    return !member;
  } else if constexpr (requires { member.empty(); }) {
    return member.empty();
  } else {
    return false;
  }
}

template <class T>
Result<T> read_value(const Value& value) {
  return Codec<T>::read(value);
}

template <class J, class T>
J write_value(const T& value) {
  return Codec<T>::template write<J>(value);
}

Error type_error(const Value& value, std::string_view expected);

template <>
struct Codec<bool> {
  static Result<bool> read(const Value& v) {
    if (!v.is_boolean()) return fail(type_error(v, "a boolean"));
    return v.get<bool>();
  }
  template <class J>
  static J write(bool b) { return J(b); }
};

template <>
struct Codec<std::string> {
  static Result<std::string> read(const Value& v) {
    if (!v.is_string()) return fail(type_error(v, "a string"));
    return v.get_ref<const std::string&>();
  }
  template <class J>
  static J write(const std::string& s) { return J(s); }
};

template <class T>
  requires(std::integral<T> && !std::same_as<T, bool>)
struct Codec<T> {
  static Result<T> read(const Value& v) {
    if (v.is_number_unsigned()) {
      auto n = v.get<std::uint64_t>();
      if (std::in_range<T>(n)) return static_cast<T>(n);
    } else if (v.is_number_integer()) {
      auto n = v.get<std::int64_t>();
      if (std::in_range<T>(n)) return static_cast<T>(n);
    } else {
      return fail(type_error(v, std::is_signed_v<T> ? "an integer" : "an unsigned integer"));
    }
    return fail("invalid value: " + v.dump() + " is out of range");
  }
  template <class J>
  static J write(T n) {
    if constexpr (std::is_signed_v<T>) {
      return J(static_cast<std::int64_t>(n));
    } else {
      return J(static_cast<std::uint64_t>(n));
    }
  }
};

template <>
struct Codec<double> {
  static Result<double> read(const Value& v) {
    if (!v.is_number()) return fail(type_error(v, "a number"));
    return v.get<double>();
  }
  template <class J>
  static J write(double d) { return J(d); }
};

// A 32-bit float is read from any JSON number and written widened to 64 bits.
template <>
struct Codec<float> {
  static Result<float> read(const Value& v) {
    if (!v.is_number()) return fail(type_error(v, "a number"));
    const double d = v.get<double>();
    if (d < -std::numeric_limits<float>::max() || d > std::numeric_limits<float>::max()) {
      return fail("invalid value: " + v.dump() + " is out of range");
    }
    return static_cast<float>(d);
  }
  template <class J>
  static J write(float f) { return J(static_cast<double>(f)); }
};

template <>
struct Codec<Value> {
  static Result<Value> read(const Value& v) { return v; }
  template <class J>
  static J write(const Value& v) {
    if constexpr (std::same_as<J, Value>) {
      return v;
    } else {
      return to_ordered(v);
    }
  }
};

template <class T>
struct Codec<std::optional<T>> {
  static Result<std::optional<T>> read(const Value& v) {
    if (v.is_null()) return std::optional<T>{};
    auto inner = Codec<T>::read(v);
    if (!inner) return fail(std::move(inner.error()));
    return std::optional<T>(std::move(*inner));
  }
  template <class J>
  static J write(const std::optional<T>& o) {
    if (!o) return J(nullptr);
    return Codec<T>::template write<J>(*o);
  }
};

template <class T>
struct Codec<std::vector<T>> {
  static Result<std::vector<T>> read(const Value& v) {
    if (!v.is_array()) return fail(type_error(v, "an array"));
    std::vector<T> out;
    out.reserve(v.size());
    for (std::size_t i = 0; i < v.size(); ++i) {
      auto item = Codec<T>::read(v[i]);
      if (!item) return fail("[" + std::to_string(i) + "]: " + item.error().message);
      out.push_back(std::move(*item));
    }
    return out;
  }
  template <class J>
  static J write(const std::vector<T>& list) {
    J out = J::array();
    for (const auto& item : list) out.push_back(Codec<T>::template write<J>(item));
    return out;
  }
};

template <class T>
struct Codec<std::map<std::string, T>> {
  static Result<std::map<std::string, T>> read(const Value& v) {
    if (!v.is_object()) return fail(type_error(v, "an object"));
    std::map<std::string, T> out;
    for (const auto& [key, item] : v.items()) {
      auto read = Codec<T>::read(item);
      if (!read) return fail(key + ": " + read.error().message);
      out.emplace(key, std::move(*read));
    }
    return out;
  }
  template <class J>
  static J write(const std::map<std::string, T>& map) {
    J out = J::object();
    for (const auto& [key, item] : map) out[key] = Codec<T>::template write<J>(item);
    return out;
  }
};

// ---------------------------------------------------------------------------
// Records

namespace detail {

template <class T, class F>
Result<void> read_field(T& record, const F& field, const Value* value) {
  using Member = std::remove_cvref_t<decltype(record.*(field.member))>;
  if (value == nullptr) {
    if (field.presence == Presence::required) {
      return fail("missing field `" + std::string(field.name) + "`");
    }
    return {};
  }
  if (value->is_null() && !accepts_null<Member>) {
    return fail("field `" + std::string(field.name) + "`: " +
                type_error(*value, "a value").message);
  }
  auto read = Codec<Member>::read(*value);
  if (!read) {
    return fail("field `" + std::string(field.name) + "`: " + read.error().message);
  }
  record.*(field.member) = std::move(*read);
  return {};
}

template <class T>
Result<T> read_object(const Value& object) {
  T record{};
  Result<void> status;
  std::apply(
      [&](const auto&... fields) {
        auto one = [&](const auto& field) {
          if (!status) return;
          auto it = object.find(field.name);
          status = read_field(record, field, it == object.end() ? nullptr : &*it);
        };
        (one(fields), ...);
      },
      T::json_fields());
  if (!status) return fail(std::move(status.error()));
  return record;
}

template <class T>
Result<T> read_array(const Value& array) {
  constexpr std::size_t count = std::tuple_size_v<decltype(T::json_fields())>;
  if (array.size() > count) {
    return fail("invalid length " + std::to_string(array.size()) + ", expected at most " +
                std::to_string(count) + " values");
  }
  T record{};
  Result<void> status;
  std::size_t index = 0;
  std::apply(
      [&](const auto&... fields) {
        auto one = [&](const auto& field) {
          if (status) {
            status = read_field(record, field, index < array.size() ? &array[index] : nullptr);
          }
          ++index;
        };
        (one(fields), ...);
      },
      T::json_fields());
  if (!status) return fail(std::move(status.error()));
  return record;
}

}  // namespace detail

template <Record T>
struct Codec<T> {
  static Result<T> read(const Value& v) {
    if (v.is_object()) return detail::read_object<T>(v);
    if constexpr (requires { T::json_object_only; }) {
      return fail(type_error(v, "an object"));
    } else {
      if (v.is_array()) return detail::read_array<T>(v);
      return fail(type_error(v, "an object or an array"));
    }
  }
  template <class J>
  static J write(const T& record) {
    J out = J::object();
    std::apply(
        [&](const auto&... fields) {
          auto one = [&](const auto& field) {
            const auto& member = record.*(field.member);
            using Member = std::remove_cvref_t<decltype(member)>;
            if (left_out(field, member)) return;
            out[std::string(field.name)] = Codec<Member>::template write<J>(member);
          };
          (one(fields), ...);
        },
        T::json_fields());
    return out;
  }
};

// Reads a record from a parsed value (object or array form).
template <class T>
Result<T> read(const Value& value) {
  return Codec<T>::read(value);
}

// Parses the text strictly and reads a record (or any codec type) from it.
template <class T>
Result<T> parse_as(std::string_view text) {
  auto value = parse(text);
  if (!value) return fail(std::move(value.error()));
  return Codec<T>::read(*value);
}

// The same for a text that must be one object: the array form is refused.
template <class T>
Result<T> parse_object_as(std::string_view text) {
  auto value = parse(text);
  if (!value) return fail(std::move(value.error()));
  if (!value->is_object()) return fail(type_error(*value, "an object"));
  return Codec<T>::read(*value);
}

// The record as an ordered object (declaration order).
template <class T>
Ordered to_ordered_json(const T& record) {
  return Codec<T>::template write<Ordered>(record);
}

// The record as a generic value (keys sorted), for documents assembled from parts.
template <class T>
Value to_json(const T& record) {
  return Codec<T>::template write<Value>(record);
}

template <class T>
std::string write_compact(const T& record) {
  return dump_compact(to_ordered_json(record));
}

template <class T>
std::string write_pretty(const T& record) {
  return dump_pretty(to_ordered_json(record));
}

}  // namespace tarvexo::json
