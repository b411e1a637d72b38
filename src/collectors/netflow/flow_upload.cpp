#include "collectors/netflow/flow_upload.hpp"

#include <array>
#include <charconv>
#include <concepts>
#include <cstring>
#include <limits>
#include <type_traits>
#include <utility>

#include "host/url.hpp"

namespace tarvexo::collectors::netflow {
namespace {

// ---------------------------------------------------------------------------
// The body of a post, written from a prepared form of its flows. Between the values
// of a flow stand constant pieces, made from the record's declaration when the code
// is compiled: `{"bytes":`, `,"dst_ip":"`, `","dst_port":`, ..., `}`. Writing a flow
// copies each piece (its length known beforehand, so a few moves) and writes the
// value after it: a number's digits in place, an address's text from the table of
// byte texts. No value of a flow needs an escape, so the room of a whole body is
// known before it is written and made once.

constexpr auto kFlowFields = FlowRecord::json_fields();
constexpr std::size_t kFlowFieldCount = std::tuple_size_v<decltype(kFlowFields)>;

template <class F>
struct FieldValue;
template <class R, class M>
struct FieldValue<json::Field<R, M>> {
  using type = M;
};
template <std::size_t I>
using FlowValue = typename FieldValue<std::remove_cv_t<std::tuple_element_t<I, decltype(kFlowFields)>>>::type;

template <std::size_t I>
constexpr bool kTextValue = std::same_as<FlowValue<I>, FlowAddress>;
template <std::size_t I>
constexpr bool kNumberValue = std::unsigned_integral<FlowValue<I>> && !std::same_as<FlowValue<I>, bool>;

// Every value is an address or an unsigned number, and every name is written as it
// stands: the pieces below are all a flow's text besides its values.
static_assert([]<std::size_t... I>(std::index_sequence<I...>) {
  return ((kTextValue<I> || kNumberValue<I>) && ...);
}(std::make_index_sequence<kFlowFieldCount>{}));

constexpr bool is_plain_name(std::string_view name) {
  for (char c : name) {
    if (c < 0x20 || c > 0x7e || c == '"' || c == '\\') return false;
  }
  return true;
}

struct Piece {
  std::array<char, 24> text{};
  std::size_t size = 0;
  constexpr void add(std::string_view more) {
    for (char c : more) text[size++] = c;
  }
  // `before`, the key `"name":`, then `after`. A name is written as it stands, so
  // one that would need an escape does not compile.
  constexpr void add_key(std::string_view before, std::string_view name, std::string_view after) {
    if (!is_plain_name(name)) throw "a field name that needs an escape";
    add(before);
    add("\"");
    add(name);
    add("\":");
    add(after);
  }
  constexpr std::string_view view() const { return {text.data(), size}; }
};

// Piece I stands before value I (closing the text before it, if any); the last one
// ends the flow.
constexpr std::array<Piece, kFlowFieldCount + 1> kFlowPieces = [] {
  constexpr std::array<bool, kFlowFieldCount> text = []<std::size_t... I>(std::index_sequence<I...>) {
    return std::array<bool, kFlowFieldCount>{kTextValue<I>...};
  }(std::make_index_sequence<kFlowFieldCount>{});
  std::array<Piece, kFlowFieldCount + 1> pieces{};
  std::size_t i = 0;
  std::apply(
      [&](const auto&... field) {
        auto one = [&](std::string_view name) {
          pieces[i].add_key(i == 0 ? "{" : text[i - 1] ? "\"," : ",", name, text[i] ? "\"" : "");
          ++i;
        };
        (one(field.name), ...);
      },
      kFlowFields);
  pieces[kFlowFieldCount].add(text[kFlowFieldCount - 1] ? "\"}" : "}");
  return pieces;
}();

template <class M>
constexpr std::size_t max_value_chars() {
  if constexpr (std::same_as<M, FlowAddress>) {
    return kMaxAddressTextChars;
  } else {
    return static_cast<std::size_t>(std::numeric_limits<M>::digits10) + 1;
  }
}

// The most a flow takes, and the room writing one needs (an address's text may touch
// a byte past its end, which what follows writes over).
constexpr std::size_t kMaxFlowChars = [] {
  std::size_t chars = 0;
  for (const Piece& piece : kFlowPieces) chars += piece.size;
  return chars + []<std::size_t... I>(std::index_sequence<I...>) {
    return (max_value_chars<FlowValue<I>>() + ...);
  }(std::make_index_sequence<kFlowFieldCount>{});
}();
constexpr std::size_t kFlowWriteSlack = kAddressTextRoom - kMaxAddressTextChars;

template <std::size_t I>
char* put_piece(char* at) {
  constexpr Piece piece = kFlowPieces[I];
  std::memcpy(at, piece.text.data(), piece.size);
  return at + piece.size;
}

template <class M>
char* put_value(char* at, const M& value) {
  if constexpr (std::same_as<M, FlowAddress>) {
    return value.write_text(at);
  } else {
    return std::to_chars(at, at + max_value_chars<M>(), value).ptr;
  }
}

char* write_flow(char* at, const FlowRecord& flow) {
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    ((at = put_piece<I>(at), at = put_value(at, flow.*(std::get<I>(kFlowFields).member))), ...);
  }(std::make_index_sequence<kFlowFieldCount>{});
  return put_piece<kFlowFieldCount>(at);
}

// The batch's own keys, from its declaration: `{"exporter_ip":` and `,"flows":[`.
constexpr auto kBatchFields = FlowBatch::json_fields();
static_assert(std::tuple_size_v<decltype(kBatchFields)> == 2);
static_assert(std::same_as<decltype(FlowBatch::exporter_ip), std::string>);
static_assert(std::same_as<decltype(FlowBatch::flows), std::vector<FlowRecord>>);
constexpr Piece key_piece(std::string_view before, std::string_view name, std::string_view after) {
  Piece piece;
  piece.add_key(before, name, after);
  return piece;
}
constexpr Piece kBodyStart = key_piece("{", std::get<0>(kBatchFields).name, "");
constexpr Piece kFlowsStart = key_piece(",", std::get<1>(kBatchFields).name, "[");

}  // namespace

Result<SharedHttpClient> make_ingest_client() {
  HttpClientConfig config;
  config.timeout = kIngestRequestTimeout;
  config.plain_http = PlainHttp::loopback_only;
  return make_http_client(std::move(config));
}

std::string ingest_display_form(std::string_view url) {
  // A path, query or fragment may carry a token; user information a password.
  const auto parts = read_url(url, kAnySchemeUrl);
  if (!parts) return {};
  std::string shown = parts->scheme + "://" + parts->host;
  if (parts->port_written) shown += ":" + std::to_string(*parts->port);
  return shown;
}

void append_flow_batch_body(std::string& out, std::string_view exporter, std::span<const FlowRecord> flows) {
  out.append(kBodyStart.view());
  json::append_json_string(out, exporter);
  out.append(kFlowsStart.view());
  const std::size_t start = out.size();
  const std::size_t room = flows.size() * (kMaxFlowChars + 1) + kFlowWriteSlack + 2;
  out.resize_and_overwrite(start + room, [&](char* text, std::size_t) {
    char* at = text + start;
    for (std::size_t i = 0; i < flows.size(); ++i) {
      if (i > 0) *at++ = ',';
      at = write_flow(at, flows[i]);
    }
    *at++ = ']';
    *at++ = '}';
    return static_cast<std::size_t>(at - text);
  });
}

std::optional<std::string> flow_post_failure(const Result<HttpResponse>& response) {
  if (!response) return response.error().message;
  // The ingest refused the batch; it is still not sent again.
  if (!is_success_status(response->status)) return "HTTP " + std::to_string(response->status);
  return std::nullopt;
}

void post_flow_batch(HttpPostLoop& loop, const std::string& url, std::string body, FlowPostDone done) {
  HttpRequest request;
  request.method = "POST";
  request.url = url;
  request.headers = {{"Content-Type", "application/json"}};
  request.body = std::move(body);
  request.discard_body = true;
  loop.start(std::move(request), [done = std::move(done)](Result<HttpResponse> response) mutable {
    done(flow_post_failure(response));
  });
}

}  // namespace tarvexo::collectors::netflow
