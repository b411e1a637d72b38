#include "inventory/binary_plist.hpp"

#include <cstdint>

#include "foundation/text.hpp"

namespace tarvexo::inventory {
namespace {

constexpr std::size_t kTrailerBytes = 32;
constexpr unsigned kTypeLengthInt = 0x1;
constexpr unsigned kTypeAsciiString = 0x5;
constexpr unsigned kTypeUtf16String = 0x6;
constexpr unsigned kTypeDictionary = 0xD;
constexpr unsigned kLengthFollows = 0xF;
constexpr char32_t kReplacement = 0xFFFD;

struct Trailer {
  unsigned offset_size = 0;
  unsigned ref_size = 0;
  std::uint64_t object_count = 0;
  std::uint64_t top_object = 0;
  std::uint64_t table_offset = 0;
};

class Reader {
 public:
  explicit Reader(std::string_view bytes) : bytes_(bytes) {}

  bool read_trailer() {
    if (bytes_.size() < kBinaryPlistMagic.size() + kTrailerBytes ||
        !bytes_.starts_with(kBinaryPlistMagic)) {
      return false;
    }
    const std::size_t at = bytes_.size() - kTrailerBytes;
    trailer_.offset_size = byte(at + 6);
    trailer_.ref_size = byte(at + 7);
    trailer_.object_count = big_endian(at + 8, 8);
    trailer_.top_object = big_endian(at + 16, 8);
    trailer_.table_offset = big_endian(at + 24, 8);
    objects_end_ = trailer_.table_offset;
    const auto valid_size = [](unsigned size) { return size >= 1 && size <= 8; };
    if (!valid_size(trailer_.offset_size) || !valid_size(trailer_.ref_size)) return false;
    if (trailer_.object_count == 0 || trailer_.object_count > kMaxBinaryPlistObjects) return false;
    if (trailer_.top_object >= trailer_.object_count) return false;
    if (trailer_.table_offset < kBinaryPlistMagic.size() || trailer_.table_offset > at) return false;
    // The count is bounded, so this product cannot overflow.
    return trailer_.object_count * trailer_.offset_size <= at - trailer_.table_offset;
  }

  std::optional<std::string> top_level_string(std::string_view key) {
    const auto top = object_offset(trailer_.top_object);
    if (!top) return std::nullopt;
    const auto dictionary = header(*top);
    if (!dictionary || dictionary->type != kTypeDictionary) return std::nullopt;
    const std::uint64_t count = dictionary->length;
    // Keys, then values: 2 × count references.
    if (count > (objects_end_ - dictionary->data) / trailer_.ref_size / 2) return std::nullopt;
    for (std::uint64_t i = 0; i < count; ++i) {
      const std::uint64_t key_ref = big_endian(dictionary->data + i * trailer_.ref_size,
                                               trailer_.ref_size);
      const auto key_text = string_object(key_ref);
      if (!key_text || *key_text != key) continue;
      const std::uint64_t value_ref = big_endian(
          dictionary->data + (count + i) * trailer_.ref_size, trailer_.ref_size);
      return string_object(value_ref);
    }
    return std::nullopt;
  }

 private:
  struct Header {
    unsigned type = 0;
    std::uint64_t length = 0;
    // Where the object's content begins.
    std::uint64_t data = 0;
  };

  unsigned byte(std::uint64_t at) const { return static_cast<unsigned char>(bytes_[at]); }

  // The caller has checked that [at, at + size) lies inside the file.
  std::uint64_t big_endian(std::uint64_t at, unsigned size) const {
    std::uint64_t value = 0;
    for (unsigned i = 0; i < size; ++i) value = (value << 8) | byte(at + i);
    return value;
  }

  std::optional<std::uint64_t> object_offset(std::uint64_t index) const {
    if (index >= trailer_.object_count) return std::nullopt;
    const std::uint64_t offset =
        big_endian(trailer_.table_offset + index * trailer_.offset_size, trailer_.offset_size);
    if (offset < kBinaryPlistMagic.size() || offset >= objects_end_) return std::nullopt;
    return offset;
  }

  std::optional<Header> header(std::uint64_t at) const {
    Header result{.type = byte(at) >> 4, .length = byte(at) & 0xFu, .data = at + 1};
    if (result.length != kLengthFollows) return result;
    // The length is an integer object of 1, 2, 4 or 8 bytes.
    if (result.data >= objects_end_) return std::nullopt;
    const unsigned marker = byte(result.data);
    if ((marker >> 4) != kTypeLengthInt || (marker & 0xFu) > 3) return std::nullopt;
    const unsigned size = 1u << (marker & 0xFu);
    if (size > objects_end_ - result.data - 1) return std::nullopt;
    result.length = big_endian(result.data + 1, size);
    result.data += 1 + size;
    return result;
  }

  std::optional<std::string> string_object(std::uint64_t index) const {
    const auto at = object_offset(index);
    if (!at) return std::nullopt;
    const auto object = header(*at);
    if (!object) return std::nullopt;
    if (object->data > objects_end_) return std::nullopt;
    const std::uint64_t room = objects_end_ - object->data;
    if (object->type == kTypeAsciiString) {
      if (object->length > room) return std::nullopt;
      return decode_utf8_lossy(bytes_.substr(object->data, object->length));
    }
    if (object->type == kTypeUtf16String) {
      if (object->length > room / 2) return std::nullopt;
      return utf16_text(object->data, object->length);
    }
    return std::nullopt;
  }

  std::string utf16_text(std::uint64_t at, std::uint64_t units) const {
    std::string out;
    for (std::uint64_t i = 0; i < units; ++i) {
      char32_t unit = static_cast<char32_t>(big_endian(at + 2 * i, 2));
      if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < units) {
        const auto low = static_cast<char32_t>(big_endian(at + 2 * (i + 1), 2));
        if (low >= 0xDC00 && low <= 0xDFFF) {
          append_utf8(out, 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
          ++i;
          continue;
        }
      }
      append_utf8(out, unit >= 0xD800 && unit <= 0xDFFF ? kReplacement : unit);
    }
    return out;
  }

  static void append_utf8(std::string& out, char32_t scalar) {
    if (scalar < 0x80) {
      out += static_cast<char>(scalar);
    } else if (scalar < 0x800) {
      out += static_cast<char>(0xC0 | (scalar >> 6));
      out += static_cast<char>(0x80 | (scalar & 0x3F));
    } else if (scalar < 0x10000) {
      out += static_cast<char>(0xE0 | (scalar >> 12));
      out += static_cast<char>(0x80 | ((scalar >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (scalar & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (scalar >> 18));
      out += static_cast<char>(0x80 | ((scalar >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((scalar >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (scalar & 0x3F));
    }
  }

  std::string_view bytes_;
  Trailer trailer_{};
  std::uint64_t objects_end_ = 0;
};

}  // namespace

std::optional<std::string> read_binary_plist_string(std::string_view bytes, std::string_view key) {
  Reader reader(bytes);
  if (!reader.read_trailer()) return std::nullopt;
  return reader.top_level_string(key);
}

}  // namespace tarvexo::inventory
