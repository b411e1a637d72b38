#include "foundation/unique_function.hpp"

#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <string>
#include <utility>

namespace tarvexo {
namespace {

// Counts how many live copies of the callable there are, so that a leak or a double
// destruction shows.
struct Tally {
  int live = 0;
  int calls = 0;
};

template <std::size_t PaddingBytes>
struct Counted {
  Tally* tally;
  std::array<char, PaddingBytes> padding{};
  explicit Counted(Tally* t) : tally(t) { ++tally->live; }
  Counted(Counted&& other) noexcept : tally(other.tally), padding(other.padding) { ++tally->live; }
  Counted(const Counted&) = delete;
  ~Counted() { --tally->live; }
  int operator()(int x) {
    ++tally->calls;
    return x + 1;
  }
};

// One that fits inside the function and one that needs the heap.
using Small = Counted<1>;
using Large = Counted<256>;

template <class Callable>
void moves_calls_and_destroys_once() {
  Tally tally;
  {
    UniqueFunction<int(int)> first{Callable(&tally)};
    EXPECT_EQ(tally.live, 1);
    EXPECT_TRUE(first);
    EXPECT_EQ(first(41), 42);

    UniqueFunction<int(int)> second(std::move(first));
    EXPECT_FALSE(first);
    EXPECT_TRUE(first == nullptr);
    EXPECT_EQ(second(1), 2);
    EXPECT_EQ(tally.live, 1);

    UniqueFunction<int(int)> third;
    third = std::move(second);
    EXPECT_FALSE(second);
    EXPECT_EQ(third(2), 3);
    EXPECT_EQ(tally.live, 1);

    // Assigning over a held callable destroys it first.
    Tally other;
    third = UniqueFunction<int(int)>(Callable(&other));
    EXPECT_EQ(tally.live, 0);
    EXPECT_EQ(other.live, 1);
    third = nullptr;
    EXPECT_EQ(other.live, 0);
    EXPECT_FALSE(third);
  }
  EXPECT_EQ(tally.live, 0);
  EXPECT_EQ(tally.calls, 3);
}

TEST(UniqueFunction, SmallCallableMovesCallsAndIsDestroyedOnce) { moves_calls_and_destroys_once<Small>(); }

TEST(UniqueFunction, LargeCallableMovesCallsAndIsDestroyedOnce) { moves_calls_and_destroys_once<Large>(); }

TEST(UniqueFunction, HoldsWhatCannotBeCopied) {
  auto owned = std::make_unique<std::string>("kept");
  UniqueFunction<std::string()> read([text = std::move(owned)] { return *text; });
  UniqueFunction<std::string()> moved(std::move(read));
  EXPECT_EQ(moved(), "kept");
}

TEST(UniqueFunction, PassesArgumentsThroughAndConvertsTheResult) {
  UniqueFunction<long(std::unique_ptr<int>, const std::string&)> take(
      [](std::unique_ptr<int> value, const std::string& text) { return *value + static_cast<int>(text.size()); });
  EXPECT_EQ(take(std::make_unique<int>(40), "ab"), 42L);

  UniqueFunction<void(int&)> bump([](int& x) { return ++x; });  // the result is dropped
  int x = 1;
  bump(x);
  EXPECT_EQ(x, 2);
}

TEST(UniqueFunction, EmptyFromNothingANullPointerOrAnEmptyFunctionPointer) {
  EXPECT_FALSE(UniqueFunction<void()>());
  EXPECT_FALSE(UniqueFunction<void()>(nullptr));
  void (*none)() = nullptr;
  EXPECT_FALSE(UniqueFunction<void()>(none));
  EXPECT_TRUE(UniqueFunction<int(int)>(+[](int v) { return v; }));
}

TEST(UniqueFunctionDeathTest, CallingAnEmptyOneEndsTheProcess) {
  UniqueFunction<void()> empty;
  EXPECT_DEATH(empty(), "");
}

}  // namespace
}  // namespace tarvexo
