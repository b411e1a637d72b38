#pragma once
// The object layer of the PDF reader: a tokenizer for file and content-stream
// syntax, the object values, and a document that finds its numbered objects by
// their "N G obj" headers and inside object streams (so a broken or missing
// cross-reference table costs nothing), decodes streams through their filters and
// locates the catalog. Every size, count and depth is bounded by the kMaxPdf*
// constants of dlp_document_text.hpp.

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include "dlp/dlp_document_decode.hpp"
#include "dlp/dlp_document_text.hpp"

namespace tarvexo::dlp::pdf {

struct Token {
  enum class Kind : std::uint8_t {
    end,
    number,
    string,  // literal or hex, decoded to its bytes
    name,    // without the slash, #xx escapes decoded
    keyword,
    array_open,
    array_close,
    dict_open,
    dict_close,
  };
  Kind kind = Kind::end;
  bool integer = false;
  double number = 0;
  std::string text;
};

class Lexer {
 public:
  explicit Lexer(std::string_view data, std::size_t pos = 0) : data_(data), pos_(pos) {}
  Token next();
  std::size_t pos() const { return pos_; }
  void seek(std::size_t pos) { pos_ = pos; }
  std::string_view data() const { return data_; }
  void skip_white();

 private:
  std::string read_literal();
  std::string read_hex();
  std::string_view data_;
  std::size_t pos_ = 0;
};

bool is_pdf_whitespace(char c);
bool is_pdf_delimiter(char c);

struct Object;
using Array = std::vector<Object>;
using Dict = std::vector<std::pair<std::string, Object>>;

struct Ref {
  std::uint32_t num = 0;
  std::uint32_t gen = 0;
};
struct Name {
  std::string text;
};
struct Stream {
  std::shared_ptr<const Dict> dict;
  std::string_view body;  // raw bytes between "stream" and "endstream" (within the file)
  std::size_t offset = 0;  // file offset of the body
};

struct Object {
  std::variant<std::monostate, bool, double, std::string, Name, std::shared_ptr<const Array>,
               std::shared_ptr<const Dict>, Ref, Stream>
      value;

  bool is_null() const { return std::holds_alternative<std::monostate>(value); }
  const double* number() const { return std::get_if<double>(&value); }
  const std::string* string() const { return std::get_if<std::string>(&value); }
  const std::string* name() const {
    const Name* n = std::get_if<Name>(&value);
    return n ? &n->text : nullptr;
  }
  bool is_name(std::string_view text) const {
    const std::string* n = name();
    return n != nullptr && *n == text;
  }
  const Array* array() const {
    const auto* a = std::get_if<std::shared_ptr<const Array>>(&value);
    return a ? a->get() : nullptr;
  }
  // The dictionary of a dictionary or of a stream.
  const Dict* dict() const;
  const Ref* ref() const { return std::get_if<Ref>(&value); }
  const Stream* stream() const { return std::get_if<Stream>(&value); }
  // Entry of the dictionary (not resolved); null when absent or no dictionary.
  const Object* get(std::string_view key) const;
};

// Values parsed by one document, shared by all its parses.
struct ParseBudget {
  std::size_t values = kMaxPdfParsedValues;
};

// One value at the lexer's position (references "N G R" included); null when the
// syntax or a bound stops it.
Object parse_value(Lexer& lexer, ParseBudget& budget, std::size_t depth = 0);

class Document {
 public:
  Document(std::string_view bytes, InflateBudget& budget);

  // The object with this number, or nullptr (missing, unreadable or over a bound).
  const Object* object(std::uint32_t num);
  // Follows references; the null object when a chain breaks or is too long.
  const Object& resolve(const Object& value);
  // Entry `key` of the dictionary of `value` (resolved), resolved.
  const Object& lookup(const Object& value, std::string_view key);
  // A stream's body through its filters; none for image and unknown filters and
  // for bodies above kMaxPdfStreamBytes.
  std::optional<std::string> decode(const Stream& stream, std::size_t max_out);
  // The document catalog, from the last trailer or cross-reference stream.
  const Object* catalog();
  // Numbers of all indexed objects, in file order (object streams at their place).
  std::vector<std::uint32_t> object_numbers() const;
  // The numbered object whose header precedes `offset` most closely, if any.
  std::optional<std::uint32_t> object_before(std::size_t offset) const;
  // Whether decode() was asked for the stream whose body starts at `offset`.
  bool was_decoded(std::size_t offset) const { return decoded_.contains(offset); }
  std::string_view bytes() const { return bytes_; }
  InflateBudget& budget() { return budget_; }
  ParseBudget& parse_budget() { return parse_budget_; }

 private:
  struct Located {
    std::size_t offset = 0;          // header offset in the file, or of the object stream
    std::uint32_t container = 0;     // object stream number, 0 for a direct object
    std::uint32_t index = 0;         // place in the object stream
  };
  void index_headers();
  void index_object_streams();
  Object parse_direct(std::size_t offset);
  Object parse_compressed(const Located& where);
  std::optional<std::size_t> stream_length(const Object& dict_value);

  std::string_view bytes_;
  InflateBudget& budget_;
  ParseBudget parse_budget_;
  std::unordered_map<std::uint32_t, Located> located_;
  std::vector<std::pair<std::size_t, std::uint32_t>> headers_;  // (offset, num) in file order
  std::unordered_map<std::uint32_t, std::unique_ptr<Object>> cache_;
  std::unordered_map<std::uint32_t, bool> parsing_;
  std::size_t nested_parses_ = 0;  // objects being parsed inside one another
  Object trailer_;
  std::unordered_set<std::size_t> decoded_;
  // Decoded object streams: data and the (number, offset) table of their header.
  struct ObjectStreamData {
    std::string data;
    std::size_t first = 0;
    std::vector<std::pair<std::uint32_t, std::size_t>> entries;
  };
  std::unordered_map<std::uint32_t, std::unique_ptr<ObjectStreamData>> object_streams_;
  ObjectStreamData* object_stream(std::uint32_t num);
};

// The filter chain named by the dictionary of `holder` (a stream or a dictionary).
std::vector<PdfFilterStep> filter_chain(Document& doc, const Object& holder);

}  // namespace tarvexo::dlp::pdf
