#include "detection/yara/hex_string.hpp"

#include <string>

#include "foundation/encoding.hpp"
#include "foundation/text.hpp"

namespace tarvexo::detection::yara {
namespace {

bool is_hex_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

std::uint16_t jump_bound_or(std::string_view text, std::uint16_t fallback) {
  auto value = parse_unsigned_decimal<std::uint64_t>(trim(text));
  if (!value) return fallback;
  return static_cast<std::uint16_t>(std::min<std::uint64_t>(*value, kMaxHexJump));
}

HexToken read_jump(std::string_view inside) {
  HexToken jump;
  jump.kind = HexTokenKind::jump;
  if (auto hyphen = inside.find('-'); hyphen != std::string_view::npos) {
    jump.min = jump_bound_or(inside.substr(0, hyphen), 0);
    std::uint16_t high = jump_bound_or(inside.substr(hyphen + 1), jump.min);
    jump.max = high < jump.min ? jump.min : high;
  } else {
    jump.min = jump.max = jump_bound_or(inside, kDefaultHexJump);
  }
  return jump;
}

// Reads tokens from `pos` until the end of the text, or, inside a group, until a
// closing parenthesis or bar (left unread).
class HexReader {
 public:
  explicit HexReader(std::string_view text) : text_(text) {}

  std::optional<std::vector<HexToken>> read_sequence(bool in_group, std::size_t depth) {
    std::vector<HexToken> tokens;
    while (true) {
      while (pos_ < text_.size() && is_hex_space(text_[pos_])) ++pos_;
      if (pos_ == text_.size()) {
        if (in_group) return std::nullopt;
        return tokens;
      }
      char c = text_[pos_];
      if (c == ')' || c == '|') {
        if (!in_group) return std::nullopt;
        return tokens;
      }
      std::optional<HexToken> token = c == '(' ? read_group(depth)
                                      : c == '[' ? read_bracketed_jump()
                                                 : read_byte();
      if (!token) return std::nullopt;
      tokens.push_back(std::move(*token));
    }
  }

  std::size_t position() const { return pos_; }

 private:
  std::optional<HexToken> read_group(std::size_t depth) {
    if (depth >= kMaxHexGroupDepth) return std::nullopt;
    HexToken group;
    group.kind = HexTokenKind::alternatives;
    ++pos_;
    while (true) {
      auto alternative = read_sequence(true, depth + 1);
      if (!alternative || alternative->empty() || pos_ == text_.size()) return std::nullopt;
      group.alternatives.push_back(std::move(*alternative));
      char stop = text_[pos_++];
      if (stop == ')') return group;
      if (stop != '|') return std::nullopt;
    }
  }

  std::optional<HexToken> read_bracketed_jump() {
    auto close = text_.find(']', pos_ + 1);
    if (close == std::string_view::npos) return std::nullopt;
    HexToken jump = read_jump(text_.substr(pos_ + 1, close - pos_ - 1));
    pos_ = close + 1;
    return jump;
  }

  std::optional<HexToken> read_byte() {
    HexToken token;
    token.mask = 0;
    if (text_[pos_] == '~') {
      token.kind = HexTokenKind::not_byte;
      ++pos_;
    }
    if (text_.size() - pos_ < 2) return std::nullopt;
    for (int shift : {4, 0}) {
      char c = text_[pos_++];
      if (c == '?') continue;
      const int nibble = hex_digit_value(c);
      if (nibble < 0) return std::nullopt;
      token.value = static_cast<std::uint8_t>(token.value | (nibble << shift));
      token.mask = static_cast<std::uint8_t>(token.mask | (0x0F << shift));
    }
    return token;
  }

  std::string_view text_;
  std::size_t pos_ = 0;
};

bool byte_fits(const HexToken& token, std::uint8_t b) {
  bool equal = (b & token.mask) == token.value;
  return token.kind == HexTokenKind::byte ? equal : !equal;
}

// One pending jump or group of the explicit backtracking stack.
struct HexFrame {
  std::span<const HexToken> tokens;  // the sequence holding the jump or group
  std::size_t index = 0;             // where the jump or group sits in it
  std::size_t position = 0;          // where it started
  std::uint32_t choice = 0;          // jump length, or alternative index
  bool matching_rest = false;        // group: the chosen alternative matched, the rest runs
};

}  // namespace

std::optional<std::vector<HexToken>> parse_hex_string(std::string_view text) {
  HexReader reader(text);
  auto tokens = reader.read_sequence(false, 0);
  if (!tokens || tokens->empty() || reader.position() != text.size()) return std::nullopt;
  return tokens;
}

// The recursive definition is: match(rest, p) costs one step, a byte passes to
// match(rest + 1, p + 1), a jump tries match(rest + 1, p + k) for k rising, a group
// matches each alternative on its own (first way only) and then the rest. The loop
// below runs exactly those calls, in that order, keeping the pending jumps and groups
// on a heap stack so that a long pattern cannot exhaust the thread's stack.
std::optional<std::size_t> match_hex_tokens(std::span<const std::uint8_t> buffer,
                                            std::size_t position,
                                            std::span<const HexToken> tokens,
                                            std::uint32_t& steps) {
  std::vector<HexFrame> stack;
  std::span<const HexToken> sequence = tokens;
  std::size_t index = 0;
  std::size_t pos = position;
  std::optional<std::size_t> result;
  bool calling = true;

  auto call = [&](std::span<const HexToken> seq, std::size_t at, std::size_t p) {
    sequence = seq;
    index = at;
    pos = p;
    calling = true;
  };

  while (true) {
    if (calling) {
      calling = false;
      if (steps >= kHexStepsPerStart) {
        result.reset();
      } else {
        ++steps;
        if (index == sequence.size()) {
          result = pos;
        } else {
          const HexToken& token = sequence[index];
          switch (token.kind) {
            case HexTokenKind::byte:
            case HexTokenKind::not_byte:
              if (pos < buffer.size() && byte_fits(token, buffer[pos])) {
                call(sequence, index + 1, pos + 1);
                continue;
              }
              result.reset();
              break;
            case HexTokenKind::jump:
              if (token.min > buffer.size() - std::min(pos, buffer.size())) {
                result.reset();
                break;
              }
              stack.push_back({sequence, index, pos, token.min, false});
              call(sequence, index + 1, pos + token.min);
              continue;
            case HexTokenKind::alternatives:
              stack.push_back({sequence, index, pos, 0, false});
              call(token.alternatives.front(), 0, pos);
              continue;
          }
        }
      }
    }
    // A call has returned `result` to the frame on top of the stack.
    if (stack.empty()) return result;
    // Once the budget is spent every further call fails, so a failure can only
    // travel all the way up.
    if (!result && steps >= kHexStepsPerStart) return std::nullopt;
    HexFrame& frame = stack.back();
    const HexToken& token = frame.tokens[frame.index];
    if (token.kind == HexTokenKind::jump) {
      if (result) {
        stack.pop_back();
        continue;
      }
      std::size_t next = frame.choice + 1u;
      if (next > token.max || next > buffer.size() - frame.position) {
        stack.pop_back();
        continue;
      }
      frame.choice = static_cast<std::uint32_t>(next);
      call(frame.tokens, frame.index + 1, frame.position + next);
      continue;
    }
    if (!frame.matching_rest && result) {
      frame.matching_rest = true;
      call(frame.tokens, frame.index + 1, *result);
      continue;
    }
    if (frame.matching_rest && result) {
      stack.pop_back();
      continue;
    }
    frame.matching_rest = false;
    if (++frame.choice >= token.alternatives.size()) {
      stack.pop_back();
      continue;
    }
    call(token.alternatives[frame.choice], 0, frame.position);
  }
}

}  // namespace tarvexo::detection::yara
