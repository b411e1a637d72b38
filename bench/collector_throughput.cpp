// Whole-process throughput of the two collector modes, beside the collectors a user
// would run instead, on the same load in the same run.
//
// The program moves into a private network namespace of its own (it must run as
// root), starts a fast loopback ingest (HTTP/1.1 keep-alive, answering 200 at once,
// counting items and distinct sequence numbers), starts the agent binary in a
// collector mode and offers it a paced load: numbered RFC 5424 lines over UDP or TCP,
// or NetFlow v5 datagrams of 30 records whose byte counts number them. Each step
// prints offered, delivered, lost and duplicated items and the collector's peak RSS.
// A step starts once a warm-up batch has gone through the collector, so it measures
// a running collector, not its start-up. When rsyslogd (imudp/imtcp to a file) and nfcapd are installed, they take the same
// load and their figures are printed beside.
//
//   build/release/bench/tarvexo_collector_throughput --agent build/release/src/tarvexo-agent
//       [--seconds 10] [--only syslog-udp|syslog-tcp|netflow] [--rate N] [--connections N] [--busy N]
//       [--senders N]
//
// `--busy N` runs a competing process that keeps N cores busy for each step, the
// peer's included: a collector shares its machine. CPU seconds per million items
// offered are printed beside the total.
//
// The datagram senders write each payload once from a template and patch only its
// numbers; above what one thread offers (loopback sends carry the receiver's socket
// work too) the load is split over several threads, each paced at its share, or over
// `--senders N` threads. Each step prints the rate the sender really reached.

#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

extern char** environ;

namespace {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::uint16_t kIngestPort = 18080;
constexpr std::uint16_t kSyslogPort = 5514;
constexpr std::uint16_t kFlowPort = 2055;
constexpr std::size_t kFlowsPerDatagram = 30;
constexpr std::size_t kPeerReceiveBuffer = 32 * 1024 * 1024;
// What one datagram sender thread is trusted to offer, with room to spare: measured
// with `--senders 1` on an 8-core machine, one thread reached 680,000-920,000 syslog
// datagrams/s and over 200,000 NetFlow datagrams/s (loopback sends carry the
// receiving socket's work too).
constexpr std::uint64_t kSyslogDatagramsPerThread = 400000;
constexpr std::uint64_t kFlowDatagramsPerThread = 150000;
constexpr std::size_t kIngestBuffer = 4 * 1024 * 1024;  // a connection's first buffer

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "collector_throughput: %s: %s\n", what.c_str(), std::strerror(errno));
  std::exit(1);
}

// ---------------------------------------------------------------------------
// Counting sequence numbers: once each, the rest are duplicates.

class SequenceCounter {
 public:
  void reset(std::uint64_t expected) {
    bits_ = std::make_unique<std::atomic<std::uint64_t>[]>(expected / 64 + 1);
    size_ = expected;
    items_ = 0;
    distinct_ = 0;
    for (std::uint64_t i = 0; i <= expected / 64; ++i) bits_[i] = 0;
  }
  void count(std::uint64_t sequence) {
    if (sequence >= size_) return;  // not a number of this step (a warm-up's)
    items_.fetch_add(1, std::memory_order_relaxed);
    if (mark(sequence)) distinct_.fetch_add(1, std::memory_order_relaxed);
  }
  // Counts many at once: the shared totals are touched once per call.
  template <typename Each>
  void count_all(Each&& each) {
    std::uint64_t items = 0;
    std::uint64_t distinct = 0;
    each([&](std::uint64_t sequence) {
      if (sequence >= size_) return;
      ++items;
      distinct += mark(sequence) ? 1 : 0;
    });
    items_.fetch_add(items, std::memory_order_relaxed);
    distinct_.fetch_add(distinct, std::memory_order_relaxed);
  }
  std::uint64_t items() const { return items_.load(); }
  std::uint64_t distinct() const { return distinct_.load(); }
  // Numbers missing in each of `slices` equal runs of the offered ones: when in the
  // step the losses happened.
  std::vector<std::uint64_t> missing_by_slice(std::uint64_t offered, std::size_t slices) const {
    std::vector<std::uint64_t> out(slices, 0);
    for (std::uint64_t s = 0; s < std::min(offered, size_); ++s) {
      if ((bits_[s / 64].load(std::memory_order_relaxed) & (std::uint64_t{1} << (s % 64))) == 0) {
        ++out[static_cast<std::size_t>(s * slices / offered)];
      }
    }
    return out;
  }

 private:
  // Sets the number's bit; answers whether it was clear (first sight).
  bool mark(std::uint64_t sequence) {
    std::uint64_t bit = std::uint64_t{1} << (sequence % 64);
    return (bits_[sequence / 64].fetch_or(bit, std::memory_order_relaxed) & bit) == 0;
  }

  std::unique_ptr<std::atomic<std::uint64_t>[]> bits_;
  std::uint64_t size_ = 0;
  std::atomic<std::uint64_t> items_{0};
  std::atomic<std::uint64_t> distinct_{0};
};

// Every decimal number that follows `marker` in the text.
void scan_numbers(std::string_view text, std::string_view marker, SequenceCounter& counter) {
  counter.count_all([&](auto&& count) {
    const char* at = text.data();
    const char* const end = text.data() + text.size();
    while (at < end) {
      const void* found = ::memmem(at, static_cast<std::size_t>(end - at), marker.data(), marker.size());
      if (found == nullptr) break;
      at = static_cast<const char*>(found) + marker.size();
      const char* digits = at;
      std::uint64_t value = 0;
      while (at < end && at - digits < 19 && static_cast<unsigned char>(*at - '0') < 10) {
        value = value * 10 + static_cast<std::uint64_t>(*at - '0');
        ++at;
      }
      if (at != digits) count(value);
    }
  });
}

// The calling thread's user and system time.
double thread_cpu_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_THREAD, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// ---------------------------------------------------------------------------
// The ingest: HTTP/1.1 keep-alive on loopback, a thread per connection.

class Ingest {
 public:
  Ingest(SequenceCounter& counter) : counter_(counter) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int on = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(kIngestPort);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) die("ingest bind");
    ::listen(listener_, 64);
    accepter_ = std::thread([this] { accept_loop(); });
  }
  ~Ingest() { finish(); }
  // Stops taking connections and joins every connection's thread.
  void finish() {
    if (stopping_.exchange(true)) return;
    ::shutdown(listener_, SHUT_RDWR);
    accepter_.join();
    std::vector<std::thread> connections;
    {
      std::lock_guard lock(mutex_);
      for (int fd : sockets_) ::shutdown(fd, SHUT_RDWR);
      connections.swap(connections_);
    }
    for (auto& t : connections) t.join();
    for (int fd : sockets_) ::close(fd);  // closed only here, so no number is reused while shut down above
    ::close(listener_);
  }
  void set_marker(std::string marker) { marker_ = std::move(marker); }
  std::uint64_t posts() const { return posts_.load(); }
  // The busiest connection's share of a core, after `finish`.
  double busiest() {
    std::lock_guard lock(mutex_);
    return busiest_;
  }

 private:
  void accept_loop() {
    while (!stopping_) {
      int fd = ::accept(listener_, nullptr, nullptr);
      if (fd < 0) continue;
      std::lock_guard lock(mutex_);
      sockets_.push_back(fd);
      connections_.emplace_back([this, fd] {
        const auto start = Clock::now();
        const double cpu = thread_cpu_seconds();
        serve(fd);
        const double share = (thread_cpu_seconds() - cpu) /
                             std::max(1e-9, std::chrono::duration<double>(Clock::now() - start).count());
        std::lock_guard lock(mutex_);
        busiest_ = std::max(busiest_, share);
      });
    }
  }

  // Answers each request as soon as it is whole, then counts its body (`finish`
  // closes the socket). The buffer
  // keeps an offset to the first unread byte and moves the rest to the front only
  // when room runs short; the header end is searched only in bytes not yet searched.
  void serve(int fd) {
    int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    static constexpr std::string_view kAnswer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}";
    static constexpr std::string_view kHeaderEnd = "\r\n\r\n";
    std::vector<char> buffer(kIngestBuffer);
    std::size_t begin = 0;     // first byte of the request being read
    std::size_t end = 0;       // end of what was received
    std::size_t searched = 0;  // the header end lies at or after this
    std::size_t request_end = 0;  // once its headers are read: where the request ends
    std::size_t body = 0;
    while (true) {
      while (true) {
        if (request_end == 0) {
          const void* found = end - searched >= kHeaderEnd.size()
                                  ? ::memmem(buffer.data() + searched, end - searched, kHeaderEnd.data(), kHeaderEnd.size())
                                  : nullptr;
          if (found == nullptr) {
            searched = std::max(begin, end - std::min(end, kHeaderEnd.size() - 1));
            break;
          }
          body = static_cast<std::size_t>(static_cast<const char*>(found) - buffer.data()) + kHeaderEnd.size();
          request_end = body + content_length(std::string_view(buffer.data() + begin, body - begin));
        }
        if (end < request_end) break;
        posts_.fetch_add(1, std::memory_order_relaxed);
        if (::send(fd, kAnswer.data(), kAnswer.size(), MSG_NOSIGNAL) < 0) return;
        scan_numbers(std::string_view(buffer.data() + body, request_end - body), marker_, counter_);
        begin = searched = request_end;
        request_end = 0;
      }
      if (begin == end) {
        begin = end = searched = 0;
      } else if (buffer.size() - end < kIngestBuffer / 4 || (request_end != 0 && request_end > buffer.size())) {
        // Short of room: move the unread part to the front, and grow only when one
        // request is larger than the buffer.
        std::memmove(buffer.data(), buffer.data() + begin, end - begin);
        end -= begin;
        searched -= begin;
        if (request_end != 0) {
          request_end -= begin;
          body -= begin;
        }
        begin = 0;
        if (request_end > buffer.size() || buffer.size() - end < kIngestBuffer / 4) {
          buffer.resize(std::max(request_end, end + kIngestBuffer / 4) * 2);
        }
      }
      ssize_t n = ::recv(fd, buffer.data() + end, buffer.size() - end, 0);
      if (n <= 0) break;
      end += static_cast<std::size_t>(n);
    }
  }

  // The Content-Length of a request's head, whatever the case of the name.
  static std::size_t content_length(std::string_view head) {
    static constexpr std::string_view kName = "content-length:";
    for (std::size_t at = 0; at < head.size();) {
      std::size_t line_end = head.find("\r\n", at);
      if (line_end == std::string_view::npos) line_end = head.size();
      std::string_view line = head.substr(at, line_end - at);
      if (line.size() > kName.size() &&
          std::equal(kName.begin(), kName.end(), line.begin(),
                     [](char a, char b) { return a == (b >= 'A' && b <= 'Z' ? static_cast<char>(b + 32) : b); })) {
        std::size_t value = 0;
        std::size_t from = line.find_first_not_of(' ', kName.size());
        if (from != std::string_view::npos) std::from_chars(line.data() + from, line.data() + line.size(), value);
        return value;
      }
      at = line_end + 2;
    }
    return 0;
  }

  SequenceCounter& counter_;
  std::string marker_ = "seq=";
  int listener_ = -1;
  std::atomic<bool> stopping_{false};
  std::atomic<std::uint64_t> posts_{0};
  std::thread accepter_;
  std::mutex mutex_;
  std::vector<int> sockets_;
  std::vector<std::thread> connections_;
  double busiest_ = 0;
};

// ---------------------------------------------------------------------------
// Processes

struct Process {
  pid_t pid = -1;
  double cpu_seconds = 0;

  static Process start(const std::vector<std::string>& arguments, const fs::path& output) {
    std::vector<char*> argv;
    for (const auto& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    Process process;
    if (::posix_spawnp(&process.pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) process.pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return process;
  }

  // Peak resident set in MiB, from the kernel's high-water mark.
  double peak_rss_mib() const {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.starts_with("VmHWM:")) return std::stod(line.substr(6)) / 1024.0;
    }
    return 0;
  }

  // Stops with SIGTERM and answers the exit status; `cpu_seconds` then holds the user
  // and system time the process used.
  int stop(std::chrono::seconds patience = 30s) {
    if (pid <= 0) return -1;
    ::kill(pid, SIGTERM);
    auto deadline = Clock::now() + patience;
    int status = 0;
    rusage usage{};
    while (::wait4(pid, &status, WNOHANG, &usage) == 0) {
      if (Clock::now() > deadline) {
        ::kill(pid, SIGKILL);
        ::wait4(pid, &status, 0, &usage);
        break;
      }
      std::this_thread::sleep_for(10ms);
    }
    cpu_seconds = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                  static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    pid = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
};

bool wait_for_port(std::uint16_t port, int type) {
  for (int i = 0; i < 500; ++i) {
    std::ifstream table(type == SOCK_STREAM ? "/proc/net/tcp" : "/proc/net/udp");
    std::string line;
    char wanted[8];
    std::snprintf(wanted, sizeof wanted, ":%04X", port);
    while (std::getline(table, line)) {
      if (line.find(wanted) != std::string::npos && line.find(wanted) < 20) return true;
    }
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// ---------------------------------------------------------------------------
// Senders

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

// An RFC 5424 line of about 130 bytes carrying its sequence number.
std::string syslog_line(std::uint64_t sequence) {
  char line[160];
  int n = std::snprintf(line, sizeof line,
                        "<13>1 2026-12-16T12:00:00.000Z bench-host bench 4242 ID47 - seq=%010llu "
                        "the quick brown fox jumps over the lazy dog again",
                        static_cast<unsigned long long>(sequence));
  return std::string(line, static_cast<std::size_t>(n));
}

void put_u16(std::vector<std::uint8_t>& out, std::size_t at, std::uint16_t v) {
  out[at] = static_cast<std::uint8_t>(v >> 8);
  out[at + 1] = static_cast<std::uint8_t>(v);
}
void put_u32(std::vector<std::uint8_t>& out, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
}

// A NetFlow v5 datagram of 30 records whose dOctets are the sequence numbers from
// `first` on.
std::vector<std::uint8_t> v5_datagram(std::uint64_t first, std::uint32_t flow_sequence,
                                      std::size_t records = kFlowsPerDatagram) {
  std::vector<std::uint8_t> out(24 + 48 * records, 0);
  put_u16(out, 0, 5);
  put_u16(out, 2, static_cast<std::uint16_t>(records));
  put_u32(out, 4, 100000);
  put_u32(out, 8, 1765886400);
  put_u32(out, 16, flow_sequence);
  for (std::size_t i = 0; i < records; ++i) {
    std::size_t r = 24 + 48 * i;
    put_u32(out, r, 0x0A000001 + static_cast<std::uint32_t>(i));
    put_u32(out, r + 4, 0xC0000201);
    put_u32(out, r + 16, 1);                                        // dPkts
    put_u32(out, r + 20, static_cast<std::uint32_t>(first + i));    // dOctets: the number
    put_u32(out, r + 24, 1000);
    put_u32(out, r + 28, 2000);
    put_u16(out, r + 32, 40000);
    put_u16(out, r + 34, 443);
    out[r + 38] = 6;
  }
  return out;
}

// Calls `send(count)` with what the rate allows (at most `most` at a time), until
// `total` went; a rate of 0 sends as fast as `send` goes. Returns what was sent.
std::uint64_t paced(std::uint64_t rate, std::uint64_t total, std::uint64_t most,
                    const std::function<std::uint64_t(std::uint64_t)>& send) {
  const auto start = Clock::now();
  std::uint64_t sent = 0;
  while (sent < total) {
    std::uint64_t due = total;
    if (rate > 0) {
      auto elapsed = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count();
      due = std::min<std::uint64_t>(total, rate * static_cast<std::uint64_t>(elapsed) / 1000000 + 1);
      if (due <= sent) {
        std::this_thread::sleep_for(200us);
        continue;
      }
    }
    std::uint64_t n = send(std::min<std::uint64_t>(due - sent, most));
    if (n == 0) break;
    sent += n;
  }
  return sent;
}

double seconds_between(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

// Writes `value` as `width` decimal digits, zero-padded, at `at`.
void put_digits(char* at, int width, std::uint64_t value) {
  for (int d = width - 1; d >= 0; --d, value /= 10) at[d] = static_cast<char>('0' + value % 10);
}

constexpr int kSequenceDigits = 10;

// A numbered datagram written once from a template: `patch` fills in only the
// numbers of message `index`.
struct DatagramKind {
  std::vector<std::uint8_t> payload;
  std::uint16_t port = 0;
  std::size_t digits_at = 0;  // syslog: where the sequence digits stand
  void (*patch)(const DatagramKind& kind, std::uint8_t* payload, std::uint64_t index) = nullptr;
  std::uint64_t items_per_message = 1;
  // What one sender thread offers at most on this machine (loopback sends carry the
  // receiving socket's work too); above it the load is split over more threads.
  std::uint64_t per_thread_rate = 0;
};

DatagramKind syslog_datagrams() {
  const std::string line = syslog_line(0);
  DatagramKind kind{std::vector<std::uint8_t>(line.begin(), line.end()), kSyslogPort, line.find("seq=") + 4};
  kind.patch = [](const DatagramKind& k, std::uint8_t* payload, std::uint64_t index) {
    put_digits(reinterpret_cast<char*>(payload) + k.digits_at, kSequenceDigits, index);
  };
  kind.per_thread_rate = kSyslogDatagramsPerThread;
  return kind;
}

DatagramKind flow_datagrams() {
  DatagramKind kind{v5_datagram(0, 0), kFlowPort};
  kind.patch = [](const DatagramKind&, std::uint8_t* payload, std::uint64_t index) {
    const auto first = static_cast<std::uint32_t>(index * kFlowsPerDatagram);
    auto put = [](std::uint8_t* at, std::uint32_t v) {
      at[0] = static_cast<std::uint8_t>(v >> 24);
      at[1] = static_cast<std::uint8_t>(v >> 16);
      at[2] = static_cast<std::uint8_t>(v >> 8);
      at[3] = static_cast<std::uint8_t>(v);
    };
    put(payload + 16, first);  // flow_sequence
    for (std::size_t i = 0; i < kFlowsPerDatagram; ++i) put(payload + 24 + 48 * i + 20, first + static_cast<std::uint32_t>(i));
  };
  kind.items_per_message = kFlowsPerDatagram;
  kind.per_thread_rate = kFlowDatagramsPerThread;
  return kind;
}

// One of `threads` datagram senders. The messages are cut into bursts of kBurst;
// thread `t` sends bursts t, t + threads, ..., each once its time has come (burst k
// is due k * kBurst / rate seconds after `start`), so the threads share the rate
// evenly, every number is sent exactly once, and a number still tells when in the
// step it was due. Answers how many messages this thread sent.
std::uint64_t send_datagram_share(const DatagramKind& kind, std::uint64_t rate, std::uint64_t total, unsigned thread,
                                  unsigned threads, Clock::time_point start) {
  constexpr std::size_t kBurst = 128;
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in to = loopback(kind.port);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) die("sender socket");
  const std::size_t size = kind.payload.size();
  std::vector<std::uint8_t> payloads(kBurst * size);
  std::vector<iovec> vectors(kBurst);
  std::vector<mmsghdr> messages(kBurst);
  for (std::size_t i = 0; i < kBurst; ++i) {
    std::memcpy(payloads.data() + i * size, kind.payload.data(), size);
    vectors[i] = {payloads.data() + i * size, size};
    messages[i].msg_hdr.msg_iov = &vectors[i];
    messages[i].msg_hdr.msg_iovlen = 1;
  }
  std::uint64_t sent = 0;
  for (std::uint64_t burst = thread; burst * kBurst < total; burst += threads) {
    const std::uint64_t first = burst * kBurst;
    if (rate > 0) {
      const auto due = start + std::chrono::duration_cast<Clock::duration>(
                                   std::chrono::duration<double>(static_cast<double>(first) / static_cast<double>(rate)));
      std::this_thread::sleep_until(due);  // late by the timer's slack at most; the next are due by the clock
    }
    const std::size_t count = static_cast<std::size_t>(std::min<std::uint64_t>(kBurst, total - first));
    for (std::size_t i = 0; i < count; ++i) kind.patch(kind, payloads.data() + i * size, first + i);
    for (std::size_t done = 0; done < count;) {
      int n = ::sendmmsg(fd, messages.data() + done, static_cast<unsigned>(count - done), 0);
      if (n <= 0) {
        if (errno == EAGAIN || errno == ENOBUFS || errno == EINTR || errno == ECONNREFUSED) continue;
        die("sendmmsg");
      }
      done += static_cast<std::size_t>(n);
    }
    sent += count;
  }
  ::close(fd);
  return sent;
}

struct Load {
  std::string kind;  // syslog-udp, syslog-tcp, netflow
  std::uint64_t rate = 0;  // messages (lines or datagrams) a second; 0 unpaced
  int connections = 1;
};

// What the sender did: items (lines or flows) and messages (lines or datagrams)
// offered, and when it was done, from its start.
struct Offered {
  std::uint64_t items = 0;
  std::uint64_t messages = 0;
  double seconds = 0;
  unsigned threads = 0;
  double busiest = 0;  // the busiest sender thread's CPU time over its wall time
};

// Runs `send` on a sender thread and keeps the share of a core it used: near 1, the
// sender rather than the collector may have set the pace.
void measured(const std::function<void()>& send, std::mutex& mutex, double& busiest) {
  const auto start = Clock::now();
  const double cpu = thread_cpu_seconds();
  send();
  const double share = (thread_cpu_seconds() - cpu) / std::max(1e-9, seconds_between(start, Clock::now()));
  std::lock_guard lock(mutex);
  busiest = std::max(busiest, share);
}

unsigned g_sender_threads = 0;  // --senders: datagram sender threads; 0 chooses from the rate

// Offers the load.
Offered offer(const Load& load, std::uint64_t seconds) {
  const std::uint64_t messages = (load.rate > 0 ? load.rate : 500000) * seconds;
  const auto start = Clock::now();
  std::vector<std::thread> senders;
  std::atomic<std::uint64_t> offered{0};
  Offered out;
  std::mutex mutex;
  if (load.kind == "syslog-udp" || load.kind == "netflow") {
    const DatagramKind kind = load.kind == "netflow" ? flow_datagrams() : syslog_datagrams();
    unsigned threads = g_sender_threads;
    if (threads == 0) {
      threads = load.rate == 0 ? 1
                               : static_cast<unsigned>((load.rate + kind.per_thread_rate - 1) / kind.per_thread_rate);
    }
    for (unsigned t = 0; t < threads; ++t) {
      senders.emplace_back([&, t] {
        measured([&] { offered += send_datagram_share(kind, load.rate, messages, t, threads, start); }, mutex,
                 out.busiest);
      });
    }
    for (auto& s : senders) s.join();
    out.messages = offered.load();
    out.items = out.messages * kind.items_per_message;
    out.threads = threads;
    out.seconds = seconds_between(start, Clock::now());
    return out;
  }
  // TCP: the lines are split over the connections, each a run of numbers of its own
  // paced at its share.
  const auto connections = static_cast<std::uint64_t>(load.connections);
  for (std::uint64_t c = 0; c < connections; ++c) {
    senders.emplace_back([&, c] { measured([&] {
      int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in to = loopback(kSyslogPort);
      if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) die("connect");
      const std::uint64_t first = messages * c / connections;
      const std::uint64_t share = messages * (c + 1) / connections - first;
      std::uint64_t next = first;
      // The lines are written once from one template, only their numbers filled in:
      // at a million lines a second the sender must not be what sets the pace.
      constexpr std::uint64_t kMostLines = 4096;
      const std::string line = syslog_line(0) + "\n";
      const std::size_t digits = line.find("seq=") + 4;
      std::string text;
      for (std::uint64_t i = 0; i < kMostLines; ++i) text += line;
      auto sent = paced(load.rate / connections, share, kMostLines, [&](std::uint64_t n) {
        for (std::uint64_t i = 0; i < n; ++i) put_digits(text.data() + i * line.size() + digits, kSequenceDigits, next + i);
        for (std::size_t off = 0, length = n * line.size(); off < length;) {
          ssize_t w = ::send(fd, text.data() + off, length - off, MSG_NOSIGNAL);
          if (w <= 0) die("send");
          off += static_cast<std::size_t>(w);
        }
        next += n;
        return n;
      });
      offered += sent;
      ::close(fd);
    }, mutex, out.busiest); });
  }
  for (auto& t : senders) t.join();
  out.messages = out.items = offered.load();
  out.threads = static_cast<unsigned>(connections);
  out.seconds = seconds_between(start, Clock::now());
  return out;
}

// ---------------------------------------------------------------------------
// The collectors under test

// Datagrams the kernel dropped because a socket's queue was full (this network
// namespace's count), so a loss shows where it happened.
std::uint64_t udp_receive_buffer_errors() {
  std::ifstream snmp("/proc/net/snmp");
  std::string names;
  std::string values;
  while (std::getline(snmp, names) && std::getline(snmp, values)) {
    if (!names.starts_with("Udp:")) continue;
    std::istringstream n(names);
    std::istringstream v(values);
    std::string name;
    std::string value;
    while (n >> name && v >> value) {
      if (name == "RcvbufErrors") return std::stoull(value);
    }
  }
  return 0;
}

struct Outcome {
  std::uint64_t kernel_drops = 0;
  std::uint64_t offered = 0;
  std::uint64_t delivered = 0;
  std::uint64_t items = 0;
  std::vector<std::uint64_t> missing_by_slice{};
  double peak_rss_mib = 0;
  double cpu_seconds = 0;
  int exit_status = 0;
  // From the first item offered: when the sender was done (a stream sender is slowed
  // while the collector holds it back) and when the last item was delivered.
  double sent_seconds = 0;
  double delivered_seconds = 0;
  std::uint64_t messages = 0;  // lines or datagrams the sender offered
  unsigned sender_threads = 0;
  double sender_busiest = 0;
  double ingest_busiest = 0;  // the busiest ingest connection's share of a core
  double neighbour_cores = 0;  // what the busy neighbour really kept busy
};

void take_offer(Outcome& outcome, const Offered& offered) {
  outcome.offered = offered.items;
  outcome.messages = offered.messages;
  outcome.sent_seconds = offered.seconds;
  outcome.sender_threads = offered.threads;
  outcome.sender_busiest = offered.busiest;
}

// Waits until `delivered()` reaches `offered` or stops growing for longer than a
// flush period; answers when it last grew.
Clock::time_point wait_for_delivery(std::uint64_t offered, const std::function<std::uint64_t()>& delivered) {
  auto last_change = Clock::now();
  std::uint64_t last = delivered();
  while (last < offered && Clock::now() - last_change < 7s) {
    std::this_thread::sleep_for(100ms);
    std::uint64_t now = delivered();
    if (now != last) last_change = Clock::now();
    last = now;
  }
  return last_change;
}

// The collector reads only once its forwarder is ready (until then the kernel holds
// what arrives), so a step starts once one batch has gone through: 200 lines without
// a sequence number, or 200 flows whose numbers lie beyond every step's.
void warm_up(bool flows, const Ingest& ingest) {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in to = loopback(flows ? kFlowPort : kSyslogPort);
  const std::string line = "<134>1 - bench-host bench - - - warm-up";
  for (std::uint64_t i = 0; i < (flows ? 10 : 200); ++i) {
    auto payload = flows ? v5_datagram(0xFFFF0000u + i * 20, static_cast<std::uint32_t>(i * 20), 20)
                         : std::vector<std::uint8_t>(line.begin(), line.end());
    ::sendto(fd, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  }
  ::close(fd);
  const auto give_up = Clock::now() + 30s;
  while (ingest.posts() == 0 && Clock::now() < give_up) std::this_thread::sleep_for(1ms);
  if (ingest.posts() == 0) die("the collector delivered nothing while warming up");
  std::this_thread::sleep_for(100ms);
}

Outcome run_agent(const fs::path& agent, const Load& load, std::uint64_t seconds, const fs::path& scratch) {
  SequenceCounter counter;
  Ingest ingest(counter);
  const bool flows = load.kind == "netflow";
  ingest.set_marker(flows ? "\"bytes\":" : "seq=");
  const std::string url = "http://127.0.0.1:" + std::to_string(kIngestPort) + "/ingest";
  std::vector<std::string> arguments =
      flows ? std::vector<std::string>{agent.string(), "--mode", "netflow-collector", "--netflow-url", url,
                                       "--netflow-bind", "127.0.0.1:" + std::to_string(kFlowPort)}
            : std::vector<std::string>{agent.string(), "--mode", "syslog-collector", "--syslog-url", url,
                                       "--syslog-bind", "127.0.0.1:" + std::to_string(kSyslogPort)};
  const std::uint64_t expected = (load.rate > 0 ? load.rate : 500000) * seconds * (flows ? kFlowsPerDatagram : 1);
  counter.reset(expected);
  Process collector = Process::start(arguments, scratch / "agent.log");
  if (!wait_for_port(flows ? kFlowPort : kSyslogPort, flows ? SOCK_DGRAM : SOCK_STREAM)) die("agent did not listen");
  warm_up(flows, ingest);
  counter.reset(expected);
  Outcome outcome;
  const std::uint64_t drops_before = udp_receive_buffer_errors();
  const auto started = Clock::now();
  take_offer(outcome, offer(load, seconds));
  outcome.delivered_seconds =
      seconds_between(started, wait_for_delivery(outcome.offered, [&] { return counter.distinct(); }));
  outcome.kernel_drops = udp_receive_buffer_errors() - drops_before;
  outcome.peak_rss_mib = collector.peak_rss_mib();
  outcome.exit_status = collector.stop();
  outcome.cpu_seconds = collector.cpu_seconds;
  ingest.finish();
  outcome.ingest_busiest = ingest.busiest();
  outcome.delivered = counter.distinct();
  outcome.items = counter.items();
  if (outcome.delivered < outcome.offered) outcome.missing_by_slice = counter.missing_by_slice(outcome.offered, 10);
  return outcome;
}

// Counts the numbers in a growing file, reading each time only the whole lines added
// since the last call, so watching a peer's output costs little beside the peer.
class FileTail {
 public:
  FileTail(fs::path file, std::string_view marker, SequenceCounter& counter)
      : file_(std::move(file)), marker_(marker), counter_(counter), buffer_(4 * 1024 * 1024) {}
  std::uint64_t count() {
    std::ifstream in(file_, std::ios::binary);
    if (!in) return counter_.distinct();
    in.seekg(static_cast<std::streamoff>(offset_));
    while (in) {
      in.read(buffer_.data() + kept_, static_cast<std::streamsize>(buffer_.size() - kept_));
      const std::size_t have = kept_ + static_cast<std::size_t>(in.gcount());
      if (have == kept_) break;
      offset_ += have - kept_;
      const std::string_view text(buffer_.data(), have);
      const std::size_t whole = text.rfind('\n') == std::string_view::npos ? 0 : text.rfind('\n') + 1;
      scan_numbers(text.substr(0, whole), marker_, counter_);
      kept_ = have - whole;  // a line not yet ended waits for the next call
      std::memmove(buffer_.data(), buffer_.data() + whole, kept_);
      if (kept_ == buffer_.size()) buffer_.resize(buffer_.size() * 2);
    }
    return counter_.distinct();
  }

 private:
  fs::path file_;
  std::string marker_;
  SequenceCounter& counter_;
  std::vector<char> buffer_;
  std::size_t offset_ = 0;  // bytes of the file read
  std::size_t kept_ = 0;    // bytes read but not yet counted
};

std::optional<Outcome> run_rsyslog(const Load& load, std::uint64_t seconds, const fs::path& scratch) {
  if (!fs::exists("/usr/sbin/rsyslogd")) return std::nullopt;
  fs::create_directories(scratch / "rsyslog");
  const fs::path out = scratch / "rsyslog" / "lines.log";
  fs::remove(out);
  std::ofstream conf(scratch / "rsyslog" / "rsyslog.conf");
  conf << "global(workDirectory=\"" << (scratch / "rsyslog").string() << "\")\n";
  if (load.kind == "syslog-udp") {
    conf << "module(load=\"imudp\")\ninput(type=\"imudp\" address=\"127.0.0.1\" port=\"" << kSyslogPort
         << "\" rcvbufSize=\"" << kPeerReceiveBuffer << "\")\n";
  } else {
    conf << "module(load=\"imtcp\")\ninput(type=\"imtcp\" address=\"127.0.0.1\" port=\"" << kSyslogPort << "\")\n";
  }
  conf << "*.* action(type=\"omfile\" file=\"" << out.string() << "\")\n";
  conf.close();
  Process peer = Process::start({"/usr/sbin/rsyslogd", "-n", "-f", (scratch / "rsyslog" / "rsyslog.conf").string(),
                                 "-i", (scratch / "rsyslog" / "rsyslogd.pid").string()},
                                scratch / "rsyslog" / "stderr.log");
  if (!wait_for_port(kSyslogPort, load.kind == "syslog-udp" ? SOCK_DGRAM : SOCK_STREAM)) die("rsyslogd did not listen");
  Outcome outcome;
  const std::uint64_t expected = (load.rate > 0 ? load.rate : 500000) * seconds;
  const std::uint64_t drops_before = udp_receive_buffer_errors();
  const auto started = Clock::now();
  take_offer(outcome, offer(load, seconds));
  SequenceCounter counter;
  counter.reset(expected);
  FileTail lines(out, "seq=", counter);
  const auto delivered_at = wait_for_delivery(outcome.offered, [&] { return lines.count(); });
  outcome.delivered_seconds = seconds_between(started, delivered_at);
  outcome.kernel_drops = udp_receive_buffer_errors() - drops_before;
  outcome.peak_rss_mib = peer.peak_rss_mib();
  outcome.exit_status = peer.stop();
  outcome.cpu_seconds = peer.cpu_seconds;
  outcome.delivered = lines.count();
  outcome.items = counter.items();
  return outcome;
}

std::optional<Outcome> run_nfcapd(const Load& load, std::uint64_t seconds, const fs::path& scratch) {
  if (!fs::exists("/usr/bin/nfcapd") || !fs::exists("/usr/bin/nfdump")) return std::nullopt;
  const fs::path dir = scratch / "nfcapd";
  fs::remove_all(dir);
  fs::create_directories(dir);
  Process peer = Process::start({"/usr/bin/nfcapd", "-w", dir.string(), "-b", "127.0.0.1", "-p",
                                 std::to_string(kFlowPort), "-B", std::to_string(kPeerReceiveBuffer), "-t", "3600"},
                                scratch / "nfcapd.log");
  if (!wait_for_port(kFlowPort, SOCK_DGRAM)) die("nfcapd did not listen");
  Outcome outcome;
  const std::uint64_t drops_before = udp_receive_buffer_errors();
  take_offer(outcome, offer(load, seconds));
  std::this_thread::sleep_for(3s);
  outcome.kernel_drops = udp_receive_buffer_errors() - drops_before;
  outcome.peak_rss_mib = peer.peak_rss_mib();
  outcome.exit_status = peer.stop();
  outcome.cpu_seconds = peer.cpu_seconds;
  // nfcapd writes its file at the stop: the byte counts (our numbers), one a line.
  const fs::path listing = scratch / "nfdump.txt";
  Process dump = Process::start({"/bin/sh", "-c", "/usr/bin/nfdump -R '" + dir.string() +
                                                      "' -q -N -o 'fmt:%byt' > '" + listing.string() + "'"},
                                scratch / "nfdump.log");
  int status = 0;
  ::waitpid(dump.pid, &status, 0);
  SequenceCounter counter;
  counter.reset(outcome.offered);
  std::ifstream in(listing);
  std::string line;
  while (std::getline(in, line)) {
    std::uint64_t value = 0;
    auto begin = line.find_first_not_of(' ');
    if (begin == std::string::npos) continue;
    if (std::from_chars(line.data() + begin, line.data() + line.size(), value).ec == std::errc{}) counter.count(value);
  }
  outcome.delivered = counter.distinct();
  outcome.items = counter.items();
  return outcome;
}

// A competing process that keeps `threads` cores busy while it lives: the benchmark
// binary itself, started with "--spin N".
class BusyNeighbour {
 public:
  BusyNeighbour(const fs::path& self, int threads) {
    if (threads <= 0) return;
    std::string count = std::to_string(threads);
    std::string program = self.string();
    char* argv[] = {program.data(), const_cast<char*>("--spin"), count.data(), nullptr};
    if (::posix_spawn(&pid_, program.c_str(), nullptr, nullptr, argv, environ) != 0) die("start the busy neighbour");
  }
  ~BusyNeighbour() { stop(); }
  // Kills the neighbour and answers how many cores it kept busy on average while it
  // lived (its CPU time over its lifetime), so a run shows the competition was real.
  double stop() {
    if (pid_ <= 0) return 0;
    ::kill(pid_, SIGKILL);
    int status = 0;
    rusage usage{};
    ::wait4(pid_, &status, 0, &usage);
    pid_ = -1;
    const double cpu = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                       static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    return cpu / seconds_between(started_, Clock::now());
  }
  BusyNeighbour(const BusyNeighbour&) = delete;
  BusyNeighbour& operator=(const BusyNeighbour&) = delete;

 private:
  pid_t pid_ = -1;
  Clock::time_point started_ = Clock::now();
};

// The neighbour's body: `threads` threads spinning until the process is killed.
[[noreturn]] void spin(int threads) {
  std::vector<std::thread> spinners;
  for (int i = 1; i < threads; ++i) {
    spinners.emplace_back([] {
      for (volatile std::uint64_t n = 0;; n = n + 1) {
      }
    });
  }
  for (volatile std::uint64_t n = 0;; n = n + 1) {
  }
}

void print_row(const std::string& who, const Load& load, const Outcome& o) {
  const double lost = o.offered ? 100.0 * static_cast<double>(o.offered - std::min(o.offered, o.delivered)) /
                                      static_cast<double>(o.offered)
                                : 0;
  const double cpu_per_million =
      o.offered ? o.cpu_seconds / (static_cast<double>(o.offered) / 1e6) : 0;
  const char* items = load.kind == "netflow" ? "flows" : "lines";
  std::printf("%-12s %-11s %9llu/s x%-2d offered %10llu delivered %10llu lost %9llu (%6.2f%%) duplicated %7llu "
              "peak RSS %7.1f MiB CPU %5.1f s (%6.2f s/M %s) exit %d (kernel dropped %llu datagrams)\n",
              who.c_str(), load.kind.c_str(), static_cast<unsigned long long>(load.rate), load.connections,
              static_cast<unsigned long long>(o.offered), static_cast<unsigned long long>(o.delivered),
              static_cast<unsigned long long>(o.offered - std::min(o.offered, o.delivered)), lost,
              static_cast<unsigned long long>(o.items - std::min(o.items, o.delivered)), o.peak_rss_mib, o.cpu_seconds,
              cpu_per_million, items, o.exit_status,
              static_cast<unsigned long long>(o.kernel_drops));
  std::printf("%-12s sent %llu messages in %.2f s by %u sender%s (busiest %.0f%% of a core): %.0f messages/s offered",
              "", static_cast<unsigned long long>(o.messages), o.sent_seconds, o.sender_threads,
              o.sender_threads == 1 ? "" : "s", 100 * o.sender_busiest,
              o.sent_seconds > 0 ? static_cast<double>(o.messages) / o.sent_seconds : 0);
  if (o.messages != o.offered && o.sent_seconds > 0) {
    std::printf(" (%.0f %s/s)", static_cast<double>(o.offered) / o.sent_seconds, items);
  }
  if (o.delivered_seconds > 0) {
    std::printf(", last item delivered after %.2f s (%.0f items/s)", o.delivered_seconds,
                static_cast<double>(o.delivered) / o.delivered_seconds);
  }
  if (o.ingest_busiest > 0) std::printf(", ingest busiest %.0f%% of a core", 100 * o.ingest_busiest);
  if (o.neighbour_cores > 0) std::printf(", neighbour kept %.2f cores busy", o.neighbour_cores);
  std::printf("\n");
  if (!o.missing_by_slice.empty()) {
    std::printf("%-12s lost in each tenth of the step:", "");
    for (auto n : o.missing_by_slice) std::printf(" %llu", static_cast<unsigned long long>(n));
    std::printf("\n");
  }
  std::fflush(stdout);
}

// A network of its own: nothing here reaches or disturbs the machine's.
void enter_private_network() {
  if (::unshare(CLONE_NEWNET) != 0) die("unshare (run as root)");
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  ifreq request{};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  if (::ioctl(fd, SIOCGIFFLAGS, &request) != 0) die("lo flags");
  request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
  if (::ioctl(fd, SIOCSIFFLAGS, &request) != 0) die("lo up");
  ::close(fd);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string_view(argv[1]) == "--spin") spin(std::stoi(argv[2]));
  fs::path agent;
  int busy = 0;
  std::uint64_t seconds = 10;
  std::string only;
  std::optional<std::uint64_t> only_rate;
  std::optional<int> only_connections;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string_view option = argv[i];
    if (option == "--agent") agent = argv[i + 1];
    if (option == "--seconds") seconds = std::stoull(argv[i + 1]);
    if (option == "--only") only = argv[i + 1];
    if (option == "--rate") only_rate = std::stoull(argv[i + 1]);
    if (option == "--connections") only_connections = std::stoi(argv[i + 1]);
    if (option == "--busy") busy = std::stoi(argv[i + 1]);
    if (option == "--senders") g_sender_threads = static_cast<unsigned>(std::stoul(argv[i + 1]));
  }
  if (agent.empty()) {
    std::fprintf(stderr, "usage: %s --agent PATH [--seconds N] [--only syslog-udp|syslog-tcp|netflow] [--rate N] "
                 "[--connections N] [--busy N] [--senders N]\n", argv[0]);
    return 2;
  }
  agent = fs::absolute(agent);
  enter_private_network();
  const fs::path scratch = fs::temp_directory_path() / ("collector-throughput-" + std::to_string(::getpid()));
  fs::create_directories(scratch);
  // The agent's settings and log go to the scratch directory, not the machine's.
  ::setenv("TARVEXO_CONFIG_DIR", (scratch / "config").c_str(), 1);
  ::setenv("TARVEXO_STATE_DIR", (scratch / "state").c_str(), 1);

  const std::vector<Load> loads = {
      {"syslog-udp", 100000, 1}, {"syslog-udp", 500000, 1}, {"syslog-udp", 1000000, 1},
      {"syslog-tcp", 500000, 1}, {"syslog-tcp", 1000000, 1}, {"syslog-tcp", 0, 1},
      {"syslog-tcp", 0, 16},
      {"netflow", 20000, 1},     {"netflow", 100000, 1},    {"netflow", 200000, 1},
  };
  const fs::path self = fs::canonical("/proc/self/exe");
  std::printf("%-12s %-11s %12s    (%llu s a step, %d cores kept busy by a neighbour)\n", "collector", "load", "rate",
              static_cast<unsigned long long>(seconds), busy);
  for (const auto& load : loads) {
    if (!only.empty() && load.kind != only) continue;
    if ((only_rate && load.rate != *only_rate) || (only_connections && load.connections != *only_connections)) continue;
    std::optional<Outcome> ours;
    {
      BusyNeighbour neighbour(self, busy);
      ours = run_agent(agent, load, seconds, scratch);
      ours->neighbour_cores = neighbour.stop();
    }
    print_row("tarvexo", load, *ours);
    std::optional<Outcome> peer;
    {
      BusyNeighbour neighbour(self, busy);
      peer = load.kind == "netflow" ? run_nfcapd(load, seconds, scratch) : run_rsyslog(load, seconds, scratch);
      if (peer) peer->neighbour_cores = neighbour.stop();
    }
    if (peer) print_row(load.kind == "netflow" ? "nfcapd" : "rsyslogd", load, *peer);
  }
  fs::remove_all(scratch);
  return 0;
}
