#include "foundation/json_records.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace tarvexo::json {
namespace {

// Builds a Value from nlohmann's SAX events, refusing a key given twice in one
// object and nesting deeper than kMaxDepth.
class StrictBuilder {
 public:
  using number_integer_t = Value::number_integer_t;
  using number_unsigned_t = Value::number_unsigned_t;
  using number_float_t = Value::number_float_t;
  using string_t = Value::string_t;
  using binary_t = Value::binary_t;

  explicit StrictBuilder(Value& root) : root_(root) {}

  bool null() { return put(Value(nullptr)); }
  bool boolean(bool b) { return put(Value(b)); }
  bool number_integer(number_integer_t n) { return put(Value(n)); }
  bool number_unsigned(number_unsigned_t n) { return put(Value(n)); }
  bool number_float(number_float_t n, const string_t&) { return put(Value(n)); }
  bool string(string_t& s) { return put(Value(std::move(s))); }
  bool binary(binary_t&) { return refuse("binary values are not JSON"); }

  bool start_object(std::size_t) { return open(Value::object()); }
  bool key(string_t& key) {
    Value& object = *stack_.back();
    if (object.contains(key)) return refuse("duplicate field `" + key + "`");
    pending_key_ = std::move(key);
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(Value::array()); }
  bool end_array() { return close(); }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    return refuse(e.what());
  }

  const std::string& error() const { return error_; }

 private:
  bool refuse(std::string message) {
    if (error_.empty()) error_ = std::move(message);
    return false;
  }

  Value* place(Value value) {
    if (stack_.empty()) {
      root_ = std::move(value);
      return &root_;
    }
    Value& parent = *stack_.back();
    if (parent.is_array()) {
      parent.push_back(std::move(value));
      return &parent.back();
    }
    Value& slot = parent[pending_key_];
    slot = std::move(value);
    return &slot;
  }

  bool put(Value value) {
    place(std::move(value));
    return true;
  }

  bool open(Value container) {
    if (stack_.size() >= kMaxDepth) return refuse("recursion limit exceeded");
    stack_.push_back(place(std::move(container)));
    return true;
  }

  bool close() {
    stack_.pop_back();
    return true;
  }

  Value& root_;
  std::vector<Value*> stack_;
  std::string pending_key_;
  std::string error_;
};

constexpr int kPrettyIndent = 2;

template <class J>
std::string dump(const J& value, int indent) {
  return value.dump(indent, ' ', false, nlohmann::detail::error_handler_t::replace);
}

}  // namespace

Result<Value> parse(std::string_view text) {
  // nlohmann would skip a leading byte-order mark; a JSON text has none.
  constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
  if (text.starts_with(kByteOrderMark)) {
    return fail("invalid JSON: a byte-order mark is not allowed before the document");
  }
  Value root;
  StrictBuilder builder(root);
  bool ok = false;
  try {
    ok = Value::sax_parse(text.begin(), text.end(), &builder, nlohmann::detail::input_format_t::json,
                          /*strict=*/true);
  } catch (const std::exception& e) {
    return fail(std::string("invalid JSON: ") + e.what());
  }
  if (!ok) {
    return fail("invalid JSON: " + (builder.error().empty() ? "parse error" : builder.error()));
  }
  return root;
}

const Value* find_member(const Value& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto found = object.find(key);
  return found == object.end() ? nullptr : &*found;
}

std::string_view string_member(const Value& object, std::string_view key) {
  const Value* member = find_member(object, key);
  if (member == nullptr || !member->is_string()) return {};
  return member->get_ref<const std::string&>();
}

std::string dump_compact(const Value& value) { return dump(value, -1); }
std::string dump_compact(const Ordered& value) { return dump(value, -1); }
std::string dump_pretty(const Value& value) { return dump(value, kPrettyIndent); }
std::string dump_pretty(const Ordered& value) { return dump(value, kPrettyIndent); }

namespace {

template <class To, class From>
To convert(const From& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::object: {
      To out = To::object();
      for (auto it = value.begin(); it != value.end(); ++it) out[it.key()] = convert<To>(it.value());
      return out;
    }
    case nlohmann::json::value_t::array: {
      To out = To::array();
      for (const auto& item : value) out.push_back(convert<To>(item));
      return out;
    }
    case nlohmann::json::value_t::string:
      return To(value.template get_ref<const std::string&>());
    case nlohmann::json::value_t::boolean:
      return To(value.template get<bool>());
    case nlohmann::json::value_t::number_integer:
      return To(value.template get<std::int64_t>());
    case nlohmann::json::value_t::number_unsigned:
      return To(value.template get<std::uint64_t>());
    case nlohmann::json::value_t::number_float:
      return To(value.template get<double>());
    default:
      return To(nullptr);
  }
}

}  // namespace

Ordered to_ordered(const Value& value) { return convert<Ordered>(value); }

std::string_view type_name(const Value& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::null: return "null";
    case nlohmann::json::value_t::boolean: return "boolean";
    case nlohmann::json::value_t::string: return "string";
    case nlohmann::json::value_t::number_integer: return "integer";
    case nlohmann::json::value_t::number_unsigned: return "unsigned integer";
    case nlohmann::json::value_t::number_float: return "floating point";
    case nlohmann::json::value_t::object: return "map";
    case nlohmann::json::value_t::array: return "sequence";
    default: return "value";
  }
}

Error type_error(const Value& value, std::string_view expected) {
  return Error{"invalid type: " + std::string(type_name(value)) + ", expected " +
               std::string(expected)};
}

}  // namespace tarvexo::json
