#pragma once
// Writing straight into a buffer: the same text as json::write_compact, without
// building a document first, for records written at collector rates.

#include <array>
#include <charconv>
#include <concepts>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "foundation/json_records.hpp"

namespace tarvexo::json {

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

}  // namespace tarvexo::json
