#pragma once
// A stable sort. The standard library's stable_sort here asks for a temporary buffer
// through a deprecated call, which the warning-free build refuses; sorting positions
// with the original position as the last key gives the same order.

#include <algorithm>
#include <cstddef>
#include <functional>
#include <numeric>
#include <utility>
#include <vector>

namespace tarvexo {

// Orders `items` by `less` of their projections; equal items keep their order.
template <class T, class Less = std::less<>, class Projection = std::identity>
void stable_sort_by(std::vector<T>& items, Less less = {}, Projection project = {}) {
  std::vector<std::size_t> order(items.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::ranges::sort(order, [&](std::size_t a, std::size_t b) {
    const auto& left = std::invoke(project, items[a]);
    const auto& right = std::invoke(project, items[b]);
    if (less(left, right)) return true;
    if (less(right, left)) return false;
    return a < b;
  });
  std::vector<T> sorted;
  sorted.reserve(items.size());
  for (const std::size_t i : order) sorted.push_back(std::move(items[i]));
  items = std::move(sorted);
}

}  // namespace tarvexo
