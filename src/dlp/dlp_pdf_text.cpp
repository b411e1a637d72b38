// The PDF reader (extract_pdf_text): the literal strings of the file outside its
// streams, then the text of every page as its content streams show it (fonts,
// encodings and ToUnicode maps applied, pen moves turned into blanks and line
// feeds), then the literal strings of the streams no page drew.

#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <unordered_map>
#include <unordered_set>

#include "dlp/dlp_document_decode.hpp"
#include "dlp/dlp_document_text.hpp"
#include "dlp/dlp_pdf_fonts.hpp"
#include "dlp/dlp_pdf_parser.hpp"

namespace tarvexo::dlp {
// File-local helpers in a named namespace: the area is compiled in unity batches.
namespace pdf_text_detail {
namespace {

using pdf::Object;
using pdf::Token;

struct Matrix {
  double a = 1, b = 0, c = 0, d = 1, e = 0, f = 0;
};

// m × n in the PDF convention (row vectors).
Matrix times(const Matrix& m, const Matrix& n) {
  return {m.a * n.a + m.b * n.c,       m.a * n.b + m.b * n.d,       m.c * n.a + m.d * n.c,
          m.c * n.b + m.d * n.d,       m.e * n.a + m.f * n.c + n.e, m.e * n.b + m.f * n.d + n.f};
}

double finite(double v) { return std::isfinite(v) && std::abs(v) < 1e9 ? v : 0; }

// The text being built: never past kMaxExtractedTextBytes, and a blank or line feed
// asked for between two characters is written once, only before the next one.
class TextSink {
 public:
  enum class Break { none, space, line };
  explicit TextSink(std::string& text) : text_(text) {}
  bool full() const { return stopped_ || text_.size() >= kMaxExtractedTextBytes; }
  void request(Break kind) {
    if (kind > pending_) pending_ = kind;
  }
  void put(char32_t c) {
    if (c == ' ' || c == '\t' || c == 0xA0) return request(Break::space);
    if (c == '\n' || c == '\r') return request(Break::line);
    if (c < 0x20 || c == 0xFFFD || (c >= 0x7F && c <= 0x9F)) return;
    std::string bytes;
    if (pending_ != Break::none && !text_.empty()) {
      const char last = text_.back();
      if (pending_ == Break::line && last != '\n') bytes.push_back('\n');
      if (pending_ == Break::space && last != ' ' && last != '\n') bytes.push_back(' ');
    }
    pdf::append_utf8(c, bytes);
    if (text_.size() + bytes.size() > kMaxExtractedTextBytes) {
      stopped_ = true;
      return;
    }
    pending_ = Break::none;
    text_ += bytes;
  }

 private:
  std::string& text_;
  Break pending_ = Break::none;
  bool stopped_ = false;
};

struct GraphicsState {
  Matrix ctm;
  const pdf::Font* font = nullptr;
  double size = 0;
  double char_space = 0;
  double word_space = 0;
  double scale = 1;
  double leading = 0;
  double rise = 0;
};

struct Operand {
  Token token;
  std::vector<Token> items;  // the elements of an array operand
  bool array = false;
};

class ContentReader {
 public:
  ContentReader(pdf::Document& doc, TextSink& sink) : doc_(doc), sink_(sink) {}

  void read_page(const Object& page, const Object& resources) {
    sink_.request(TextSink::Break::line);
    has_pen_ = false;
    const Object& contents = doc_.lookup(page, "Contents");
    std::string content;
    auto add = [&](const Object& part) {
      const pdf::Stream* stream = doc_.resolve(part).stream();
      const std::size_t room = std::min(kMaxPdfDecodedStreamBytes, content_budget_);
      if (stream == nullptr || content.size() >= room) return;
      if (auto data = doc_.decode(*stream, room - content.size())) {
        content += *data;
        content.push_back('\n');  // an operator never runs across two parts
      }
    };
    if (const pdf::Array* parts = contents.array()) {
      for (const Object& part : *parts) add(part);
    } else {
      add(contents);
    }
    GraphicsState state;
    run(content, resources, state, 0);
  }

  bool spent() const { return content_budget_ == 0 || sink_.full(); }

 private:
  void run(std::string_view content, const Object& resources, GraphicsState state, std::size_t depth) {
    content = content.substr(0, std::min(content.size(), content_budget_));
    content_budget_ -= content.size();
    std::vector<GraphicsState> saved;
    std::size_t unsaved = 0;  // q beyond the bound, matched by the next Q
    Matrix tm;
    Matrix tlm;
    std::vector<Operand> operands;
    pdf::Lexer lexer(content);
    while (!sink_.full()) {
      Token token = lexer.next();
      if (token.kind == Token::Kind::end) break;
      if (token.kind == Token::Kind::array_open) {
        Operand operand;
        operand.array = true;
        while (true) {
          Token item = lexer.next();
          if (item.kind == Token::Kind::array_close || item.kind == Token::Kind::end) break;
          if (item.kind == Token::Kind::keyword) continue;
          if (operand.items.size() < kMaxPdfContainerItems) operand.items.push_back(std::move(item));
        }
        push(operands, std::move(operand));
        continue;
      }
      if (token.kind == Token::Kind::dict_open) {
        // Marked-content properties and the like: passed over whole.
        std::size_t open = 1;
        while (open > 0) {
          const Token item = lexer.next();
          if (item.kind == Token::Kind::end) break;
          if (item.kind == Token::Kind::dict_open) ++open;
          if (item.kind == Token::Kind::dict_close) --open;
        }
        push(operands, Operand{});
        continue;
      }
      if (token.kind != Token::Kind::keyword) {
        push(operands, Operand{std::move(token), {}, false});
        continue;
      }
      const std::string& op = token.text;
      auto number = [&](std::size_t from_end) {
        if (operands.size() < from_end) return 0.0;
        const Token& t = operands[operands.size() - from_end].token;
        return t.kind == Token::Kind::number ? finite(t.number) : 0.0;
      };
      auto last_string = [&]() -> const std::string* {
        if (operands.empty() || operands.back().token.kind != Token::Kind::string) return nullptr;
        return &operands.back().token.text;
      };
      auto next_line = [&] {
        tlm = times(Matrix{1, 0, 0, 1, 0, -state.leading}, tlm);
        tm = tlm;
      };
      if (op == "BT") {
        tm = Matrix{};
        tlm = Matrix{};
      } else if (op == "Tf") {
        state.size = number(1);
        if (operands.size() >= 2 && operands[operands.size() - 2].token.kind == Token::Kind::name) {
          state.font = font(resources, operands[operands.size() - 2].token.text);
        }
      } else if (op == "Td" || op == "TD") {
        if (op == "TD") state.leading = -number(1);
        tlm = times(Matrix{1, 0, 0, 1, number(2), number(1)}, tlm);
        tm = tlm;
      } else if (op == "Tm") {
        tlm = Matrix{number(6), number(5), number(4), number(3), number(2), number(1)};
        tm = tlm;
      } else if (op == "T*") {
        next_line();
      } else if (op == "TL") {
        state.leading = number(1);
      } else if (op == "Tc") {
        state.char_space = number(1);
      } else if (op == "Tw") {
        state.word_space = number(1);
      } else if (op == "Tz") {
        state.scale = number(1) / 100;
      } else if (op == "Ts") {
        state.rise = number(1);
      } else if (op == "Tj") {
        if (const std::string* s = last_string()) show(*s, state, tm);
      } else if (op == "'") {
        next_line();
        if (const std::string* s = last_string()) show(*s, state, tm);
      } else if (op == "\"") {
        state.word_space = number(3);
        state.char_space = number(2);
        next_line();
        if (const std::string* s = last_string()) show(*s, state, tm);
      } else if (op == "TJ") {
        if (!operands.empty() && operands.back().array) {
          for (const Token& item : operands.back().items) {
            if (item.kind == Token::Kind::string) {
              show(item.text, state, tm);
            } else if (item.kind == Token::Kind::number) {
              // Thousandths of an em to the left; the next glyph's position tells
              // whether the gap is a word break.
              const double move = -finite(item.number) / 1000 * state.size * state.scale;
              tm = times(Matrix{1, 0, 0, 1, move, 0}, tm);
            }
          }
        }
      } else if (op == "cm") {
        state.ctm = times(Matrix{number(6), number(5), number(4), number(3), number(2), number(1)}, state.ctm);
      } else if (op == "q") {
        if (saved.size() < kMaxPdfGraphicsStateDepth) {
          saved.push_back(state);
        } else {
          ++unsaved;
        }
      } else if (op == "Q") {
        if (unsaved > 0) {
          --unsaved;
        } else if (!saved.empty()) {
          state = saved.back();
          saved.pop_back();
        }
      } else if (op == "Do") {
        if (!operands.empty() && operands.back().token.kind == Token::Kind::name) {
          draw_form(resources, operands.back().token.text, state, depth);
        }
      } else if (op == "BI") {
        skip_inline_image(lexer);
      }
      operands.clear();
    }
  }

  static void push(std::vector<Operand>& operands, Operand operand) {
    if (operands.size() >= kMaxPdfOperands) operands.erase(operands.begin());
    operands.push_back(std::move(operand));
  }

  // Inline image data runs from "ID" and one white-space byte to an "EI" that
  // stands alone.
  static void skip_inline_image(pdf::Lexer& lexer) {
    while (true) {
      const Token t = lexer.next();
      if (t.kind == Token::Kind::end) return;
      if (t.kind == Token::Kind::keyword && t.text == "ID") break;
    }
    const std::string_view data = lexer.data();
    std::size_t at = lexer.pos() + 1;
    while (at < data.size()) {
      const std::size_t found = data.find("EI", at);
      if (found == std::string_view::npos) {
        at = data.size();
        break;
      }
      const bool before = found > 0 && pdf::is_pdf_whitespace(data[found - 1]);
      const bool after = found + 2 >= data.size() || pdf::is_pdf_whitespace(data[found + 2]) ||
                         pdf::is_pdf_delimiter(data[found + 2]);
      at = found + 2;
      if (before && after) break;
    }
    lexer.seek(at);
  }

  const pdf::Font* font(const Object& resources, const std::string& name) {
    const Object* entry = doc_.lookup(resources, "Font").get(name);
    if (entry == nullptr) return &fallback_;
    const void* key = entry;
    if (const pdf::Ref* ref = entry->ref()) {
      key = doc_.object(ref->num);
      if (key == nullptr) return &fallback_;
    }
    if (const auto found = fonts_.find(key); found != fonts_.end()) return found->second.get();
    if (fonts_.size() >= kMaxPdfFonts) return &fallback_;
    auto loaded = std::make_unique<pdf::Font>(pdf::Font::load(doc_, *entry));
    const pdf::Font* kept = loaded.get();
    fonts_[key] = std::move(loaded);
    return kept;
  }

  void draw_form(const Object& resources, const std::string& name, const GraphicsState& state, std::size_t depth) {
    if (depth + 1 > kMaxPdfFormDepth || content_budget_ == 0) return;
    const Object* entry = doc_.lookup(resources, "XObject").get(name);
    if (entry == nullptr) return;
    const Object& form = doc_.resolve(*entry);
    const pdf::Stream* stream = form.stream();
    if (stream == nullptr || !doc_.lookup(form, "Subtype").is_name("Form")) return;
    const auto data = doc_.decode(*stream, std::min(kMaxPdfDecodedStreamBytes, content_budget_));
    if (!data) return;
    GraphicsState inner = state;
    if (const pdf::Array* m = doc_.lookup(form, "Matrix").array(); m != nullptr && m->size() == 6) {
      double v[6];
      for (std::size_t i = 0; i < 6; ++i) {
        const double* n = doc_.resolve((*m)[i]).number();
        v[i] = n ? finite(*n) : 0;
      }
      inner.ctm = times(Matrix{v[0], v[1], v[2], v[3], v[4], v[5]}, state.ctm);
    }
    const Object& own = doc_.lookup(form, "Resources");
    run(*data, own.dict() != nullptr ? own : resources, inner, depth + 1);
  }

  // The glyphs of one string, each placed by the text rendering matrix; the gap to
  // the previous glyph decides on a blank or a line feed before it.
  void show(const std::string& bytes, const GraphicsState& state, Matrix& tm) {
    const pdf::Font& font = state.font != nullptr ? *state.font : fallback_;
    font.each_glyph(bytes, scratch_, [&](const pdf::Font::Glyph& glyph) {
      const Matrix render = times(Matrix{state.size * state.scale, 0, 0, state.size, 0, state.rise}, times(tm, state.ctm));
      const double size = std::hypot(render.c, render.d);
      if (!scratch_.empty()) {
        place(render.e, render.f, size);
        for (char32_t c : scratch_) sink_.put(c);
      }
      const double advance =
          (glyph.width * state.size + state.char_space + (glyph.word_space ? state.word_space : 0)) * state.scale;
      tm = times(Matrix{1, 0, 0, 1, finite(advance), 0}, tm);
      const Matrix end = times(Matrix{state.size * state.scale, 0, 0, state.size, 0, state.rise}, times(tm, state.ctm));
      const double length = std::hypot(render.a, render.b);
      pen_x_ = end.e;
      pen_y_ = end.f;
      if (length > 0) {
        dir_x_ = render.a / length;
        dir_y_ = render.b / length;
      }
      pen_size_ = size;
      has_pen_ = true;
    });
  }

  void place(double x, double y, double size) {
    if (!has_pen_) return;
    const double dx = x - pen_x_;
    const double dy = y - pen_y_;
    const double along = dx * dir_x_ + dy * dir_y_;
    const double across = dy * dir_x_ - dx * dir_y_;
    double height = std::max(size, pen_size_);
    if (!(height > 0)) height = 1;
    if (std::abs(across) > kLineShare * height) {
      sink_.request(TextSink::Break::line);
    } else if (along > kWordGapShare * height || along < -kBackShare * height) {
      sink_.request(TextSink::Break::space);
    }
  }

  // A move across the line of more than half the font size starts a new line; a
  // gap along it of more than 0.15 em is a word break, as is a step back of more
  // than half an em.
  static constexpr double kLineShare = 0.5;
  static constexpr double kWordGapShare = 0.15;
  static constexpr double kBackShare = 0.5;

  pdf::Document& doc_;
  TextSink& sink_;
  std::size_t content_budget_ = kMaxPdfContentBytesPerDocument;
  std::unordered_map<const void*, std::unique_ptr<pdf::Font>> fonts_;
  pdf::Font fallback_ = pdf::Font::fallback();
  std::u32string scratch_;
  bool has_pen_ = false;
  double pen_x_ = 0, pen_y_ = 0, pen_size_ = 0, dir_x_ = 1, dir_y_ = 0;
};

struct Span {
  std::size_t body;
  std::size_t end;
};

// The stream bodies as found by the keywords alone: after "stream" and its end of
// line up to the next "endstream".
std::vector<Span> stream_spans(std::string_view bytes) {
  std::vector<Span> spans;
  std::size_t search = 0;
  while (spans.size() < kMaxPdfStreams && search <= bytes.size() && bytes.size() - search >= 6) {
    const std::size_t found = bytes.find("stream", search);
    if (found == std::string_view::npos) break;
    std::size_t body = found + 6;
    if (bytes.substr(body, 2) == "\r\n") {
      body += 2;
    } else if (body < bytes.size() && (bytes[body] == '\n' || bytes[body] == '\r')) {
      body += 1;
    } else {
      search = found + 6;
      continue;
    }
    if (body > bytes.size() || bytes.size() - body < 9) break;
    const std::size_t end = bytes.find("endstream", body);
    if (end == std::string_view::npos) break;
    spans.push_back({body, end});
    search = end + 9;
  }
  return spans;
}

// Streams that never hold shown text: images, fonts, metadata, object and
// cross-reference streams.
bool holds_no_text(pdf::Document& doc, const Object& stream) {
  const Object& type = doc.lookup(stream, "Type");
  const Object& subtype = doc.lookup(stream, "Subtype");
  if (type.is_name("XRef") || type.is_name("ObjStm") || type.is_name("Metadata") || type.is_name("EmbeddedFile")) {
    return true;
  }
  if (subtype.is_name("Image") || subtype.is_name("XML") || subtype.is_name("Type1C") ||
      subtype.is_name("CIDFontType0C") || subtype.is_name("OpenType")) {
    return true;
  }
  return stream.get("Length1") != nullptr || stream.get("Length2") != nullptr || stream.get("Length3") != nullptr;
}

class PageWalker {
 public:
  PageWalker(pdf::Document& doc, ContentReader& reader) : doc_(doc), reader_(reader) {}

  // Pages in the order of the page tree; resources are inherited down the tree.
  void walk(const Object& node_value, const Object& inherited, std::size_t depth) {
    if (depth > kMaxPdfPageTreeDepth || pages_ >= kMaxPdfPages || reader_.spent()) return;
    if (const pdf::Ref* ref = node_value.ref()) {
      if (!visited_.insert(ref->num).second) return;
    }
    const Object& node = doc_.resolve(node_value);
    if (node.dict() == nullptr) return;
    const Object& own = doc_.lookup(node, "Resources");
    const Object& resources = own.dict() != nullptr ? own : inherited;
    if (const pdf::Array* kids = doc_.lookup(node, "Kids").array()) {
      for (const Object& kid : *kids) walk(kid, resources, depth + 1);
      return;
    }
    ++pages_;
    reader_.read_page(node, resources);
  }

  // Without a usable page tree: every object of type Page, in file order.
  void scan_all() {
    for (const std::uint32_t num : doc_.object_numbers()) {
      if (pages_ >= kMaxPdfPages || reader_.spent()) return;
      const Object* object = doc_.object(num);
      if (object == nullptr || !doc_.lookup(*object, "Type").is_name("Page")) continue;
      const Object* resources = &doc_.lookup(*object, "Resources");
      const Object* parent = object;
      for (std::size_t up = 0; resources->dict() == nullptr && up < kMaxPdfPageTreeDepth; ++up) {
        parent = &doc_.lookup(*parent, "Parent");
        if (parent->dict() == nullptr) break;
        resources = &doc_.lookup(*parent, "Resources");
      }
      ++pages_;
      reader_.read_page(*object, *resources);
    }
  }

  std::size_t pages() const { return pages_; }

 private:
  pdf::Document& doc_;
  ContentReader& reader_;
  std::unordered_set<std::uint32_t> visited_;
  std::size_t pages_ = 0;
};

const Object kNoResources{};

}  // namespace
}  // namespace pdf_text_detail

void collect_pdf_literal_text(std::string_view bytes, std::string& text) {
  bool inside = false;
  bool escape = false;
  int depth = 0;
  auto append_latin1 = [&](unsigned char c) {
    if (c < 0x80) {
      text.push_back(static_cast<char>(c));
    } else {
      text.push_back(static_cast<char>(0xC0 | (c >> 6)));
      text.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  };
  for (char byte : bytes) {
    if (text.size() > kMaxExtractedTextBytes - 1) return;
    const auto c = static_cast<unsigned char>(byte);
    if (!inside) {
      if (c == '(') {
        inside = true;
        depth = 1;
      }
    } else if (escape) {
      escape = false;
      if (c == 'n') {
        text.push_back('\n');
      } else if (c == 't') {
        text.push_back('\t');
      } else if (c != 'r' && !(c < 0x20 && c != '\t' && c != '\n')) {
        append_latin1(c);
      }
    } else if (c == '(') {
      text.push_back('(');
      ++depth;
    } else if (c == ')') {
      if (depth > 1) {
        text.push_back(')');
        --depth;
      } else {
        text.push_back(' ');
        inside = false;
      }
    } else if (c == '\\') {
      escape = true;
    } else if (c >= 0x20) {
      append_latin1(c);
    }
  }
}

std::string extract_pdf_text(std::string_view bytes) {
  namespace detail = pdf_text_detail;
  std::string text;
  InflateBudget budget;
  const std::vector<detail::Span> spans = detail::stream_spans(bytes);

  // 1. Literal strings outside the stream bodies (document information, form
  //    values, annotations); the bodies are read decoded below.
  std::size_t from = 0;
  for (const detail::Span& span : spans) {
    collect_pdf_literal_text(bytes.substr(from, span.body - from), text);
    from = span.end;
  }
  collect_pdf_literal_text(bytes.substr(std::min(from, bytes.size())), text);
  if (text.size() > kMaxExtractedTextBytes - 1) return text;

  // 2. The pages as their content streams show them.
  pdf::Document doc(bytes, budget);
  detail::TextSink sink(text);
  detail::ContentReader reader(doc, sink);
  detail::PageWalker walker(doc, reader);
  if (const pdf::Object* catalog = doc.catalog()) {
    if (const pdf::Object* pages = catalog->get("Pages")) walker.walk(*pages, detail::kNoResources, 0);
  }
  if (walker.pages() == 0) walker.scan_all();
  if (sink.full()) return text;
  if (!text.empty() && text.back() != '\n') text.push_back('\n');

  // 3. Streams no page read (forms of annotations, pages outside the tree, bare
  //    streams): their literal strings, as before the page reader existed.
  for (const detail::Span& span : spans) {
    if (text.size() > kMaxExtractedTextBytes - 1 || budget.remaining == 0) break;
    if (doc.was_decoded(span.body)) continue;
    const auto owner = doc.object_before(span.body);
    const pdf::Object* object = owner ? doc.object(*owner) : nullptr;
    const pdf::Stream* stream = object != nullptr ? object->stream() : nullptr;
    if (stream != nullptr && stream->offset == span.body) {
      if (detail::holds_no_text(doc, *object)) continue;
      if (const auto data = doc.decode(*stream, kMaxExtractedTextBytes - text.size())) {
        collect_pdf_literal_text(*data, text);
      }
      continue;
    }
    if (span.end - span.body > kMaxPdfStreamBytes) continue;
    const Inflated inflated = inflate_capped(bytes.substr(span.body, span.end - span.body), MAX_WBITS,
                                             kMaxExtractedTextBytes - text.size(), budget);
    if (inflated.ok) collect_pdf_literal_text(inflated.bytes, text);
  }
  return text;
}

}  // namespace tarvexo::dlp
