// Answers come from the ingest, any peer the collector is pointed at: any bytes must
// give a head that lies inside them and ends with its empty line, a status an answer
// can have, and a body to drain no longer than is drained.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "host/http_answer_head.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tarvexo;
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  AnswerHead head;
  const HeadRead read = read_answer_head(in, head);
  if (read == HeadRead::incomplete && (size > kMaxAnswerHeadBytes || in.contains("\r\n\r\n"))) std::abort();
  if (read != HeadRead::complete) return 0;
  if (head.size > size || head.size > kMaxAnswerHeadBytes || !in.substr(0, head.size).ends_with("\r\n\r\n")) std::abort();
  if (in.substr(0, head.size - 2).contains("\r\n\r\n")) std::abort();
  if (head.status < 100 || head.status > 999) std::abort();
  if (head.body_bytes && *head.body_bytes > kMaxDrainedBodyBytes) std::abort();
  for (const HttpHeader& h : head.headers) {
    if (h.name.empty() || h.name.contains(':') || h.name.contains("\r\n")) std::abort();
  }
  return 0;
}
