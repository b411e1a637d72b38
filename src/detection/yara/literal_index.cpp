#include "detection/yara/literal_index.hpp"

#include <re2/filtered_re2.h>
#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <deque>
#include <optional>
#include <variant>

#include "foundation/text.hpp"

namespace tarvexo::detection::yara {
namespace {

// More classes than this and the rows keep all 256 columns.
constexpr std::size_t kMaxByteClasses = 128;
// Bytes compared between two looks at the clock.
constexpr std::uint64_t kCheckedBytesBetweenClockChecks = std::uint64_t{1} << 20;

constexpr std::array<std::uint8_t, 256> kFolded = [] {
  std::array<std::uint8_t, 256> table{};
  for (std::size_t b = 0; b < 256; ++b) {
    table[b] = static_cast<std::uint8_t>((b >= 'A' && b <= 'Z') ? (b | 0x20) : b);
  }
  return table;
}();

std::string folded(std::string_view bytes) {
  std::string out(bytes);
  for (char& c : out) c = static_cast<char>(kFolded[static_cast<std::uint8_t>(c)]);
  return out;
}

bool is_literal_word_byte(std::uint8_t b) { return is_ascii_alnum(static_cast<char>(b)); }

// The fullword test of the text search.
bool literal_stands_alone(std::span<const std::uint8_t> buffer, std::size_t start, std::size_t end) {
  if (start > 0 && is_literal_word_byte(buffer[start - 1])) return false;
  return end >= buffer.size() || !is_literal_word_byte(buffer[end]);
}

// --- choosing atoms -----------------------------------------------------------------

// How rarely a byte occurs in ordinary files: zeros, 0xFF, blanks and filler are
// everywhere, letters and digits common, the rest rarer.
int byte_rarity(std::uint8_t b) {
  switch (b) {
    case 0x00: case 0xFF: case 0x20: case 0x0A: case 0x0D: case 0x09: case 0x90: case 0xCC: return 1;
    default: break;
  }
  return is_ascii_alnum(static_cast<char>(b)) ? 8 : 12;
}

// A repeated byte adds little.
int window_rarity(std::span<const std::uint8_t> window) {
  int rarity = 0;
  for (std::size_t j = 0; j < window.size(); ++j) {
    const auto earlier = window.first(j);
    rarity += std::ranges::find(earlier, window[j]) != earlier.end() ? 1 : byte_rarity(window[j]);
  }
  return rarity;
}

// Where the rarest window of `length` bytes starts in `bytes` (the earliest among
// equals).
std::size_t rarest_window(std::span<const std::uint8_t> bytes, std::size_t length) {
  std::size_t best = 0;
  int best_rarity = -1;
  for (std::size_t at = 0; at + length <= bytes.size(); ++at) {
    const int rarity = window_rarity(bytes.subspan(at, length));
    if (rarity > best_rarity) {
      best = at;
      best_rarity = rarity;
    }
  }
  return best;
}

std::span<const std::uint8_t> span_of(const std::string& bytes) {
  return {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()};
}

// The differences of neighbouring bytes, which XOR with a key does not change.
std::string byte_steps(std::string_view bytes) {
  std::string steps;
  for (std::size_t i = 1; i < bytes.size(); ++i) steps += static_cast<char>(bytes[i - 1] ^ bytes[i]);
  return steps;
}

// Fewest and most bytes a hex token or sequence can match.
struct Width {
  std::uint64_t min = 0;
  std::uint64_t max = 0;
};

Width sequence_width(std::span<const HexToken> tokens);

Width token_width(const HexToken& token) {
  switch (token.kind) {
    case HexTokenKind::byte:
    case HexTokenKind::not_byte: return {1, 1};
    case HexTokenKind::jump: return {token.min, token.max};
    case HexTokenKind::alternatives: {
      Width width{UINT64_MAX, 0};
      for (const auto& alternative : token.alternatives) {
        const Width each = sequence_width(alternative);
        width = {std::min(width.min, each.min), std::max(width.max, each.max)};
      }
      return width;
    }
  }
  return {};
}

Width sequence_width(std::span<const HexToken> tokens) {
  Width width;
  for (const HexToken& token : tokens) {
    const Width each = token_width(token);
    width = {width.min + each.min, width.max + each.max};
  }
  return width;
}

struct HexAtom {
  std::string bytes;
  std::uint64_t offset = 0;
  std::uint64_t spread = 0;
  int score = -1;
};

bool is_exact_byte(const HexToken& token) { return token.kind == HexTokenKind::byte && token.mask == 0xFF; }

// The best window of exact bytes among the top-level runs: rare bytes, and few start
// offsets to try for each place it occurs. Every match of the string holds it
// between `offset` and `offset + spread` bytes after the match's start.
std::optional<HexAtom> hex_atom(const std::vector<HexToken>& tokens) {
  HexAtom best;
  Width prefix;
  std::string run;
  Width run_prefix;
  auto close_run = [&] {
    if (run.size() >= kMinHexAtomBytes) {
      const std::size_t length = std::min(run.size(), kMaxAtomBytes);
      for (std::size_t at = 0; at + length <= run.size(); ++at) {
        const std::uint64_t spread = run_prefix.max - run_prefix.min;
        const int score = window_rarity(span_of(run).subspan(at, length)) - 2 * std::bit_width(spread);
        if (score > best.score) best = {run.substr(at, length), run_prefix.min + at, spread, score};
      }
    }
    run.clear();
  };
  for (const HexToken& token : tokens) {
    if (is_exact_byte(token)) {
      if (run.empty()) run_prefix = prefix;
      run += static_cast<char>(token.value);
    } else {
      close_run();
    }
    const Width each = token_width(token);
    prefix = {prefix.min + each.min, prefix.max + each.max};
  }
  close_run();
  if (best.score < 0 || best.offset > UINT32_MAX || best.spread > UINT32_MAX) return std::nullopt;
  return best;
}

// --- the automaton ------------------------------------------------------------------

// The trie of the atoms, then failure links folded into a complete transition table,
// breadth first.
class AutomatonBuilder {
 public:
  AutomatonBuilder() { add_state(); }

  void add(std::string_view atom, std::uint32_t form) {
    std::int32_t state = 0;
    for (char c : atom) {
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

  // With `fold`, the atoms were added folded and A to Z step like a to z.
  LiteralAutomaton finish(bool fold) {
    const std::size_t states = outputs_.size();
    for (std::size_t slot = 0; slot < goto_.size(); ++slot) {
      if (goto_[slot] >= 0) used_[slot & 0xFF] = true;
    }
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
    return renumbered(fold);
  }

 private:
  // States that end no atom first, so that the scan tells the others by number.
  LiteralAutomaton renumbered(bool fold) {
    const std::size_t states = outputs_.size();
    std::vector<std::uint32_t> number(states);
    LiteralAutomaton automaton;
    automaton.outputs.resize(states);
    std::uint32_t next_number = 0;
    for (bool ending : {false, true}) {
      if (ending) automaton.first_ending = next_number;
      for (std::size_t state = 0; state < states; ++state) {
        if (outputs_[state].empty() == ending) continue;
        number[state] = next_number;
        automaton.outputs[next_number++] = std::move(outputs_[state]);
      }
    }
    set_byte_classes(automaton, fold);
    const std::size_t width = std::size_t{1} << automaton.row_shift;
    // The byte each column stands for: the atom byte, or for class 0 one no atom holds.
    std::vector<std::size_t> column_byte(width, 0);
    for (std::size_t b = 256; b-- > 0;) column_byte[automaton.byte_class[b]] = fold ? kFolded[b] : b;
    const bool narrow = states <= std::size_t{UINT16_MAX} + 1;
    (narrow ? automaton.next16.resize(states * width) : automaton.next32.resize(states * width));
    for (std::size_t state = 0; state < states; ++state) {
      const std::size_t row = std::size_t{number[state]} * width;
      for (std::size_t column = 0; column < width; ++column) {
        const auto via = static_cast<std::size_t>(goto_[state * 256 + column_byte[column]]);
        const std::uint32_t target = number[via];
        if (narrow) automaton.next16[row + column] = static_cast<std::uint16_t>(target);
        else automaton.next32[row + column] = target;
      }
    }
    return automaton;
  }

  // One class per byte some atom holds (A to Z read as a to z when folding), class 0
  // for the rest; when nearly every byte is in use the bytes are their own classes.
  void set_byte_classes(LiteralAutomaton& automaton, bool fold) const {
    std::size_t classes = 1;
    for (std::size_t b = 0; b < 256; ++b) {
      if (used_[b]) automaton.byte_class[b] = static_cast<std::uint8_t>(classes++);
    }
    if (classes > kMaxByteClasses) {
      for (std::size_t b = 0; b < 256; ++b) automaton.byte_class[b] = static_cast<std::uint8_t>(b);
      automaton.row_shift = 8;
      return;
    }
    if (fold) {
      for (std::size_t b = 'A'; b <= 'Z'; ++b) automaton.byte_class[b] = automaton.byte_class[kFolded[b]];
    }
    automaton.row_shift = static_cast<std::uint32_t>(std::bit_width(std::bit_ceil(classes)) - 1);
  }

  std::int32_t add_state() {
    goto_.resize(goto_.size() + 256, -1);
    outputs_.emplace_back();
    return static_cast<std::int32_t>(outputs_.size() - 1);
  }

  std::vector<std::int32_t> goto_;
  std::vector<std::vector<std::uint32_t>> outputs_;
  std::array<bool, 256> used_{};  // bytes on some edge of the trie
};

// --- the forms of a string ----------------------------------------------------------

struct PlannedForm {
  std::string bytes;
  LiteralFormKind kind = LiteralFormKind::text;
};

// The forms the text search takes, in its order (see collect_string_matches).
std::vector<PlannedForm> text_forms(const TextPattern& text) {
  std::vector<PlannedForm> forms;
  auto add_base64 = [&](const std::string& needle) {
    for (std::string& form : base64_search_forms(needle)) forms.push_back({std::move(form)});
  };
  if (text.base64) add_base64(text.bytes);
  if (text.base64wide) add_base64(widen_bytes(text.bytes));
  if (text.xor_range) {
    if (text.ascii) forms.push_back({text.bytes, LiteralFormKind::xor_text});
    if (text.wide) forms.push_back({widen_bytes(text.bytes), LiteralFormKind::xor_text});
  } else if (!text.base64 && !text.base64wide) {
    if (text.ascii) forms.push_back({text.bytes});
    if (text.wide) forms.push_back({widen_bytes(text.bytes)});
  }
  return forms;
}

bool has_usable_atom(const PlannedForm& form) {
  return form.kind == LiteralFormKind::xor_text ? form.bytes.size() >= kMinXorAtomSteps + 1
                                                : form.bytes.size() >= kMinTextAtomBytes;
}

class IndexBuilder {
 public:
  std::shared_ptr<const LiteralIndex> build(std::span<const YaraRule> rules) {
    for (const YaraRule& rule : rules) {
      auto& per_string = index_->forms_of.emplace_back();
      auto& regex_numbers = index_->regex_of.emplace_back();
      for (const YaraString& string : rule.strings) {
        const std::size_t first_new = index_->forms.size();
        per_string.push_back(add_string(string));
        regex_numbers.push_back(add_regex(string));
        for (std::size_t id = first_new; id < index_->forms.size(); ++id) {
          index_->forms[id].rule_index = static_cast<std::uint32_t>(index_->forms_of.size() - 1);
          index_->forms[id].string_index = static_cast<std::uint32_t>(per_string.size() - 1);
        }
      }
    }
    add_regex_atoms();
    index_->bytes = bytes_.finish(true);
    index_->xor_steps = xor_steps_.finish(false);
    return index_;
  }

 private:
  int add_regex(const YaraString& string) {
    const auto* regex = std::get_if<RegexPattern>(&string.pattern);
    if (!regex || !regex->regex) return -1;
    int number = -1;
    if (regexes_->Add(regex->regex->pattern(), regex->regex->options(), &number) != RE2::NoError) return -1;
    return number;
  }

  // The pieces come lowered; a byte above ASCII might have been lowered otherwise
  // than the automaton folds, so then no regular expression is filtered.
  void add_regex_atoms() {
    if (regexes_->NumRegexps() == 0) return;
    std::vector<std::string> atoms;
    regexes_->Compile(&atoms);
    const bool ascii = std::ranges::all_of(atoms, [](const std::string& atom) {
      return !atom.empty() && std::ranges::all_of(atom, [](char c) { return static_cast<std::uint8_t>(c) < 0x80; });
    });
    if (!ascii) {
      for (auto& numbers : index_->regex_of) std::ranges::fill(numbers, -1);
      return;
    }
    for (std::size_t i = 0; i < atoms.size(); ++i) {
      LiteralForm form;
      form.kind = LiteralFormKind::regex_atom;
      form.nocase = true;
      form.regex_atom = static_cast<std::uint32_t>(i);
      form.bytes = folded(atoms[i]);
      const std::size_t length = std::min(form.bytes.size(), kMaxAtomBytes);
      const std::size_t at = rarest_window(span_of(form.bytes), length);
      form.atom_offset = static_cast<std::uint32_t>(at);
      form.atom_length = static_cast<std::uint32_t>(length);
      bytes_.add(std::string_view(form.bytes).substr(at, length), next_id());
      index_->forms.push_back(std::move(form));
    }
    index_->regexes = std::move(regexes_);
  }

  std::vector<std::uint32_t> add_string(const YaraString& string) {
    std::vector<std::uint32_t> ids;
    if (const auto* text = std::get_if<TextPattern>(&string.pattern)) {
      // The nocase xor test folds after the key is applied, which no atom can show.
      if (text->xor_range && text->nocase) return ids;
      auto forms = text_forms(*text);
      if (!std::ranges::all_of(forms, has_usable_atom)) return ids;
      for (PlannedForm& form : forms) ids.push_back(add_text_form(std::move(form), *text));
    } else if (const auto* hex = std::get_if<std::vector<HexToken>>(&string.pattern)) {
      if (auto atom = hex_atom(*hex)) ids.push_back(add_hex_atom(std::move(*atom)));
    }
    return ids;
  }

  std::uint32_t next_id() const { return static_cast<std::uint32_t>(index_->forms.size()); }

  std::uint32_t add_text_form(PlannedForm planned, const TextPattern& text) {
    LiteralForm form;
    form.kind = planned.kind;
    form.nocase = text.nocase;
    form.fullword = text.fullword;
    if (planned.kind == LiteralFormKind::xor_text) {
      form.keys = *text.xor_range;
      form.bytes = std::move(planned.bytes);
      const std::string steps = byte_steps(form.bytes);
      const std::size_t length = std::min(steps.size(), kMaxAtomBytes);
      const std::size_t at = rarest_window(span_of(steps), length);
      // The atom's steps join length + 1 bytes of the form, starting at `at`.
      form.atom_offset = static_cast<std::uint32_t>(at);
      form.atom_length = static_cast<std::uint32_t>(length + 1);
      xor_steps_.add(std::string_view(steps).substr(at, length), next_id());
    } else {
      form.bytes = text.nocase ? folded(planned.bytes) : std::move(planned.bytes);
      const std::string atoms_view = folded(form.bytes);
      const std::size_t length = std::min(form.bytes.size(), kMaxAtomBytes);
      const std::size_t at = rarest_window(span_of(atoms_view), length);
      form.atom_offset = static_cast<std::uint32_t>(at);
      form.atom_length = static_cast<std::uint32_t>(length);
      bytes_.add(std::string_view(atoms_view).substr(at, length), next_id());
    }
    index_->forms.push_back(std::move(form));
    return next_id() - 1;
  }

  std::uint32_t add_hex_atom(HexAtom atom) {
    bytes_.add(folded(atom.bytes), next_id());
    const auto length = static_cast<std::uint32_t>(atom.bytes.size());
    index_->forms.push_back({.kind = LiteralFormKind::hex_atom,
                             .bytes = std::move(atom.bytes),
                             .atom_offset = static_cast<std::uint32_t>(atom.offset),
                             .atom_spread = static_cast<std::uint32_t>(atom.spread),
                             .atom_length = length});
    return next_id() - 1;
  }

  std::shared_ptr<LiteralIndex> index_ = std::make_shared<LiteralIndex>();
  std::shared_ptr<re2::FilteredRE2> regexes_ = std::make_shared<re2::FilteredRE2>(kMinRegexAtomBytes);
  AutomatonBuilder bytes_;
  AutomatonBuilder xor_steps_;
};

// --- one pass -----------------------------------------------------------------------

bool bytes_equal(const std::uint8_t* at, const std::string& form, bool nocase) {
  if (!nocase) return std::memcmp(at, form.data(), form.size()) == 0;
  for (std::size_t j = 0; j < form.size(); ++j) {
    if (kFolded[at[j]] != static_cast<std::uint8_t>(form[j])) return false;
  }
  return true;
}

// The xor test at one start, without nocase: the key is what turns the form's first
// byte into the buffer's.
bool xor_equal(const std::uint8_t* at, const LiteralForm& form) {
  const auto key = static_cast<std::uint8_t>(at[0] ^ static_cast<std::uint8_t>(form.bytes[0]));
  if (key < form.keys.first || key > form.keys.second) return false;
  for (std::size_t j = 1; j < form.bytes.size(); ++j) {
    if (static_cast<std::uint8_t>(at[j] ^ key) != static_cast<std::uint8_t>(form.bytes[j])) return false;
  }
  return true;
}

// Checks the places found against the forms. All forms' checks share the buffer's
// clock: once it has run out nothing more is recorded and the pass ends.
class HitRecorder {
 public:
  HitRecorder(const LiteralIndex& index, std::span<const std::uint8_t> buffer, StringSearchBudget& budget)
      : index_(index), buffer_(buffer), budget_(budget), checked_(index.forms.size(), 0) {
    hits_.starts.resize(index.forms.size());
    hits_.overspent.resize(index.forms.size(), false);
    allowance_ = buffer.size() * kCheckedBytesPerBufferByte + kCheckedBytesAllowance;
  }

  // The atoms of `outputs` end just before `end`.
  void record(const std::vector<std::uint32_t>& outputs, std::size_t end) {
    if (budget_.out_of_time) return;
    for (std::uint32_t id : outputs) record_one(id, end);
  }

  bool stopped() const { return budget_.out_of_time; }

  LiteralHits take() { return std::move(hits_); }

 private:
  // Counts the bytes a check of form `id` compares; once the clock has run out the
  // pass ends there.
  void charge(std::uint32_t id, std::uint64_t bytes) {
    checked_[id] += bytes;
    checked_since_clock_ += bytes;
    if (checked_since_clock_ < kCheckedBytesBetweenClockChecks || !budget_.deadline) return;
    checked_since_clock_ = 0;
    if (std::chrono::steady_clock::now() < *budget_.deadline) return;
    budget_.ran_out = true;
    budget_.out_of_time = true;
    hits_.spent_in = id;
  }

  void record_one(std::uint32_t id, std::size_t end) {
    const LiteralForm& form = index_.forms[id];
    auto& starts = hits_.starts[id];
    if (form.kind == LiteralFormKind::hex_atom) {
      const std::size_t at = end - form.atom_length;
      if (starts.size() <= kMaxHexAtomStarts && bytes_equal(buffer_.data() + at, form.bytes, false)) {
        starts.push_back(at);
      }
      return;
    }
    if (starts.size() >= kMaxMatchesPerString || hits_.overspent[id]) return;
    // One place is enough to let the regular expressions run.
    if (form.kind == LiteralFormKind::regex_atom && !starts.empty()) return;
    const std::size_t before = std::size_t{form.atom_offset} + form.atom_length;
    if (end < before) return;
    const std::size_t start = end - before;
    if (form.bytes.size() > buffer_.size() - start) return;
    charge(id, form.bytes.size());
    if (budget_.out_of_time) return;
    if (checked_[id] > allowance_) {
      hits_.overspent[id] = true;
      return;
    }
    const std::uint8_t* at = buffer_.data() + start;
    const bool equal =
        form.kind == LiteralFormKind::xor_text ? xor_equal(at, form) : bytes_equal(at, form.bytes, form.nocase);
    if (!equal || (form.fullword && !literal_stands_alone(buffer_, start, start + form.bytes.size()))) return;
    starts.push_back(start);
  }

  const LiteralIndex& index_;
  std::span<const std::uint8_t> buffer_;
  StringSearchBudget& budget_;
  LiteralHits hits_;
  std::vector<std::uint64_t> checked_;
  std::uint64_t allowance_ = 0;
  std::uint64_t checked_since_clock_ = 0;
};

// Steps one automaton over a stream of bytes.
template <typename State>
struct Stepper {
  const State* next;
  const std::uint8_t* byte_class;
  std::uint32_t row_shift;
  std::uint32_t first_ending;
  std::uint32_t state = 0;

  bool step(std::uint8_t b) {
    state = next[(std::size_t{state} << row_shift) | byte_class[b]];
    return state >= first_ending;
  }
};

template <typename State>
Stepper<State> stepper_of(const LiteralAutomaton& automaton) {
  const State* next = nullptr;
  if constexpr (sizeof(State) == 2) next = automaton.next16.data();
  else next = automaton.next32.data();
  return {next, automaton.byte_class.data(), automaton.row_shift, automaton.first_ending};
}

// Buffers at least this long are passed over in two lanes, the first and the second
// half, stepped in one loop: each step waits on the table read of the step before,
// so independent lanes (and the two automata) let the processor overlap those waits.
constexpr std::size_t kTwoLaneMinBytes = 4096;
// The second lane starts this many bytes before the half, silently: an automaton's
// state depends on at most the last kMaxAtomBytes bytes (steps), so it stands where a
// single pass would by the time its places count.
constexpr std::size_t kLaneWarmupBytes = 8;
static_assert(kLaneWarmupBytes > kMaxAtomBytes);
// Bytes stepped between two looks at whether the clock ran out.
constexpr std::size_t kBytesBetweenStopChecks = 1 << 16;

template <typename BytesState, typename StepsState>
struct Lane {
  Stepper<BytesState> bytes;
  Stepper<StepsState> steps;
  std::uint8_t previous = 0;
};

// One byte of one lane; `found` takes the outputs of each state reached that ends an
// atom, and where the atom ends.
template <bool with_steps, typename LaneType, typename Found>
void step_lane(const LiteralIndex& index, LaneType& lane, std::uint8_t b, std::size_t end, Found&& found) {
  if (lane.bytes.step(b)) [[unlikely]] found(index.bytes.outputs[lane.bytes.state], end);
  if constexpr (with_steps) {
    if (lane.steps.step(static_cast<std::uint8_t>(lane.previous ^ b))) [[unlikely]] {
      found(index.xor_steps.outputs[lane.steps.state], end);
    }
    lane.previous = b;
  }
}

template <typename BytesState, typename StepsState, bool with_steps>
void run_automata(const LiteralIndex& index, std::span<const std::uint8_t> buffer, HitRecorder& recorder) {
  const std::size_t size = buffer.size();
  if (size == 0) return;
  using LaneType = Lane<BytesState, StepsState>;
  auto lane_at_start = [&] {
    return LaneType{stepper_of<BytesState>(index.bytes), stepper_of<StepsState>(index.xor_steps), 0};
  };
  auto record = [&](const std::vector<std::uint32_t>& outputs, std::size_t end) { recorder.record(outputs, end); };
  LaneType first = lane_at_start();
  // The first byte has no step before it.
  if (first.bytes.step(buffer[0])) recorder.record(index.bytes.outputs[first.bytes.state], 1);
  first.previous = buffer[0];
  const std::size_t half = size >= kTwoLaneMinBytes ? size / 2 : size;
  std::size_t i = 1;
  if (half < size) {
    // The second lane's places are recorded after the first lane's, so that each
    // form's places stay in ascending order.
    std::vector<std::pair<const std::vector<std::uint32_t>*, std::size_t>> later;
    auto keep = [&](const std::vector<std::uint32_t>& outputs, std::size_t end) {
      if (end > half) later.emplace_back(&outputs, end);
    };
    LaneType second = lane_at_start();
    std::size_t j = half - kLaneWarmupBytes;
    second.previous = buffer[j - 1];
    while (i < half && !recorder.stopped()) {
      for (const std::size_t stop = std::min(half, i + kBytesBetweenStopChecks); i < stop; ++i, ++j) {
        step_lane<with_steps>(index, first, buffer[i], i + 1, record);
        step_lane<with_steps>(index, second, buffer[j], j + 1, keep);
      }
    }
    if (recorder.stopped()) return;
    for (; j < size; ++j) step_lane<with_steps>(index, second, buffer[j], j + 1, keep);
    for (const auto& [outputs, end] : later) recorder.record(*outputs, end);
    return;
  }
  while (i < size && !recorder.stopped()) {
    for (const std::size_t stop = std::min(size, i + kBytesBetweenStopChecks); i < stop; ++i) {
      step_lane<with_steps>(index, first, buffer[i], i + 1, record);
    }
  }
}

template <typename BytesState>
void run_with_bytes(const LiteralIndex& index, std::span<const std::uint8_t> buffer, HitRecorder& recorder) {
  if (index.xor_steps.empty()) run_automata<BytesState, std::uint16_t, false>(index, buffer, recorder);
  else if (index.xor_steps.next32.empty()) run_automata<BytesState, std::uint16_t, true>(index, buffer, recorder);
  else run_automata<BytesState, std::uint32_t, true>(index, buffer, recorder);
}

bool fits_first_token(const HexToken& first, std::uint8_t b) {
  return first.kind != HexTokenKind::byte || (b & first.mask) == first.value;
}

// The start offsets the atom's places leave, ascending and once each, that the hex
// scan would try; nothing when there are too many to be worth it.
std::optional<std::vector<std::uint64_t>> hex_starts(const LiteralForm& form, std::span<const std::uint64_t> places,
                                                     std::span<const std::uint8_t> buffer, const HexToken& first) {
  std::vector<std::uint64_t> starts;
  std::uint64_t next_free = 0;
  for (std::uint64_t place : places) {
    if (place < form.atom_offset) continue;
    const std::uint64_t last = place - form.atom_offset;
    const std::uint64_t first_start = last - std::min<std::uint64_t>(form.atom_spread, last);
    for (std::uint64_t start = std::max(first_start, next_free); start <= last; ++start) {
      if (!fits_first_token(first, buffer[start])) continue;
      if (starts.size() == kMaxHexAtomStarts) return std::nullopt;
      starts.push_back(start);
    }
    next_free = std::max(next_free, last + 1);
  }
  return starts;
}

// A piece whose checks ran out of allowance counts as found.
std::vector<bool> regexes_that_may_match(const LiteralIndex& index, const LiteralHits& hits) {
  std::vector<int> found;
  for (std::size_t id = 0; id < index.forms.size(); ++id) {
    const LiteralForm& form = index.forms[id];
    if (form.kind != LiteralFormKind::regex_atom) continue;
    if (!hits.starts[id].empty() || hits.overspent[id]) found.push_back(static_cast<int>(form.regex_atom));
  }
  std::vector<int> potential;
  index.regexes->AllPotentials(found, &potential);
  std::vector<bool> may_match(static_cast<std::size_t>(index.regexes->NumRegexps()), false);
  for (int number : potential) may_match[static_cast<std::size_t>(number)] = true;
  return may_match;
}

}  // namespace

std::shared_ptr<const LiteralIndex> build_literal_index(std::span<const YaraRule> rules) {
  return IndexBuilder().build(rules);
}

// Compiling a rule set is reading its rules and building their index, so that every
// scan of the set shares the one automaton.
YaraRuleSet compile_yara_rules(std::string_view text) {
  text = trim(text);
  if (text.empty()) return {};
  if (looks_like_yara_source(text)) {
    ReadYaraRules read = read_yara_rules(text);
    YaraRuleSet set{.kind = YaraRuleSetKind::compiled,
                    .rules = std::move(read.rules),
                    .dropped = std::move(read.dropped),
                    .literals = {},
                    .raw_ioc = {}};
    set.literals = build_literal_index(set.rules);
    return set;
  }
  return {.kind = YaraRuleSetKind::raw_ioc, .rules = {}, .dropped = {}, .literals = {}, .raw_ioc = std::string(text)};
}

LiteralHits find_literal_hits(const LiteralIndex& index, std::span<const std::uint8_t> buffer) {
  StringSearchBudget budget = buffer_search_budget();
  return find_literal_hits(index, buffer, budget);
}

LiteralHits find_literal_hits(const LiteralIndex& index, std::span<const std::uint8_t> buffer,
                              StringSearchBudget& budget) {
  HitRecorder recorder(index, buffer, budget);
  if (index.bytes.next32.empty()) run_with_bytes<std::uint16_t>(index, buffer, recorder);
  else run_with_bytes<std::uint32_t>(index, buffer, recorder);
  LiteralHits hits = recorder.take();
  if (index.regexes) hits.regex_may_match = regexes_that_may_match(index, hits);
  return hits;
}

bool literal_index_covers(const LiteralIndex& index, std::size_t rule_index, std::size_t string_index) {
  return !index.forms_of[rule_index][string_index].empty() || index.regex_of[rule_index][string_index] >= 0;
}

std::optional<std::vector<StringMatch>> literal_string_matches(const LiteralIndex& index, const LiteralHits& hits,
                                                               std::span<const std::uint8_t> buffer,
                                                               const YaraString& string, std::size_t rule_index,
                                                               std::size_t string_index, StringSearchBudget& budget) {
  if (const int regex = index.regex_of[rule_index][string_index]; regex >= 0) {
    if (!hits.regex_may_match[static_cast<std::size_t>(regex)]) return std::vector<StringMatch>{};
    return collect_string_matches(buffer, string, budget);
  }
  const std::vector<std::uint32_t>& ids = index.forms_of[rule_index][string_index];
  if (std::ranges::any_of(ids, [&](std::uint32_t id) { return hits.overspent[id]; })) return std::nullopt;
  std::vector<StringMatch> matches;
  if (const auto* hex = std::get_if<std::vector<HexToken>>(&string.pattern)) {
    const auto& places = hits.starts[ids.front()];
    if (places.size() > kMaxHexAtomStarts) return std::nullopt;
    const auto starts = hex_starts(index.forms[ids.front()], places, buffer, hex->front());
    if (!starts) return std::nullopt;
    verify_hex_starts(buffer, *hex, *starts, matches, budget);
  } else {
    // Each form's search stops right after an append that fills the shared list, as
    // the scans would; a later form still adds its first occurrence.
    for (std::uint32_t id : ids) {
      const std::uint64_t length = index.forms[id].bytes.size();
      for (std::uint64_t start : hits.starts[id]) {
        matches.push_back({start, length});
        if (matches.size() >= kMaxMatchesPerString) break;
      }
    }
  }
  finish_string_matches(matches);
  return matches;
}

}  // namespace tarvexo::detection::yara
