#include "dlp/dlp_pdf_parser.hpp"

#include <algorithm>
#include <tuple>

#include "foundation/encoding.hpp"

namespace tarvexo::dlp::pdf {
// File-local helpers in a named namespace: the area is compiled in unity batches.
namespace parser_detail {
namespace {

const Object kNull{};

bool is_regular(char c) { return !is_pdf_whitespace(c) && !is_pdf_delimiter(c); }

// A number token: optional sign, digits with at most one point, at least one digit.
std::optional<double> parse_number(std::string_view text, bool& integer) {
  std::size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  double value = 0;
  double scale = 0;
  bool digits = false;
  integer = true;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c >= '0' && c <= '9') {
      digits = true;
      if (scale == 0) {
        value = value * 10 + (c - '0');
      } else {
        value += (c - '0') * scale;
        scale /= 10;
      }
    } else if (c == '.' && integer) {
      integer = false;
      scale = 0.1;
    } else {
      return std::nullopt;
    }
  }
  if (!digits) return std::nullopt;
  return negative ? -value : value;
}

bool keyword_at(std::string_view bytes, std::size_t pos, std::string_view word) {
  if (bytes.substr(pos, word.size()) != word) return false;
  const std::size_t after = pos + word.size();
  return after >= bytes.size() || !is_regular(bytes[after]);
}

std::optional<std::uint64_t> read_digits_backwards(std::string_view bytes, std::size_t& end) {
  std::size_t start = end;
  while (start > 0 && end - start < 10 && bytes[start - 1] >= '0' && bytes[start - 1] <= '9') --start;
  if (start == end) return std::nullopt;
  std::uint64_t value = 0;
  for (std::size_t i = start; i < end; ++i) value = value * 10 + static_cast<std::uint64_t>(bytes[i] - '0');
  end = start;
  return value;
}

void skip_container(Lexer& lexer) {
  std::size_t depth = 1;
  while (depth > 0) {
    const Token t = lexer.next();
    if (t.kind == Token::Kind::end) return;
    if (t.kind == Token::Kind::array_open || t.kind == Token::Kind::dict_open) ++depth;
    if (t.kind == Token::Kind::array_close || t.kind == Token::Kind::dict_close) --depth;
  }
}

int int_param(Document& doc, const Object& params, std::string_view key, int fallback) {
  const double* n = doc.lookup(params, key).number();
  if (n == nullptr || *n < -1e6 || *n > 1e7) return fallback;
  return static_cast<int>(*n);
}

}  // namespace
}  // namespace parser_detail

bool is_pdf_whitespace(char c) {
  return c == ' ' || c == '\n' || c == '\r' || c == '\t' || c == '\f' || c == '\0';
}

bool is_pdf_delimiter(char c) {
  return c == '(' || c == ')' || c == '<' || c == '>' || c == '[' || c == ']' || c == '{' || c == '}' ||
         c == '/' || c == '%';
}

void Lexer::skip_white() {
  while (pos_ < data_.size()) {
    const char c = data_[pos_];
    if (is_pdf_whitespace(c)) {
      ++pos_;
    } else if (c == '%') {
      while (pos_ < data_.size() && data_[pos_] != '\n' && data_[pos_] != '\r') ++pos_;
    } else {
      break;
    }
  }
}

std::string Lexer::read_literal() {
  std::string out;
  ++pos_;  // "("
  int depth = 1;
  while (pos_ < data_.size()) {
    const char c = data_[pos_++];
    if (c == '\\') {
      if (pos_ >= data_.size()) break;
      const char e = data_[pos_++];
      switch (e) {
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case '\r':
          if (pos_ < data_.size() && data_[pos_] == '\n') ++pos_;
          break;
        case '\n': break;
        default:
          if (e >= '0' && e <= '7') {
            int value = e - '0';
            for (int i = 0; i < 2 && pos_ < data_.size() && data_[pos_] >= '0' && data_[pos_] <= '7'; ++i) {
              value = value * 8 + (data_[pos_++] - '0');
            }
            out.push_back(static_cast<char>(value & 0xFF));
          } else {
            out.push_back(e);
          }
      }
    } else if (c == '(') {
      ++depth;
      out.push_back(c);
    } else if (c == ')') {
      if (--depth == 0) break;
      out.push_back(c);
    } else if (c == '\r') {
      // An end of line inside a string reads as one line feed.
      if (pos_ < data_.size() && data_[pos_] == '\n') ++pos_;
      out.push_back('\n');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string Lexer::read_hex() {
  std::string out;
  ++pos_;  // "<"
  HexPairWriter bytes(out);
  while (pos_ < data_.size()) {
    const char c = data_[pos_++];
    if (c == '>') break;
    const int v = hex_digit_value(c);
    if (v >= 0) bytes.digit(v);
  }
  bytes.finish();
  return out;
}

Token Lexer::next() {
  skip_white();
  Token token;
  if (pos_ >= data_.size()) return token;
  const char c = data_[pos_];
  switch (c) {
    case '(':
      token.kind = Token::Kind::string;
      token.text = read_literal();
      return token;
    case '<':
      if (pos_ + 1 < data_.size() && data_[pos_ + 1] == '<') {
        pos_ += 2;
        token.kind = Token::Kind::dict_open;
      } else {
        token.kind = Token::Kind::string;
        token.text = read_hex();
      }
      return token;
    case '>':
      if (pos_ + 1 < data_.size() && data_[pos_ + 1] == '>') {
        pos_ += 2;
        token.kind = Token::Kind::dict_close;
        return token;
      }
      break;
    case '[':
      ++pos_;
      token.kind = Token::Kind::array_open;
      return token;
    case ']':
      ++pos_;
      token.kind = Token::Kind::array_close;
      return token;
    case '/': {
      ++pos_;
      token.kind = Token::Kind::name;
      while (pos_ < data_.size() && parser_detail::is_regular(data_[pos_])) {
        const char n = data_[pos_++];
        if (n == '#' && pos_ + 1 < data_.size() && hex_digit_value(data_[pos_]) >= 0 &&
            hex_digit_value(data_[pos_ + 1]) >= 0) {
          token.text.push_back(static_cast<char>(hex_digit_value(data_[pos_]) * 16 +
                                                 hex_digit_value(data_[pos_ + 1])));
          pos_ += 2;
        } else {
          token.text.push_back(n);
        }
      }
      return token;
    }
    default: break;
  }
  if (!parser_detail::is_regular(c)) {
    // A stray ")", ">", "{" or "}" is one keyword character.
    ++pos_;
    token.kind = Token::Kind::keyword;
    token.text.assign(1, c);
    return token;
  }
  const std::size_t start = pos_;
  while (pos_ < data_.size() && parser_detail::is_regular(data_[pos_])) ++pos_;
  const std::string_view word = data_.substr(start, pos_ - start);
  bool integer = false;
  if (const auto number = parser_detail::parse_number(word, integer)) {
    token.kind = Token::Kind::number;
    token.number = *number;
    token.integer = integer;
  } else {
    token.kind = Token::Kind::keyword;
    token.text = std::string(word);
  }
  return token;
}

const Dict* Object::dict() const {
  if (const auto* d = std::get_if<std::shared_ptr<const Dict>>(&value)) return d->get();
  if (const Stream* s = stream()) return s->dict.get();
  return nullptr;
}

const Object* Object::get(std::string_view key) const {
  const Dict* d = dict();
  if (d == nullptr) return nullptr;
  for (const auto& [k, v] : *d) {
    if (k == key) return &v;
  }
  return nullptr;
}

Object parse_value(Lexer& lexer, ParseBudget& budget, std::size_t depth) {
  Object result;
  if (budget.values == 0) return result;
  --budget.values;
  Token token = lexer.next();
  switch (token.kind) {
    case Token::Kind::number:
      result.value = token.number;
      if (token.integer && token.number >= 0 && token.number <= 4294967295.0) {
        const std::size_t back = lexer.pos();
        const Token gen = lexer.next();
        if (gen.kind == Token::Kind::number && gen.integer && gen.number >= 0 && gen.number <= 65535) {
          const Token r = lexer.next();
          if (r.kind == Token::Kind::keyword && r.text == "R") {
            result.value = Ref{static_cast<std::uint32_t>(token.number), static_cast<std::uint32_t>(gen.number)};
            return result;
          }
        }
        lexer.seek(back);
      }
      return result;
    case Token::Kind::string: result.value = std::move(token.text); return result;
    case Token::Kind::name: result.value = Name{std::move(token.text)}; return result;
    case Token::Kind::keyword:
      if (token.text == "true") result.value = true;
      if (token.text == "false") result.value = false;
      return result;
    case Token::Kind::array_open: {
      if (depth >= kMaxPdfNestingDepth) {
        parser_detail::skip_container(lexer);
        return result;
      }
      auto array = std::make_shared<Array>();
      while (budget.values > 0) {
        const std::size_t back = lexer.pos();
        const Token peek = lexer.next();
        if (peek.kind == Token::Kind::array_close || peek.kind == Token::Kind::end) break;
        lexer.seek(back);
        Object item = parse_value(lexer, budget, depth + 1);
        if (array->size() < kMaxPdfContainerItems) array->push_back(std::move(item));
      }
      result.value = std::shared_ptr<const Array>(std::move(array));
      return result;
    }
    case Token::Kind::dict_open: {
      if (depth >= kMaxPdfNestingDepth) {
        parser_detail::skip_container(lexer);
        return result;
      }
      auto dict = std::make_shared<Dict>();
      while (budget.values > 0) {
        Token key = lexer.next();
        if (key.kind == Token::Kind::dict_close || key.kind == Token::Kind::end) break;
        if (key.kind != Token::Kind::name) continue;
        Object item = parse_value(lexer, budget, depth + 1);
        if (dict->size() < kMaxPdfContainerItems) dict->emplace_back(std::move(key.text), std::move(item));
      }
      result.value = std::shared_ptr<const Dict>(std::move(dict));
      return result;
    }
    default: return result;
  }
}

Document::Document(std::string_view bytes, InflateBudget& budget) : bytes_(bytes), budget_(budget) {
  index_headers();
  index_object_streams();
}

void Document::index_headers() {
  std::size_t from = 0;
  while (located_.size() < kMaxPdfObjects) {
    const std::size_t at = bytes_.find("obj", from);
    if (at == std::string_view::npos) break;
    from = at + 3;
    if (at == 0 || !is_pdf_whitespace(bytes_[at - 1])) continue;
    if (at + 3 < bytes_.size() && parser_detail::is_regular(bytes_[at + 3])) continue;
    std::size_t end = at;
    while (end > 0 && is_pdf_whitespace(bytes_[end - 1])) --end;
    const auto gen = parser_detail::read_digits_backwards(bytes_, end);
    if (!gen || end == 0 || !is_pdf_whitespace(bytes_[end - 1])) continue;
    while (end > 0 && is_pdf_whitespace(bytes_[end - 1])) --end;
    const auto num = parser_detail::read_digits_backwards(bytes_, end);
    if (!num || *num > 0x7FFFFFFF || *gen > 65535) continue;
    if (end > 0 && parser_detail::is_regular(bytes_[end - 1])) continue;
    const auto number = static_cast<std::uint32_t>(*num);
    located_[number] = Located{at + 3, 0, 0};
    headers_.emplace_back(end, number);
  }
}

void Document::index_object_streams() {
  std::size_t from = 0;
  while (true) {
    const std::size_t at = bytes_.find("/ObjStm", from);
    if (at == std::string_view::npos) break;
    from = at + 7;
    const auto owner = object_before(at);
    if (!owner) continue;
    ObjectStreamData* data = object_stream(*owner);
    if (data == nullptr) continue;
    const std::size_t stream_header = located_[*owner].offset;
    for (std::size_t i = 0; i < data->entries.size() && located_.size() < kMaxPdfObjects; ++i) {
      const std::uint32_t num = data->entries[i].first;
      const auto found = located_.find(num);
      // A later definition replaces an earlier one, as in an incremental update.
      if (found != located_.end() && found->second.offset > stream_header) continue;
      located_[num] = Located{stream_header, *owner, static_cast<std::uint32_t>(i)};
    }
  }
}

Document::ObjectStreamData* Document::object_stream(std::uint32_t num) {
  if (const auto found = object_streams_.find(num); found != object_streams_.end()) return found->second.get();
  object_streams_[num] = nullptr;  // also stops an object stream that names itself
  const Object* value = object(num);
  if (value == nullptr) return nullptr;
  const Stream* stream = value->stream();
  if (stream == nullptr || !lookup(*value, "Type").is_name("ObjStm")) return nullptr;
  const double* count = lookup(*value, "N").number();
  const double* first = lookup(*value, "First").number();
  if (count == nullptr || first == nullptr || *count < 0 || *first < 0) return nullptr;
  auto decoded = decode(*stream, kMaxPdfDecodedStreamBytes);
  if (!decoded) return nullptr;
  auto data = std::make_unique<ObjectStreamData>();
  data->data = std::move(*decoded);
  data->first = static_cast<std::size_t>(std::min<double>(*first, static_cast<double>(data->data.size())));
  Lexer lexer(std::string_view(data->data).substr(0, data->first));
  const auto n = static_cast<std::size_t>(std::min<double>(*count, static_cast<double>(kMaxPdfObjects)));
  for (std::size_t i = 0; i < n; ++i) {
    const Token obj = lexer.next();
    const Token offset = lexer.next();
    if (obj.kind != Token::Kind::number || offset.kind != Token::Kind::number || obj.number < 0 ||
        obj.number > 0x7FFFFFFF || offset.number < 0 || offset.number > static_cast<double>(data->data.size())) {
      break;
    }
    data->entries.emplace_back(static_cast<std::uint32_t>(obj.number), static_cast<std::size_t>(offset.number));
  }
  ObjectStreamData* kept = data.get();
  object_streams_[num] = std::move(data);
  return kept;
}

std::optional<std::uint32_t> Document::object_before(std::size_t offset) const {
  auto it = std::upper_bound(headers_.begin(), headers_.end(), std::make_pair(offset, UINT32_MAX));
  if (it == headers_.begin()) return std::nullopt;
  return std::prev(it)->second;
}

std::vector<std::uint32_t> Document::object_numbers() const {
  std::vector<std::tuple<std::size_t, std::uint32_t, std::uint32_t>> order;
  order.reserve(located_.size());
  for (const auto& [num, where] : located_) order.emplace_back(where.offset, where.index, num);
  std::sort(order.begin(), order.end());
  std::vector<std::uint32_t> numbers;
  numbers.reserve(order.size());
  for (const auto& entry : order) numbers.push_back(std::get<2>(entry));
  return numbers;
}

std::optional<std::size_t> Document::stream_length(const Object& dict_value) {
  const double* length = lookup(dict_value, "Length").number();
  if (length == nullptr || *length < 0 || *length > static_cast<double>(bytes_.size())) return std::nullopt;
  return static_cast<std::size_t>(*length);
}

Object Document::parse_direct(std::size_t offset) {
  Lexer lexer(bytes_, offset);
  Object value = parse_value(lexer, parse_budget_);
  const auto* dict = std::get_if<std::shared_ptr<const Dict>>(&value.value);
  if (dict == nullptr) return value;
  lexer.skip_white();
  std::size_t p = lexer.pos();
  if (!parser_detail::keyword_at(bytes_, p, "stream")) return value;
  p += 6;
  if (bytes_.substr(p, 2) == "\r\n") {
    p += 2;
  } else if (p < bytes_.size() && (bytes_[p] == '\n' || bytes_[p] == '\r')) {
    ++p;
  }
  Stream stream{*dict, {}, p};
  std::size_t end = std::string_view::npos;
  if (const auto length = stream_length(value); length && *length <= bytes_.size() - p) {
    Lexer after(bytes_, p + *length);
    after.skip_white();
    if (parser_detail::keyword_at(bytes_, after.pos(), "endstream")) end = p + *length;
  }
  if (end == std::string_view::npos) {
    end = bytes_.find("endstream", p);
    if (end == std::string_view::npos) end = bytes_.size();
    if (end > p && bytes_[end - 1] == '\n') --end;
    if (end > p && bytes_[end - 1] == '\r') --end;
  }
  stream.body = bytes_.substr(p, end - p);
  value.value = std::move(stream);
  return value;
}

Object Document::parse_compressed(const Located& where) {
  ObjectStreamData* data = object_stream(where.container);
  if (data == nullptr || where.index >= data->entries.size()) return {};
  const std::size_t at = data->first + data->entries[where.index].second;
  if (at >= data->data.size()) return {};
  Lexer lexer(data->data, at);
  return parse_value(lexer, parse_budget_);
}

const Object* Document::object(std::uint32_t num) {
  if (const auto found = cache_.find(num); found != cache_.end()) return found->second.get();
  const auto where = located_.find(num);
  if (where == located_.end()) return nullptr;
  bool& busy = parsing_[num];
  // A /Length or object stream that leads back here, or a chain of them too long.
  if (busy || nested_parses_ >= kMaxPdfReferenceChain) return nullptr;
  busy = true;
  ++nested_parses_;
  const Located located = where->second;
  auto value = std::make_unique<Object>(located.container == 0 ? parse_direct(located.offset)
                                                               : parse_compressed(located));
  --nested_parses_;
  parsing_[num] = false;
  const Object* kept = value.get();
  cache_[num] = std::move(value);
  return kept;
}

const Object& Document::resolve(const Object& value) {
  const Object* current = &value;
  for (std::size_t i = 0; i < kMaxPdfReferenceChain; ++i) {
    const Ref* ref = current->ref();
    if (ref == nullptr) return *current;
    current = object(ref->num);
    if (current == nullptr) return parser_detail::kNull;
  }
  return parser_detail::kNull;
}

const Object& Document::lookup(const Object& value, std::string_view key) {
  const Object* entry = resolve(value).get(key);
  return entry == nullptr ? parser_detail::kNull : resolve(*entry);
}

std::optional<std::string> Document::decode(const Stream& stream, std::size_t max_out) {
  decoded_.insert(stream.offset);
  if (stream.body.size() > kMaxPdfStreamBytes || stream.dict == nullptr) return std::nullopt;
  Object holder;
  holder.value = stream.dict;
  const std::vector<PdfFilterStep> chain = filter_chain(*this, holder);
  return decode_pdf_filters(stream.body, chain, max_out, budget_);
}

std::vector<PdfFilterStep> filter_chain(Document& doc, const Object& holder) {
  const Object& filter = doc.lookup(holder, "Filter");
  const Object& params = doc.lookup(holder, "DecodeParms");
  std::vector<PdfFilterStep> chain;
  auto add = [&](const Object& name, const Object& step_params) {
    PdfFilterStep step;
    if (const std::string* n = name.name()) step.name = *n;
    if (step_params.dict() != nullptr) {
      step.predictor = parser_detail::int_param(doc, step_params, "Predictor", 1);
      step.colors = parser_detail::int_param(doc, step_params, "Colors", 1);
      step.bits_per_component = parser_detail::int_param(doc, step_params, "BitsPerComponent", 8);
      step.columns = parser_detail::int_param(doc, step_params, "Columns", 1);
      step.early_change = parser_detail::int_param(doc, step_params, "EarlyChange", 1);
    }
    chain.push_back(std::move(step));
  };
  if (filter.name() != nullptr) {
    const Array* list = params.array();
    add(filter, list != nullptr && !list->empty() ? doc.resolve(list->front()) : params);
  } else if (const Array* names = filter.array()) {
    const Array* list = params.array();
    for (std::size_t i = 0; i < names->size() && chain.size() <= kMaxPdfFilters; ++i) {
      const Object& step_params = list != nullptr && i < list->size() ? doc.resolve((*list)[i]) : parser_detail::kNull;
      add(doc.resolve((*names)[i]), step_params);
    }
  }
  return chain;
}

const Object* Document::catalog() {
  // The last trailer dictionary and the last cross-reference stream; the later of
  // the two is the newest revision.
  const Object* best = nullptr;
  std::size_t best_offset = 0;
  auto consider = [&](const Object& holder, std::size_t offset) {
    const Object& root = lookup(holder, "Root");
    if (root.dict() != nullptr && (best == nullptr || offset >= best_offset)) {
      best = &root;
      best_offset = offset;
    }
  };
  const std::size_t trailer_at = bytes_.rfind("trailer");
  if (trailer_at != std::string_view::npos) {
    Lexer lexer(bytes_, trailer_at + 7);
    trailer_ = parse_value(lexer, parse_budget_);
    consider(trailer_, trailer_at);
  }
  std::size_t search = bytes_.size();
  for (int tries = 0; tries < 64 && search > 0; ++tries) {
    const std::size_t at = bytes_.rfind("/XRef", search - 1);
    if (at == std::string_view::npos) break;
    search = at;
    if (at + 5 < bytes_.size() && parser_detail::is_regular(bytes_[at + 5])) continue;  // /XRefStm
    const auto owner = object_before(at);
    if (!owner) continue;
    const Object* stream = object(*owner);
    if (stream != nullptr && stream->stream() != nullptr && lookup(*stream, "Type").is_name("XRef")) {
      consider(*stream, at);
      break;
    }
  }
  return best;
}

}  // namespace tarvexo::dlp::pdf
