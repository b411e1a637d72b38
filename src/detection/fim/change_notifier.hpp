#pragma once
// The file-change notifier: the real-time file watcher signals it when watched files
// change, and the portal session's poll sleep ends early on that signal. A signal
// wakes every waiter subscribed at that moment and is not kept for later ones, so a
// change seen while nobody waits is left to the next detection cycle.

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>

namespace tarvexo::detection::fim {

class FileChangeNotifier {
 public:
  using Wake = std::function<void()>;
  using Subscription = std::uint64_t;

  // `wake` runs at most once, on the thread that signals; it must only hand the
  // news on (post to an executor, set a flag), never block.
  Subscription subscribe(Wake wake);
  // Ends a subscription that has not fired yet; nothing happens for one that has.
  void unsubscribe(Subscription subscription);
  // Wakes every current subscriber once and forgets them.
  void notify();

 private:
  // Lock order: a leaf; no callback runs while it is held.
  std::mutex mutex_;
  Subscription next_ = 1;
  std::map<Subscription, Wake> waiters_;
};

// The process's notifier, created on first use.
FileChangeNotifier& fim_change_notifier();

}  // namespace tarvexo::detection::fim
