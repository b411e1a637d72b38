#pragma once
// Fonts of the PDF reader: how the bytes of a shown string split into character
// codes, which Unicode text each code stands for and how far it moves the pen.
// Simple fonts read their /Encoding (WinAnsiEncoding, MacRomanEncoding,
// StandardEncoding, /Differences by glyph name); Type0/CID fonts read their CMap's
// code space; a /ToUnicode CMap (bfchar, bfrange in both forms, multi-byte codes
// per codespacerange) comes first for every kind of font.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "dlp/dlp_pdf_parser.hpp"

namespace tarvexo::dlp::pdf {

struct GlyphName {
  std::string_view name;
  char16_t code;
};
extern const std::array<char16_t, 256> kWinAnsiEncoding;
extern const std::array<char16_t, 256> kMacRomanEncoding;
extern const std::array<char16_t, 256> kStandardEncoding;
extern const std::array<GlyphName, 652> kGlyphNames;

// The Unicode text of a glyph name ("Idotaccent", "uni0130", "u1F600", "f_i",
// "scedilla.sc"); empty when unknown.
std::u32string glyph_name_to_unicode(std::string_view name);

class CMap {
 public:
  // Reads codespacerange, bfchar and bfrange sections (at most kMaxPdfCMapEntries).
  void parse(std::string_view data);
  bool has_codespace() const { return !codespaces_.empty(); }
  bool has_mappings() const { return !chars_.empty() || !ranges_.empty(); }
  // Length in bytes (1 to 4) of the code at the start of `bytes`; 0 when no
  // code space range matches.
  std::size_t code_length(std::string_view bytes) const;
  // Appends the text of the code; false when the map has none.
  bool append_unicode(std::uint32_t code, std::size_t length, std::u32string& out) const;

 private:
  struct Codespace {
    std::size_t length = 0;
    std::array<unsigned char, 4> low{};
    std::array<unsigned char, 4> high{};
  };
  struct Range {
    std::uint64_t low = 0;  // key form: length << 32 | code
    std::uint64_t high = 0;
    std::u16string destination;
  };
  std::vector<Codespace> codespaces_;
  std::unordered_map<std::uint64_t, std::u32string> chars_;
  std::vector<Range> ranges_;  // sorted by low once parsing ends
  std::size_t entries_ = 0;
};

class Font {
 public:
  // Reads the font dictionary; any part it cannot read is left at its default.
  static Font load(Document& doc, const Object& font);
  // A stand-in for a missing font: one byte per code, WinAnsi, half an em wide.
  static Font fallback();

  struct Glyph {
    std::uint32_t code = 0;
    std::size_t length = 1;
    double width = 0;  // in text space units for a font size of 1
    bool word_space = false;  // the single-byte code 32, which word spacing widens
  };
  // Splits `bytes` into codes; `text` receives the Unicode of each code in turn.
  template <class Visit>
  void each_glyph(std::string_view bytes, std::u32string& text, Visit&& visit) const {
    std::size_t at = 0;
    while (at < bytes.size()) {
      Glyph glyph;
      glyph.length = code_length(bytes.substr(at));
      glyph.code = 0;
      for (std::size_t i = 0; i < glyph.length; ++i) {
        glyph.code = (glyph.code << 8) | static_cast<unsigned char>(bytes[at + i]);
      }
      at += glyph.length;
      text.clear();
      append_unicode(glyph.code, glyph.length, text);
      glyph.width = width(glyph.code);
      glyph.word_space = glyph.length == 1 && glyph.code == 32;
      visit(glyph);
    }
  }
  bool widths_known() const { return widths_known_; }

 private:
  std::size_t code_length(std::string_view bytes) const;
  void append_unicode(std::uint32_t code, std::size_t length, std::u32string& out) const;
  double width(std::uint32_t code) const;

  bool composite_ = false;
  bool two_byte_identity_ = false;  // Identity-H/V: every code two bytes
  bool ucs2_ = false;               // a predefined UCS-2/UTF-16 CMap: the code is the character
  CMap to_unicode_;
  CMap encoding_;  // code space of an embedded Type0 encoding CMap
  std::array<char32_t, 256> simple_{};
  double first_char_ = 0;
  std::vector<double> widths_;
  double missing_width_ = 0;
  struct CidWidth {
    std::uint32_t low;
    std::uint32_t high;
    double width;
  };
  std::vector<CidWidth> cid_widths_;
  double default_width_ = 1000;
  double width_scale_ = 0.001;
  bool widths_known_ = false;
};

// UTF-8 of one Unicode scalar value appended to `out`.
void append_utf8(char32_t c, std::string& out);

}  // namespace tarvexo::dlp::pdf
