#include "detection/fim/change_notifier.hpp"

#include <utility>

namespace tarvexo::detection::fim {

FileChangeNotifier::Subscription FileChangeNotifier::subscribe(Wake wake) {
  std::lock_guard lock(mutex_);
  const Subscription subscription = next_++;
  waiters_.emplace(subscription, std::move(wake));
  return subscription;
}

void FileChangeNotifier::unsubscribe(Subscription subscription) {
  std::lock_guard lock(mutex_);
  waiters_.erase(subscription);
}

void FileChangeNotifier::notify() {
  std::map<Subscription, Wake> woken;
  {
    std::lock_guard lock(mutex_);
    woken.swap(waiters_);
  }
  for (auto& [subscription, wake] : woken) wake();
}

FileChangeNotifier& fim_change_notifier() {
  static FileChangeNotifier notifier;
  return notifier;
}

}  // namespace tarvexo::detection::fim
