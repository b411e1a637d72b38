#pragma once
// A callable that can be moved but not copied, so it may own what cannot be copied:
// a coroutine's completion handler, a socket, a promise. Small callables that move
// without throwing live inside it; larger ones on the heap. Calling an empty one is
// a programming error and ends the process.

#include <cstddef>
#include <cstdlib>
#include <functional>
#include <new>
#include <type_traits>
#include <utility>

namespace tarvexo {

template <class Signature>
class UniqueFunction;

template <class R, class... Args>
class UniqueFunction<R(Args...)> {
 public:
  UniqueFunction() noexcept = default;
  UniqueFunction(std::nullptr_t) noexcept {}

  template <class F>
    requires(!std::is_same_v<std::remove_cvref_t<F>, UniqueFunction> &&
             std::is_invocable_r_v<R, std::decay_t<F>&, Args...>)
  UniqueFunction(F&& callable) {
    using Stored = std::decay_t<F>;
    if constexpr (std::is_pointer_v<Stored> || std::is_member_pointer_v<Stored>) {
      if (callable == nullptr) return;
    }
    if constexpr (kFitsInside<Stored>) {
      ::new (static_cast<void*>(room_)) Stored(std::forward<F>(callable));
      ops_ = &kInsideOps<Stored>;
    } else {
      *reinterpret_cast<Stored**>(room_) = new Stored(std::forward<F>(callable));
      ops_ = &kHeapOps<Stored>;
    }
  }

  UniqueFunction(UniqueFunction&& other) noexcept { take(other); }
  UniqueFunction& operator=(UniqueFunction&& other) noexcept {
    if (this != &other) {
      reset();
      take(other);
    }
    return *this;
  }
  UniqueFunction& operator=(std::nullptr_t) noexcept {
    reset();
    return *this;
  }
  UniqueFunction(const UniqueFunction&) = delete;
  UniqueFunction& operator=(const UniqueFunction&) = delete;
  ~UniqueFunction() { reset(); }

  explicit operator bool() const noexcept { return ops_ != nullptr; }
  friend bool operator==(const UniqueFunction& function, std::nullptr_t) noexcept { return !function; }

  R operator()(Args... args) {
    if (ops_ == nullptr) std::abort();
    return ops_->call(room_, std::forward<Args>(args)...);
  }

 private:
  struct Ops {
    R (*call)(void* room, Args&&... args);
    // Moves the callable from one room into an empty one, leaving the first empty.
    void (*move)(void* from, void* to) noexcept;
    void (*destroy)(void* room) noexcept;
  };

  static constexpr std::size_t kRoomBytes = 4 * sizeof(void*);

  template <class Stored>
  static constexpr bool kFitsInside = sizeof(Stored) <= kRoomBytes &&
                                      alignof(std::max_align_t) % alignof(Stored) == 0 &&
                                      std::is_nothrow_move_constructible_v<Stored>;

  template <class Stored>
  static constexpr Ops kInsideOps{
      [](void* room, Args&&... args) -> R {
        return std::invoke_r<R>(*std::launder(static_cast<Stored*>(room)), std::forward<Args>(args)...);
      },
      [](void* from, void* to) noexcept {
        Stored* source = std::launder(static_cast<Stored*>(from));
        ::new (to) Stored(std::move(*source));
        source->~Stored();
      },
      [](void* room) noexcept { std::launder(static_cast<Stored*>(room))->~Stored(); },
  };

  template <class Stored>
  static constexpr Ops kHeapOps{
      [](void* room, Args&&... args) -> R {
        return std::invoke_r<R>(**static_cast<Stored**>(room), std::forward<Args>(args)...);
      },
      [](void* from, void* to) noexcept { *static_cast<Stored**>(to) = *static_cast<Stored**>(from); },
      [](void* room) noexcept { delete *static_cast<Stored**>(room); },
  };

  void take(UniqueFunction& other) noexcept {
    if (other.ops_ == nullptr) return;
    other.ops_->move(other.room_, room_);
    ops_ = std::exchange(other.ops_, nullptr);
  }

  void reset() noexcept {
    if (ops_ == nullptr) return;
    std::exchange(ops_, nullptr)->destroy(room_);
  }

  alignas(std::max_align_t) unsigned char room_[kRoomBytes];
  const Ops* ops_ = nullptr;
};

}  // namespace tarvexo
