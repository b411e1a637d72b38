#include "detection/yara/literal_index.hpp"

#include <algorithm>
#include <deque>
#include <variant>

#include "foundation/text.hpp"

namespace tarvexo::detection::yara {
namespace {

// Longer leading runs add nothing to how rarely an atom occurs.
constexpr std::size_t kMaxHexAtomBytes = 16;
// Starts kept per hex atom; past this the string falls back to its own scan rather
// than hold a list the size of the buffer.
constexpr std::size_t kMaxHexAtomStarts = std::size_t{1} << 16;

std::uint8_t fold_ascii(std::uint8_t b) { return (b >= 'A' && b <= 'Z') ? static_cast<std::uint8_t>(b | 0x20) : b; }

bool is_literal_word_byte(std::uint8_t b) { return is_ascii_alnum(static_cast<char>(b)); }

// The fullword test of the text search.
bool literal_stands_alone(std::span<const std::uint8_t> buffer, std::size_t start, std::size_t end) {
  if (start > 0 && is_literal_word_byte(buffer[start - 1])) return false;
  return end >= buffer.size() || !is_literal_word_byte(buffer[end]);
}

// The trie of the patterns, then failure links folded into a complete transition
// table, breadth first.
class AutomatonBuilder {
 public:
  AutomatonBuilder() { add_state(); }

  void add(std::string_view pattern, std::uint32_t form) {
    std::int32_t state = 0;
    for (char c : pattern) {
      auto b = static_cast<std::uint8_t>(c);
      const std::size_t slot = static_cast<std::size_t>(state) * 256 + b;
      // Adding a state grows the table, so the slot is indexed again afterwards.
      if (goto_[slot] < 0) {
        const std::int32_t added = add_state();
        goto_[slot] = added;
      }
      state = goto_[slot];
    }
    outputs_[static_cast<std::size_t>(state)].push_back(form);
  }

  LiteralAutomaton finish() {
    const std::size_t states = outputs_.size();
    std::vector<std::int32_t> fail(states, 0);
    std::deque<std::int32_t> queue;
    for (std::size_t b = 0; b < 256; ++b) {
      std::int32_t& edge = goto_[b];
      if (edge < 0) {
        edge = 0;
      } else {
        fail[static_cast<std::size_t>(edge)] = 0;
        queue.push_back(edge);
      }
    }
    while (!queue.empty()) {
      const auto state = static_cast<std::size_t>(queue.front());
      queue.pop_front();
      const auto& inherited = outputs_[static_cast<std::size_t>(fail[state])];
      outputs_[state].insert(outputs_[state].end(), inherited.begin(), inherited.end());
      for (std::size_t b = 0; b < 256; ++b) {
        std::int32_t& edge = goto_[state * 256 + b];
        const std::int32_t via_fail = goto_[static_cast<std::size_t>(fail[state]) * 256 + b];
        if (edge < 0) {
          edge = via_fail;
        } else {
          fail[static_cast<std::size_t>(edge)] = via_fail;
          queue.push_back(edge);
        }
      }
    }
    return LiteralAutomaton{std::move(goto_), std::move(outputs_)};
  }

 private:
  std::int32_t add_state() {
    goto_.resize(goto_.size() + 256, -1);
    outputs_.emplace_back();
    return static_cast<std::int32_t>(outputs_.size() - 1);
  }

  std::vector<std::int32_t> goto_;
  std::vector<std::vector<std::uint32_t>> outputs_;
};

// The forms the text search takes, in its order (see collect_string_matches).
std::vector<std::string> text_forms(const TextPattern& text) {
  std::vector<std::string> forms;
  auto add_all = [&](std::vector<std::string> more) {
    for (std::string& form : more) forms.push_back(std::move(form));
  };
  if (text.base64) add_all(base64_search_forms(text.bytes));
  if (text.base64wide) add_all(base64_search_forms(widen_bytes(text.bytes)));
  if (!text.base64 && !text.base64wide) {
    if (text.ascii) forms.push_back(text.bytes);
    if (text.wide) forms.push_back(widen_bytes(text.bytes));
  }
  return forms;
}

// The leading exact bytes of a hex string, when there are enough of them.
std::optional<std::string> hex_atom(const std::vector<HexToken>& tokens) {
  std::string atom;
  for (const HexToken& token : tokens) {
    if (token.kind != HexTokenKind::byte || token.mask != 0xFF || atom.size() == kMaxHexAtomBytes) break;
    atom += static_cast<char>(token.value);
  }
  if (atom.size() < kMinHexAtomBytes) return std::nullopt;
  return atom;
}

void record_hit(const LiteralIndex& index, std::span<const std::uint8_t> buffer, std::uint32_t form_id,
                std::size_t end, LiteralHits& hits) {
  const LiteralForm& form = index.forms[form_id];
  auto& starts = hits.starts[form_id];
  const std::size_t cap = form.kind == LiteralFormKind::text ? kMaxMatchesPerString : kMaxHexAtomStarts + 1;
  if (starts.size() >= cap) return;
  const std::size_t start = end - form.length;
  if (form.fullword && !literal_stands_alone(buffer, start, end)) return;
  starts.push_back(start);
}

}  // namespace

std::shared_ptr<const LiteralIndex> build_literal_index(std::span<const YaraRule> rules) {
  auto index = std::make_shared<LiteralIndex>();
  AutomatonBuilder exact;
  AutomatonBuilder folded;
  auto add_form = [&](std::string bytes, LiteralForm form) {
    const auto id = static_cast<std::uint32_t>(index->forms.size());
    form.length = static_cast<std::uint32_t>(bytes.size());
    if (form.nocase) {
      std::ranges::transform(bytes, bytes.begin(), [](char c) { return static_cast<char>(fold_ascii(static_cast<std::uint8_t>(c))); });
      folded.add(bytes, id);
    } else {
      exact.add(bytes, id);
    }
    index->forms.push_back(form);
    return id;
  };
  for (const YaraRule& rule : rules) {
    auto& per_string = index->forms_of.emplace_back();
    for (const YaraString& string : rule.strings) {
      std::optional<std::vector<std::uint32_t>> ids;
      if (const auto* text = std::get_if<TextPattern>(&string.pattern); text && !text->xor_range) {
        ids.emplace();
        for (std::string& form : text_forms(*text)) {
          ids->push_back(add_form(std::move(form), {.nocase = text->nocase, .fullword = text->fullword}));
        }
      } else if (const auto* hex = std::get_if<std::vector<HexToken>>(&string.pattern)) {
        if (auto atom = hex_atom(*hex)) {
          ids.emplace(1, add_form(std::move(*atom), {.kind = LiteralFormKind::hex_atom}));
        }
      }
      per_string.push_back(std::move(ids));
    }
  }
  index->exact = exact.finish();
  index->folded = folded.finish();
  return index;
}

// Compiling a rule set is reading its rules and building their index, so that every
// scan of the set shares the one automaton.
YaraRuleSet compile_yara_rules(std::string_view text) {
  text = trim(text);
  if (text.empty()) return {};
  if (looks_like_yara_source(text)) {
    YaraRuleSet set{.kind = YaraRuleSetKind::compiled, .rules = parse_yara_rules(text), .literals = {}, .raw_ioc = {}};
    set.literals = build_literal_index(set.rules);
    return set;
  }
  return {.kind = YaraRuleSetKind::raw_ioc, .rules = {}, .literals = {}, .raw_ioc = std::string(text)};
}

LiteralHits find_literal_hits(const LiteralIndex& index, std::span<const std::uint8_t> buffer) {
  LiteralHits hits;
  hits.starts.resize(index.forms.size());
  // Both automata step on the same byte, so the buffer is read once.
  const bool with_exact = !index.exact.empty();
  const bool with_folded = !index.folded.empty();
  const std::int32_t* exact_next = index.exact.next.data();
  const std::int32_t* folded_next = index.folded.next.data();
  std::int32_t exact_state = 0;
  std::int32_t folded_state = 0;
  for (std::size_t i = 0; i < buffer.size(); ++i) {
    const std::uint8_t b = buffer[i];
    if (with_exact) {
      exact_state = exact_next[static_cast<std::size_t>(exact_state) * 256 + b];
      for (std::uint32_t form : index.exact.outputs[static_cast<std::size_t>(exact_state)]) {
        record_hit(index, buffer, form, i + 1, hits);
      }
    }
    if (with_folded) {
      folded_state = folded_next[static_cast<std::size_t>(folded_state) * 256 + fold_ascii(b)];
      for (std::uint32_t form : index.folded.outputs[static_cast<std::size_t>(folded_state)]) {
        record_hit(index, buffer, form, i + 1, hits);
      }
    }
  }
  return hits;
}

std::vector<StringMatch> literal_string_matches(const LiteralIndex& index, const LiteralHits& hits,
                                                std::span<const std::uint8_t> buffer, const YaraString& string,
                                                std::size_t rule_index, std::size_t string_index,
                                                StringSearchBudget& budget) {
  const std::vector<std::uint32_t>& ids = *index.forms_of[rule_index][string_index];
  std::vector<StringMatch> matches;
  if (const auto* hex = std::get_if<std::vector<HexToken>>(&string.pattern)) {
    const auto& starts = hits.starts[ids.front()];
    if (starts.size() > kMaxHexAtomStarts) return collect_string_matches(buffer, string, budget);
    verify_hex_starts(buffer, *hex, starts, matches, budget);
  } else {
    // Each form's search stops right after an append that fills the shared list, as
    // the scans would; a later form still adds its first occurrence.
    for (std::uint32_t id : ids) {
      const auto& found = hits.starts[id];
      const std::uint64_t length = index.forms[id].length;
      for (std::uint64_t start : found) {
        matches.push_back({start, length});
        if (matches.size() >= kMaxMatchesPerString) break;
      }
    }
  }
  finish_string_matches(matches);
  return matches;
}

}  // namespace tarvexo::detection::yara
