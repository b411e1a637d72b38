#include "foundation/json_append.hpp"

#include <array>
#include <cstdint>
#include <string>

#include "foundation/text.hpp"

namespace tarvexo::json {

namespace {

// What a byte of a JSON string needs: nothing, an escape, or (outside ASCII) a look
// at the rest of the text.
enum class ByteClass : std::uint8_t { plain, escape, wide };

constexpr std::array<ByteClass, 256> kByteClasses = [] {
  std::array<ByteClass, 256> classes{};
  for (std::size_t c = 0; c < classes.size(); ++c) {
    classes[c] = c < 0x20 || c == '"' || c == '\\' ? ByteClass::escape
                 : c >= 0x80                         ? ByteClass::wide
                                                     : ByteClass::plain;
  }
  return classes;
}();

}  // namespace

// How many leading bytes of the text need no escape and are ASCII: eight at a time
// while a word holds none of a control character, a quotation mark, a reverse solidus
// or a byte outside ASCII (each test tells only whether the word holds one), then
// byte by byte.
std::size_t plain_prefix(std::string_view text) {
  std::size_t i = 0;
  while (i + 8 <= text.size() && detail::care_bits(detail::load_word(text.data() + i)) == 0) i += 8;
  while (i < text.size() && kByteClasses[static_cast<unsigned char>(text[i])] == ByteClass::plain) ++i;
  return i;
}

// One pass over the text: escapes are written as they are met, and the UTF-8 check
// runs only once a byte outside ASCII turns up (from there to the end), so the text
// collectors write by the million is not read twice.
void append_json_string(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  // Most texts (keys, addresses, most log lines) are plain ASCII without a byte to
  // escape: they are found so in one tight look and copied whole.
  std::size_t i = plain_prefix(text);
  if (i == text.size()) {
    out.reserve(out.size() + text.size() + 2);
    out += '"';
    out.append(text);
    out += '"';
    return;
  }
  const std::size_t rollback = out.size();
  out += '"';
  bool checked = false;  // the rest of the text is known to be valid UTF-8
  std::size_t run = 0;   // start of the characters that need no escape
  for (; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    const ByteClass kind = kByteClasses[c];
    if (kind == ByteClass::plain) continue;
    if (kind == ByteClass::wide) {
      if (!checked && !is_valid_utf8(text.substr(i))) {
        out.resize(rollback);
        out += dump_compact(Value(std::string(text)));
        return;
      }
      checked = true;
      continue;
    }
    out.append(text.data() + run, i - run);
    run = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 0xF];
    }
  }
  out.append(text.data() + run, text.size() - run);
  out += '"';
}

}  // namespace tarvexo::json
