// A preload library for tests of the whole binary: the monotonic clock of the process
// runs TARVEXO_TEST_CLOCK_SCALE times faster than the real one, so that waits of
// minutes pass in seconds. The binary itself is unchanged: its timers, time-outs and
// elapsed times all read this clock, and the relative timer descriptors that wake
// its event loop are shortened by the same factor. Wall-clock time is left alone, so
// signatures and time stamps stay true.
//
//   LD_PRELOAD=libtarvexo_fast_clock.so TARVEXO_TEST_CLOCK_SCALE=20 tarvexo-agent ...

#include <sys/syscall.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>

namespace {

constexpr std::int64_t kNanosPerSecond = 1'000'000'000;

std::int64_t g_scale = 1;
std::int64_t g_origin = 0;  // real monotonic nanoseconds when the library was loaded

std::int64_t to_nanos(const timespec& t) { return t.tv_sec * kNanosPerSecond + t.tv_nsec; }

timespec from_nanos(std::int64_t n) {
  return timespec{static_cast<time_t>(n / kNanosPerSecond), static_cast<long>(n % kNanosPerSecond)};
}

int real_clock_gettime(clockid_t clock, timespec* out) {
  return static_cast<int>(::syscall(SYS_clock_gettime, clock, out));
}

bool is_monotonic(clockid_t clock) {
  return clock == CLOCK_MONOTONIC || clock == CLOCK_MONOTONIC_RAW ||
         clock == CLOCK_MONOTONIC_COARSE || clock == CLOCK_BOOTTIME;
}

std::int64_t fake_from_real(std::int64_t real) { return g_origin + (real - g_origin) * g_scale; }
std::int64_t real_from_fake(std::int64_t fake) { return g_origin + (fake - g_origin) / g_scale; }

__attribute__((constructor)) void start_fast_clock() {
  if (const char* text = std::getenv("TARVEXO_TEST_CLOCK_SCALE")) {
    const long scale = std::strtol(text, nullptr, 10);
    if (scale > 1) g_scale = scale;
  }
  timespec now{};
  real_clock_gettime(CLOCK_MONOTONIC, &now);
  g_origin = to_nanos(now);
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) int clock_gettime(clockid_t clock, timespec* out) {
  const int status = real_clock_gettime(clock, out);
  if (status == 0 && g_scale > 1 && is_monotonic(clock)) *out = from_nanos(fake_from_real(to_nanos(*out)));
  return status;
}

__attribute__((visibility("default"))) int timerfd_settime(int fd, int flags, const itimerspec* value,
                                                           itimerspec* old_value) {
  itimerspec scaled = *value;
  if (g_scale > 1) {
    const std::int64_t initial = to_nanos(value->it_value);
    if (flags & TFD_TIMER_ABSTIME) {
      // An absolute time already passed stays passed.
      if (initial > g_origin) scaled.it_value = from_nanos(real_from_fake(initial));
    } else if (initial > 0) {
      scaled.it_value = from_nanos(initial / g_scale > 0 ? initial / g_scale : 1);
    }
    const std::int64_t interval = to_nanos(value->it_interval);
    if (interval > 0) scaled.it_interval = from_nanos(interval / g_scale > 0 ? interval / g_scale : 1);
  }
  return static_cast<int>(::syscall(SYS_timerfd_settime, fd, flags, &scaled, old_value));
}

}  // extern "C"
