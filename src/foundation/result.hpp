#pragma once
// Failures are values: an operation that can fail returns Result<T>, either the
// value or an Error carrying the message text and the kind of condition it reports.

#include <expected>
#include <string>
#include <utility>

namespace tarvexo {

// The conditions a caller acts on. A caller tells errors apart by their kind, never
// by their wording; anything no caller decides on is `general`.
enum class ErrorKind {
  general,
  // A path that should name a regular file names something else: a FIFO, device,
  // directory or socket seen once open, or a name open(2) finds no file behind.
  not_regular_file,
  // A symbolic link where the path may have none.
  link_refused,
  // A body, announced or received, larger than its cap.
  body_over_cap,
  // A signature that does not verify under the key it was tried with.
  key_mismatch,
};

struct Error {
  std::string message;
  ErrorKind kind = ErrorKind::general;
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

// `return fail(ErrorKind::..., "...")` for a condition callers act on.
inline std::unexpected<Error> fail(ErrorKind kind, std::string message) {
  return std::unexpected<Error>(Error{std::move(message), kind});
}

inline std::unexpected<Error> fail(Error error) {
  return std::unexpected<Error>(std::move(error));
}

}  // namespace tarvexo
