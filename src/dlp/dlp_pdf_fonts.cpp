#include "dlp/dlp_pdf_fonts.hpp"

#include <algorithm>
#include <cmath>

#include "foundation/encoding.hpp"

namespace tarvexo::dlp::pdf {
// File-local helpers in a named namespace: the area is compiled in unity batches.
namespace fonts_detail {
namespace {

constexpr std::uint64_t code_key(std::uint32_t code, std::size_t length) {
  return (static_cast<std::uint64_t>(length) << 32) | code;
}

std::uint32_t code_of(std::string_view bytes) {
  std::uint32_t code = 0;
  for (char c : bytes.substr(0, 4)) code = (code << 8) | static_cast<unsigned char>(c);
  return code;
}

std::u16string utf16_units(std::string_view bytes) {
  std::u16string units;
  if (bytes.size() == 1) {
    units.push_back(static_cast<unsigned char>(bytes[0]));
    return units;
  }
  for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
    units.push_back(static_cast<char16_t>((static_cast<unsigned char>(bytes[i]) << 8) |
                                          static_cast<unsigned char>(bytes[i + 1])));
  }
  return units;
}

void append_utf16(std::u16string_view units, std::u32string& out) {
  for (std::size_t i = 0; i < units.size(); ++i) {
    const char32_t unit = units[i];
    if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 &&
        units[i + 1] <= 0xDFFF) {
      out.push_back(0x10000 + ((unit - 0xD800) << 10) + (units[i + 1] - 0xDC00));
      ++i;
    } else if (unit < 0xD800 || unit > 0xDFFF) {
      out.push_back(unit);
    }
  }
}

// Hex digits as one number; none when a character is no hex digit.
std::optional<std::uint32_t> hex_number(std::string_view digits) {
  if (digits.empty() || digits.size() > 6) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : digits) {
    const int v = hex_digit_value(c);
    if (v < 0) return std::nullopt;
    value = value * 16 + static_cast<std::uint32_t>(v);
  }
  return value;
}

void append_scalar(std::uint32_t value, std::u32string& out) {
  if (value < 0x110000 && (value < 0xD800 || value > 0xDFFF)) out.push_back(value);
}

std::u32string one_glyph_name(std::string_view name) {
  std::u32string out;
  if (name.empty()) return out;
  const auto found = std::lower_bound(kGlyphNames.begin(), kGlyphNames.end(), name,
                                      [](const GlyphName& g, std::string_view n) { return g.name < n; });
  if (found != kGlyphNames.end() && found->name == name) {
    out.push_back(found->code);
    return out;
  }
  if (name.size() >= 7 && name.starts_with("uni") && (name.size() - 3) % 4 == 0) {
    for (std::size_t i = 3; i < name.size(); i += 4) {
      const auto value = hex_number(name.substr(i, 4));
      if (!value) return {};
      append_scalar(*value, out);
    }
    return out;
  }
  if (name.size() >= 5 && name.size() <= 7 && name[0] == 'u') {
    if (const auto value = hex_number(name.substr(1))) append_scalar(*value, out);
  }
  return out;
}

const std::array<char16_t, 256>* named_encoding(std::string_view name) {
  if (name == "WinAnsiEncoding") return &kWinAnsiEncoding;
  if (name == "MacRomanEncoding") return &kMacRomanEncoding;
  if (name == "StandardEncoding") return &kStandardEncoding;
  return nullptr;
}

double clamp_width(double w) { return std::isfinite(w) && std::abs(w) < 1e6 ? w : 0; }

}  // namespace
}  // namespace fonts_detail

void append_utf8(char32_t c, std::string& out) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

std::u32string glyph_name_to_unicode(std::string_view name) {
  const std::size_t dot = name.find('.');
  if (dot != std::string_view::npos) name = name.substr(0, dot);
  if (name.find('_') == std::string_view::npos) return fonts_detail::one_glyph_name(name);
  std::u32string out;
  while (!name.empty()) {
    const std::size_t cut = name.find('_');
    out += fonts_detail::one_glyph_name(name.substr(0, cut));
    if (cut == std::string_view::npos) break;
    name.remove_prefix(cut + 1);
  }
  return out;
}

void CMap::parse(std::string_view data) {
  enum class Section { none, codespace, bfchar, bfrange };
  Section section = Section::none;
  Lexer lexer(data);
  std::vector<Token> operands;
  auto full = [&] { return entries_ >= kMaxPdfCMapEntries; };
  while (!full()) {
    Token token = lexer.next();
    if (token.kind == Token::Kind::end) break;
    if (token.kind == Token::Kind::keyword) {
      const std::string& word = token.text;
      if (word == "begincodespacerange") {
        section = Section::codespace;
      } else if (word == "beginbfchar") {
        section = Section::bfchar;
      } else if (word == "beginbfrange") {
        section = Section::bfrange;
      } else if (word.starts_with("end")) {
        section = Section::none;
      }
      operands.clear();
      continue;
    }
    if (section == Section::none) continue;
    if (section == Section::bfrange && token.kind == Token::Kind::array_open && operands.size() == 2) {
      // <low> <high> [<text> <text> ...]: one text per code of the range.
      const std::string& low = operands[0].text;
      const std::uint32_t first = fonts_detail::code_of(low);
      std::uint32_t code = first;
      const std::uint32_t last = fonts_detail::code_of(operands[1].text);
      while (!full()) {
        Token item = lexer.next();
        if (item.kind == Token::Kind::array_close || item.kind == Token::Kind::end) break;
        if (item.kind != Token::Kind::string) continue;
        if (code <= last && !low.empty() && low.size() <= 4) {
          std::u32string text;
          fonts_detail::append_utf16(fonts_detail::utf16_units(item.text), text);
          chars_[fonts_detail::code_key(code, low.size())] = std::move(text);
        }
        ++code;
        ++entries_;
      }
      operands.clear();
      continue;
    }
    if (token.kind != Token::Kind::string && token.kind != Token::Kind::name) {
      operands.clear();
      continue;
    }
    operands.push_back(std::move(token));
    if (section == Section::codespace && operands.size() == 2) {
      const std::string& low = operands[0].text;
      const std::string& high = operands[1].text;
      if (!low.empty() && low.size() <= 4 && low.size() == high.size() &&
          codespaces_.size() < kMaxPdfCodeSpaceRanges) {
        Codespace range;
        range.length = low.size();
        for (std::size_t i = 0; i < low.size(); ++i) {
          range.low[i] = static_cast<unsigned char>(low[i]);
          range.high[i] = static_cast<unsigned char>(high[i]);
        }
        codespaces_.push_back(range);
        ++entries_;
      }
      operands.clear();
    } else if (section == Section::bfchar && operands.size() == 2) {
      const std::string& source = operands[0].text;
      if (!source.empty() && source.size() <= 4) {
        std::u32string text;
        if (operands[1].kind == Token::Kind::name) {
          text = glyph_name_to_unicode(operands[1].text);
        } else {
          fonts_detail::append_utf16(fonts_detail::utf16_units(operands[1].text), text);
        }
        chars_[fonts_detail::code_key(fonts_detail::code_of(source), source.size())] = std::move(text);
        ++entries_;
      }
      operands.clear();
    } else if (section == Section::bfrange && operands.size() == 3) {
      const std::string& low = operands[0].text;
      const std::string& high = operands[1].text;
      if (!low.empty() && low.size() <= 4 && low.size() == high.size() && operands[2].kind == Token::Kind::string) {
        Range range;
        range.low = fonts_detail::code_key(fonts_detail::code_of(low), low.size());
        range.high = fonts_detail::code_key(fonts_detail::code_of(high), high.size());
        range.destination = fonts_detail::utf16_units(operands[2].text);
        if (range.low <= range.high && !range.destination.empty()) ranges_.push_back(std::move(range));
        ++entries_;
      }
      operands.clear();
    } else if (operands.size() > 3) {
      operands.clear();
    }
  }
  std::sort(ranges_.begin(), ranges_.end(), [](const Range& a, const Range& b) { return a.low < b.low; });
}

std::size_t CMap::code_length(std::string_view bytes) const {
  for (std::size_t length = 1; length <= 4 && length <= bytes.size(); ++length) {
    for (const Codespace& range : codespaces_) {
      if (range.length != length) continue;
      bool inside = true;
      for (std::size_t i = 0; i < length && inside; ++i) {
        const auto b = static_cast<unsigned char>(bytes[i]);
        inside = b >= range.low[i] && b <= range.high[i];
      }
      if (inside) return length;
    }
  }
  return 0;
}

bool CMap::append_unicode(std::uint32_t code, std::size_t length, std::u32string& out) const {
  const std::uint64_t key = fonts_detail::code_key(code, length);
  if (const auto found = chars_.find(key); found != chars_.end()) {
    out += found->second;
    return true;
  }
  auto after = std::upper_bound(ranges_.begin(), ranges_.end(), key,
                                [](std::uint64_t k, const Range& r) { return k < r.low; });
  // Ranges may overlap: look back over a few that start before the code.
  for (int tries = 0; tries < 8 && after != ranges_.begin(); ++tries) {
    --after;
    if (key <= after->high) {
      std::u16string units = after->destination;
      units.back() = static_cast<char16_t>(units.back() + (key - after->low));
      fonts_detail::append_utf16(units, out);
      return true;
    }
  }
  return false;
}

Font Font::fallback() {
  Font font;
  std::copy(kWinAnsiEncoding.begin(), kWinAnsiEncoding.end(), font.simple_.begin());
  return font;
}

Font Font::load(Document& doc, const Object& font_value) {
  Font font;
  const Object& font_dict = doc.resolve(font_value);
  if (font_dict.dict() == nullptr) return fallback();
  if (const Stream* map = doc.lookup(font_dict, "ToUnicode").stream()) {
    if (const auto data = doc.decode(*map, kMaxPdfDecodedStreamBytes)) font.to_unicode_.parse(*data);
  }
  const Object& subtype = doc.lookup(font_dict, "Subtype");
  if (subtype.is_name("Type0")) {
    font.composite_ = true;
    const Object& encoding = doc.lookup(font_dict, "Encoding");
    if (const std::string* name = encoding.name()) {
      font.two_byte_identity_ = *name == "Identity-H" || *name == "Identity-V";
      font.ucs2_ = name->find("UCS2") != std::string::npos || name->find("UTF16") != std::string::npos;
    } else if (const Stream* stream = encoding.stream()) {
      if (const auto data = doc.decode(*stream, kMaxPdfDecodedStreamBytes)) font.encoding_.parse(*data);
    }
    const Object& descendants = doc.lookup(font_dict, "DescendantFonts");
    const Array* list = descendants.array();
    if (list != nullptr && !list->empty()) {
      const Object& cid_font = doc.resolve(list->front());
      font.widths_known_ = cid_font.dict() != nullptr;
      if (const double* dw = doc.lookup(cid_font, "DW").number()) font.default_width_ = fonts_detail::clamp_width(*dw);
      if (const Array* w = doc.lookup(cid_font, "W").array()) {
        for (std::size_t i = 0; i < w->size() && font.cid_widths_.size() < kMaxPdfContainerItems;) {
          const double* first = doc.resolve((*w)[i]).number();
          if (first == nullptr || *first < 0 || *first > 4294967295.0 || i + 1 >= w->size()) break;
          const Object& second = doc.resolve((*w)[i + 1]);
          const auto low = static_cast<std::uint32_t>(*first);
          if (const Array* each = second.array()) {
            for (std::size_t k = 0; k < each->size() && font.cid_widths_.size() < kMaxPdfContainerItems; ++k) {
              const double* width = doc.resolve((*each)[k]).number();
              const auto cid = low + static_cast<std::uint32_t>(k);
              font.cid_widths_.push_back({cid, cid, width ? fonts_detail::clamp_width(*width) : font.default_width_});
            }
            i += 2;
          } else if (const double* last = second.number(); last != nullptr && i + 2 < w->size()) {
            const double* width = doc.resolve((*w)[i + 2]).number();
            if (*last >= *first && *last <= 4294967295.0) {
              font.cid_widths_.push_back({low, static_cast<std::uint32_t>(*last),
                                          width ? fonts_detail::clamp_width(*width) : font.default_width_});
            }
            i += 3;
          } else {
            break;
          }
        }
        std::sort(font.cid_widths_.begin(), font.cid_widths_.end(),
                  [](const CidWidth& a, const CidWidth& b) { return a.low < b.low; });
      }
    }
    return font;
  }

  // Simple fonts: a base encoding, then the /Differences over it.
  const Object& encoding = doc.lookup(font_dict, "Encoding");
  const std::array<char16_t, 256>* base = subtype.is_name("TrueType") ? &kWinAnsiEncoding : &kStandardEncoding;
  const Object* base_name = &encoding;
  if (encoding.dict() != nullptr) base_name = &doc.lookup(encoding, "BaseEncoding");
  if (const std::string* name = base_name->name()) {
    if (const auto* named = fonts_detail::named_encoding(*name)) base = named;
  }
  std::copy(base->begin(), base->end(), font.simple_.begin());
  if (const Array* differences = doc.lookup(encoding, "Differences").array()) {
    std::size_t code = 256;
    for (const Object& item : *differences) {
      const Object& value = doc.resolve(item);
      if (const double* n = value.number()) {
        code = *n >= 0 && *n < 256 ? static_cast<std::size_t>(*n) : 256;
      } else if (const std::string* glyph = value.name()) {
        if (code < 256) {
          const std::u32string text = glyph_name_to_unicode(*glyph);
          font.simple_[code] = text.size() == 1 ? text.front() : 0;
          ++code;
        }
      }
    }
  }
  if (const double* first = doc.lookup(font_dict, "FirstChar").number()) font.first_char_ = *first;
  if (const Array* widths = doc.lookup(font_dict, "Widths").array()) {
    font.widths_known_ = true;
    font.widths_.reserve(std::min<std::size_t>(widths->size(), 256));
    for (std::size_t i = 0; i < widths->size() && i < 256; ++i) {
      const double* width = doc.resolve((*widths)[i]).number();
      font.widths_.push_back(width ? fonts_detail::clamp_width(*width) : 0);
    }
  }
  const Object& descriptor = doc.lookup(font_dict, "FontDescriptor");
  if (const double* missing = doc.lookup(descriptor, "MissingWidth").number()) {
    font.missing_width_ = fonts_detail::clamp_width(*missing);
  }
  if (subtype.is_name("Type3")) {
    const Array* matrix = doc.lookup(font_dict, "FontMatrix").array();
    if (matrix != nullptr && !matrix->empty()) {
      if (const double* scale = doc.resolve(matrix->front()).number()) {
        font.width_scale_ = std::clamp(std::abs(*scale), 1e-6, 1.0);
      }
    }
  }
  return font;
}

std::size_t Font::code_length(std::string_view bytes) const {
  std::size_t length = 1;
  if (composite_) {
    length = 2;
    const CMap* map = encoding_.has_codespace() ? &encoding_ : to_unicode_.has_codespace() ? &to_unicode_ : nullptr;
    if (!two_byte_identity_ && !ucs2_ && map != nullptr) {
      length = map->code_length(bytes);
      if (length == 0) length = 1;  // no range matches: step over one byte
    }
  }
  return std::min(length, bytes.size());
}

void Font::append_unicode(std::uint32_t code, std::size_t length, std::u32string& out) const {
  if (to_unicode_.append_unicode(code, length, out)) return;
  if (composite_) {
    if (ucs2_) fonts_detail::append_scalar(code, out);
    return;
  }
  if (const char32_t c = simple_[code & 0xFF]) out.push_back(c);
}

double Font::width(std::uint32_t code) const {
  if (!widths_known_) return 0.5;
  double units = 0;
  if (composite_) {
    units = default_width_;
    auto after = std::upper_bound(cid_widths_.begin(), cid_widths_.end(), code,
                                  [](std::uint32_t c, const CidWidth& w) { return c < w.low; });
    if (after != cid_widths_.begin() && code <= std::prev(after)->high) units = std::prev(after)->width;
  } else {
    const double index = static_cast<double>(code) - first_char_;
    units = index >= 0 && index < static_cast<double>(widths_.size()) ? widths_[static_cast<std::size_t>(index)]
                                                                      : missing_width_;
  }
  return units * width_scale_;
}

}  // namespace tarvexo::dlp::pdf
