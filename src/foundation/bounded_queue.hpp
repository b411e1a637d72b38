#pragma once
// The steps of the process-wide queues that hold records for the next report: a
// queue with a cap that drops its oldest records to take a new one, hands out its
// front, and takes back what a report could not deliver.

#include <algorithm>
#include <cstddef>
#include <deque>
#include <iterator>
#include <utility>
#include <vector>

namespace tarvexo {

// Appends the record, dropping the oldest first while the queue holds `cap` or more.
template <class T>
void push_back_dropping_oldest(std::deque<T>& queue, T record, std::size_t cap) {
  while (!queue.empty() && queue.size() >= cap) queue.pop_front();
  queue.push_back(std::move(record));
}

// Removes and returns up to `count` records from the front, oldest first.
template <class T>
std::vector<T> take_front(std::deque<T>& queue, std::size_t count) {
  const auto end = queue.begin() + static_cast<std::ptrdiff_t>(std::min(count, queue.size()));
  std::vector<T> taken(std::make_move_iterator(queue.begin()), std::make_move_iterator(end));
  queue.erase(queue.begin(), end);
  return taken;
}

// Puts records that were taken out back at the front, in their order, while the
// queue holds fewer than `cap`; when room runs out, the oldest of them are dropped.
template <class T>
void put_back_front(std::deque<T>& queue, std::vector<T> records, std::size_t cap) {
  for (auto it = records.rbegin(); it != records.rend() && queue.size() < cap; ++it) {
    queue.push_front(std::move(*it));
  }
}

}  // namespace tarvexo
