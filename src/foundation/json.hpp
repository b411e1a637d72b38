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

#include <array>
#include <charconv>
#include <concepts>
#include <cstdint>
#include <cstring>
#include <limits>
#include <map>
#include <optional>
#include <span>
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

// ---------------------------------------------------------------------------
// Writing straight into a buffer: the same text as write_compact, without building a
// document first, for records written at collector rates.

// A JSON string as dump_compact writes it: quotation mark, reverse solidus and
// control characters escaped, other characters as UTF-8; invalid UTF-8 replaced.
void append_json_string(std::string& out, std::string_view text);

// How many leading bytes of the text are ASCII that needs no escape.
std::size_t plain_prefix(std::string_view text);

namespace detail {

template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};
// A view of a list is written as the list: a record that is only ever written (a body
// assembled from items kept elsewhere) need not copy them.
template <class T>
struct IsVector<std::span<T>> : std::true_type {};

// A name that is written as it stands between quotation marks: printable ASCII
// without a quotation mark or a reverse solidus.
constexpr bool is_plain_key(std::string_view name) {
  for (char c : name) {
    if (c < 0x20 || c > 0x7e || c == '"' || c == '\\') return false;
  }
  return true;
}

// The text `,"name":` of every field of a record, made once at compile time, so that
// writing a record copies its keys instead of escaping them each time. Records with a
// name that needs an escape are written the general way.
template <class T>
struct RecordKeys {
  static constexpr auto fields = T::json_fields();
  static constexpr std::size_t count = std::tuple_size_v<decltype(fields)>;
  static constexpr auto names =
      std::apply([](const auto&... f) { return std::array<std::string_view, count>{f.name...}; }, fields);
  static constexpr bool plain = [] {
    for (std::string_view name : names) {
      if (!is_plain_key(name)) return false;
    }
    return true;
  }();
  static constexpr std::size_t size = [] {
    std::size_t n = 0;
    for (std::string_view name : names) n += name.size() + 4;
    return n;
  }();
  static constexpr std::array<char, size> text = [] {
    std::array<char, size> out{};
    std::size_t at = 0;
    for (std::string_view name : names) {
      out[at++] = ',';
      out[at++] = '"';
      for (char c : name) out[at++] = c;
      out[at++] = '"';
      out[at++] = ':';
    }
    return out;
  }();
  static constexpr std::array<std::size_t, count + 1> starts = [] {
    std::array<std::size_t, count + 1> out{};
    for (std::size_t i = 0; i < count; ++i) out[i + 1] = out[i] + names[i].size() + 4;
    return out;
  }();

  // `,"name":` of field I; the first field written leaves the comma out.
  template <std::size_t I>
  static constexpr std::string_view key() {
    return {text.data() + starts[I], starts[I + 1] - starts[I]};
  }
};

template <class T>
void append_compact_value(std::string& out, const T& value);

// Records of whole numbers and texts, the kind collectors write by the million, are
// written in one go when none of their texts needs an escape: the most room they can
// take is known then, and it is made once per record, or once for a whole list of them.
template <class M>
constexpr bool kDirectMember = (std::integral<M> && !std::same_as<M, bool> && sizeof(M) <= 8) ||
                               std::same_as<M, std::string>;

template <class F>
struct FieldMember;
template <class R, class M>
struct FieldMember<Field<R, M>> {
  using type = M;
};
template <class F>
using FieldMemberOf = typename FieldMember<std::remove_cvref_t<F>>::type;

template <class T>
constexpr bool direct_record() {
  if constexpr (!RecordKeys<T>::plain) {
    return false;
  } else {
    return std::apply([](const auto&... f) { return (kDirectMember<FieldMemberOf<decltype(f)>> && ...); },
                      RecordKeys<T>::fields);
  }
}

// The widest decimal text of an integer type: 255, -128, 18446744073709551615.
template <class M>
constexpr std::size_t max_integer_chars() {
  return static_cast<std::size_t>(std::numeric_limits<M>::digits10) + 1 + (std::is_signed_v<M> ? 1 : 0);
}

// What every record of the type takes at most besides the bytes of its texts: braces,
// keys, the texts' quotation marks and the widest numbers.
template <class T>
constexpr std::size_t direct_fixed_room() {
  return RecordKeys<T>::size + 2 + std::apply(
                                       [](const auto&... f) {
                                         auto one = []<class M>(const M*) -> std::size_t {
                                           if constexpr (std::same_as<M, std::string>) {
                                             return 2;
                                           } else {
                                             return max_integer_chars<M>();
                                           }
                                         };
                                         return (one(static_cast<const FieldMemberOf<decltype(f)>*>(nullptr)) + ... + 0);
                                       },
                                       RecordKeys<T>::fields);
}

template <class T, std::size_t... J>
constexpr bool any_always_written(std::index_sequence<J...>) {
  return ((std::get<J>(RecordKeys<T>::fields).absent != Absent::omit) || ... || false);
}

// Whether field I comes after a field that is always written: its leading comma is
// then known when the code is compiled, as it is for the first field.
template <class T, std::size_t I>
constexpr bool comma_known() {
  return I == 0 || any_always_written<T>(std::make_index_sequence<I>{});
}

inline std::uint64_t load_word(const char* from) {
  std::uint64_t word;
  std::memcpy(&word, from, sizeof word);
  return word;
}

inline std::uint32_t load_half_word(const char* from) {
  std::uint32_t word;
  std::memcpy(&word, from, sizeof word);
  return word;
}

// Of a word of eight bytes, nothing unless it holds a byte that a JSON string cannot
// carry as it stands: a control character, a quotation mark, a reverse solidus, or a
// byte outside ASCII (which needs a look at its sequence). Only whether it is zero
// tells anything.
constexpr std::uint64_t care_bits(std::uint64_t word) {
  constexpr std::uint64_t kOnes = 0x0101010101010101;
  constexpr std::uint64_t kHighs = 0x8080808080808080;
  auto holds_zero = [](std::uint64_t w) { return (w - kOnes) & ~w & kHighs; };
  return (word & kHighs) | ((word - kOnes * 0x20) & ~word & kHighs) | holds_zero(word ^ (kOnes * '"')) |
         holds_zero(word ^ (kOnes * '\\'));
}

// Whether a text is looked at while it is copied (writing optimistically), or is
// known beforehand to need no escape.
enum class TextLook { while_copying, done };

// Copies a text; one of four to sixteen bytes as two moves that may overlap, without a
// call. While copying, adds to `care` whether the text needs an escape (see
// care_bits).
template <TextLook Look>
char* put_text(char* at, std::string_view text, std::uint64_t& care) {
  const std::size_t n = text.size();
  const char* p = text.data();
  if (n >= 8 && n <= 16) {
    const std::uint64_t head = load_word(p);
    const std::uint64_t tail = load_word(p + n - 8);
    if constexpr (Look == TextLook::while_copying) care |= care_bits(head) | care_bits(tail);
    std::memcpy(at, &head, sizeof head);
    std::memcpy(at + n - 8, &tail, sizeof tail);
  } else if (n >= 4 && n < 8) {
    const std::uint32_t head = load_half_word(p);
    const std::uint32_t tail = load_half_word(p + n - 4);
    if constexpr (Look == TextLook::while_copying) care |= care_bits(std::uint64_t{head} << 32 | tail);
    std::memcpy(at, &head, sizeof head);
    std::memcpy(at + n - 4, &tail, sizeof tail);
  } else if (Look == TextLook::done || plain_prefix(text) == n) {
    std::memcpy(at, p, n);
  } else {
    care = 1;  // what was written is taken back: the copy can be spared
  }
  return at + n;
}

// Whether the text needs no escape; one of four to sixteen bytes is looked at as two
// words that may overlap, without a call.
inline bool is_plain_text(std::string_view text) {
  const std::size_t n = text.size();
  const char* p = text.data();
  if (n >= 8 && n <= 16) return (care_bits(load_word(p)) | care_bits(load_word(p + n - 8))) == 0;
  if (n >= 4 && n < 8) return care_bits(std::uint64_t{load_half_word(p)} << 32 | load_half_word(p + n - 4)) == 0;
  return plain_prefix(text) == n;
}

// False once a text needs an escape: the rest of the record need not be written.
template <class T, std::size_t I, TextLook Look>
bool write_direct_field(char*& at, const T& value, bool& first, std::uint64_t& care) {
  constexpr const auto& field = std::get<I>(RecordKeys<T>::fields);
  const auto& member = value.*(field.member);
  if (left_out(field, member)) return true;
  constexpr std::string_view key = RecordKeys<T>::template key<I>();
  if constexpr (comma_known<T, I>()) {
    // Copied with a size known when compiled, so the copy is a few moves.
    constexpr std::string_view written = I == 0 ? key.substr(1) : key;
    std::memcpy(at, written.data(), written.size());
    at += written.size();
  } else {
    const std::string_view written = first ? key.substr(1) : key;
    std::memcpy(at, written.data(), written.size());
    at += written.size();
  }
  first = false;
  using Member = std::remove_cvref_t<decltype(member)>;
  if constexpr (std::same_as<Member, std::string>) {
    *at++ = '"';
    at = put_text<Look>(at, member, care);
    *at++ = '"';
    return care == 0;
  } else {
    at = std::to_chars(at, at + max_integer_chars<Member>(), member).ptr;
    return true;
  }
}

// The bytes of the record's texts.
template <class T>
std::size_t text_bytes(const T& value) {
  return std::apply(
      [&](const auto&... f) {
        auto size = [&](const auto& field) -> std::size_t {
          const auto& member = value.*(field.member);
          if constexpr (std::same_as<std::remove_cvref_t<decltype(member)>, std::string>) {
            return member.size();
          } else {
            return 0;
          }
        };
        return (size(f) + ... + 0);
      },
      RecordKeys<T>::fields);
}

// Whether none of the record's texts needs an escape; it stops at the first that does.
template <class T>
bool texts_plain(const T& value) {
  return std::apply(
      [&](const auto&... f) {
        auto plain = [&](const auto& field) {
          const auto& member = value.*(field.member);
          if constexpr (std::same_as<std::remove_cvref_t<decltype(member)>, std::string>) {
            return is_plain_text(member);
          } else {
            return true;
          }
        };
        return (plain(f) && ...);
      },
      RecordKeys<T>::fields);
}

// Writes the record, or stops after a text that needs an escape (`care` says so).
template <class T, TextLook Look>
char* write_direct_record(char* at, const T& value, std::uint64_t& care) {
  *at++ = '{';
  bool first = true;
  const bool whole = [&]<std::size_t... I>(std::index_sequence<I...>) {
    return (write_direct_field<T, I, Look>(at, value, first, care) && ...);
  }(std::make_index_sequence<RecordKeys<T>::count>{});
  if (whole) *at++ = '}';
  return at;
}

// The most a record takes in a list, its comma included.
template <class T>
std::size_t direct_room(const T& value) {
  return direct_fixed_room<T>() + 1 + text_bytes(value);
}

// Makes `room` bytes at the end of `out` and lets `write` fill them from their start;
// it gives back where it stopped.
template <class Write>
void write_into_room(std::string& out, std::size_t room, Write write) {
  const std::size_t start = out.size();
  out.resize_and_overwrite(start + room, [&](char* text, std::size_t) {
    return static_cast<std::size_t>(write(text + start) - text);
  });
}

// False, with nothing written, when a text needs an escape.
template <class T>
bool append_direct_record(std::string& out, const T& value) {
  if (!texts_plain(value)) return false;
  write_into_room(out, direct_room(value), [&](char* at) {
    std::uint64_t care = 0;
    return write_direct_record<T, TextLook::done>(at, value, care);
  });
  return true;
}

// Writes the records of the list, comma between them, into room made once for them
// all, looking at their texts as it copies them; it stops before the first record
// whose texts need an escape (what it wrote of that one is taken back). Gives the
// index of that record, or the list's size.
template <class T>
std::size_t write_plain_records(std::string& out, std::span<const T> list) {
  std::size_t room = 0;
  for (const T& value : list) room += direct_room(value);
  std::size_t next = 0;
  write_into_room(out, room, [&](char* at) {
    for (; next < list.size(); ++next) {
      char* const record = at;
      if (next > 0) *at++ = ',';
      std::uint64_t care = 0;
      at = write_direct_record<T, TextLook::while_copying>(at, list[next], care);
      if (care != 0) return record;
    }
    return at;
  });
  return next;
}

// A list of such records is written in one go while its texts need no escape; from
// the first record whose texts do, the rest are written one by one, each looked at
// first (a list of lines with quotation marks pays for no attempt that fails).
template <class T>
void append_direct_list(std::string& out, std::span<const T> list) {
  out += '[';
  for (std::size_t next = write_plain_records(out, list); next < list.size(); ++next) {
    if (next > 0) out += ',';
    append_compact_value(out, list[next]);
  }
  out += ']';
}

template <class T, std::size_t I, class F>
void append_compact_field(std::string& out, const T& value, const F& field, bool& first) {
  const auto& member = value.*(field.member);
  if (left_out(field, member)) return;
  if constexpr (RecordKeys<T>::plain && comma_known<T, I>()) {
    constexpr std::string_view key = RecordKeys<T>::template key<I>();
    constexpr std::string_view written = I == 0 ? key.substr(1) : key;
    out.append(written.data(), written.size());
  } else if constexpr (RecordKeys<T>::plain) {
    constexpr std::string_view key = RecordKeys<T>::template key<I>();
    const std::string_view written = first ? key.substr(1) : key;
    out.append(written.data(), written.size());
  } else {
    if (!first) out += ',';
    append_json_string(out, field.name);
    out += ':';
  }
  first = false;
  append_compact_value(out, member);
}

template <class T>
void append_general_record(std::string& out, const T& value) {
  out += '{';
  bool first = true;
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (append_compact_field<T, I>(out, value, std::get<I>(RecordKeys<T>::fields), first), ...);
  }(std::make_index_sequence<RecordKeys<T>::count>{});
  out += '}';
}

template <class T>
void append_compact_value(std::string& out, const T& value) {
  if constexpr (Record<T>) {
    if constexpr (direct_record<T>()) {
      if (append_direct_record(out, value)) return;
    }
    append_general_record(out, value);
  } else if constexpr (std::same_as<T, std::string> || std::same_as<T, std::string_view>) {
    append_json_string(out, value);
  } else if constexpr (std::same_as<T, bool>) {
    out += value ? "true" : "false";
  } else if constexpr (std::integral<T>) {
    char digits[24];
    auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    out.append(digits, static_cast<std::size_t>(end - digits));
  } else if constexpr (IsOptional<T>::value) {
    if (value) {
      append_compact_value(out, *value);
    } else {
      out += "null";
    }
  } else if constexpr (IsVector<T>::value) {
    using Item = std::remove_cv_t<typename T::value_type>;
    if constexpr (Record<Item>) {
      if constexpr (direct_record<Item>()) {
        append_direct_list(out, std::span<const Item>(value.data(), value.size()));
        return;
      }
    }
    out += '[';
    for (std::size_t i = 0; i < value.size(); ++i) {
      if (i > 0) out += ',';
      append_compact_value(out, value[i]);
    }
    out += ']';
  } else {
    out += dump_compact(write_value<Ordered>(value));
  }
}

}  // namespace detail

// Appends what write_compact(value) gives.
template <class T>
void append_compact(std::string& out, const T& value) {
  detail::append_compact_value(out, value);
}

template <class T>
std::string write_pretty(const T& record) {
  return dump_pretty(to_ordered_json(record));
}

}  // namespace tarvexo::json
