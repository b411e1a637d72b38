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

template <class T>
using Result = std::expected<T, Error>;

// `return fail("...")` from a function returning any Result<T>.
inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected<Error>(Error{std::move(message)});
}

inline std::unexpected<Error> fail(Error error) {
  return std::unexpected<Error>(std::move(error));
}

}  // namespace tarvexo
