#pragma once
// Failures are values: an operation that can fail returns Result<T>, either the
// value or an Error carrying the message text.

#include <expected>
#include <string>
#include <utility>

namespace tarvexo {

struct Error {
  std::string message;
};

// A class rather than an alias of std::expected only so that it can be
// [[nodiscard]]: a failure that is dropped unread is never reported. It adds
// nothing else; std::expected's constructors are inherited, and a plain
// std::expected<T, Error> (as its monadic operations give) converts to it.
template <class T>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  using std::expected<T, Error>::expected;
  constexpr Result() = default;
  constexpr Result(std::expected<T, Error> value) : std::expected<T, Error>(std::move(value)) {}
};

// `return fail("...")` from a function returning any Result<T>.
inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected<Error>(Error{std::move(message)});
}

inline std::unexpected<Error> fail(Error error) {
  return std::unexpected<Error>(std::move(error));
}

}  // namespace tarvexo
