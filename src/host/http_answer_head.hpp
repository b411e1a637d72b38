#pragma once
// The head of an HTTP/1.1 answer read from the bytes a connection gave: its status,
// its headers, where it ends and how its body is framed, for a sender that speaks to
// the connection itself and drops the answer's body.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "host/http_types.hpp"

namespace tarvexo {

// The longest answer head read; a longer one is not an answer.
inline constexpr std::size_t kMaxAnswerHeadBytes = 64 * 1024;

struct AnswerHead {
  int status = 0;
  HttpHeaders headers;
  std::size_t size = 0;  // the head's bytes, its empty line included
  // The body's length when it is stated (at most kMaxDrainedBodyBytes) and the
  // connection may carry another request after it; none when the connection must
  // close after the head (a body in chunks or up to the close, a longer one, or a
  // peer that closes).
  std::optional<std::uint64_t> body_bytes;
};

enum class HeadRead { incomplete, complete, invalid };

// Reads the head at the start of `in`: incomplete until its empty line is there,
// invalid for what is not an HTTP/1.x answer's head (a longer one than
// kMaxAnswerHeadBytes too). An interim answer (1xx) is a complete head with no body.
HeadRead read_answer_head(std::string_view in, AnswerHead& head);

}  // namespace tarvexo
