#include "platform/datagram_drain.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

namespace tarvexo::platform {
namespace {
namespace asio = boost::asio;
using asio::ip::udp;
using boost::system::error_code;
using namespace std::chrono_literals;

constexpr auto kPatience = 5s;  // how long a test waits for something that should happen

struct Taken {
  std::string sender;
  std::string bytes;
  bool operator==(const Taken&) const = default;
};

// One receiving socket on loopback whose drain runs on a single-threaded context, so
// that every step happens where the test drives it. Datagrams sent to it are in its
// queue when `send` returns.
struct Rig {
  asio::io_context context;
  udp::socket socket{context, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  // Kept, since the socket is out of Asio's hands while the drain reads a spell.
  udp::endpoint address = socket.local_endpoint();
  DatagramBatch batch;
  std::vector<Taken> taken;
  std::optional<error_code> ended;
  asio::cancellation_signal stop;

  explicit Rig(std::size_t per_batch, std::size_t datagram_bytes = 64) : batch(per_batch, datagram_bytes) {}

  void send(const std::string& from, const std::string& bytes) {
    udp::socket sender(context, udp::endpoint(asio::ip::make_address(from), 0));
    sender.send_to(asio::buffer(bytes), address);
  }

  // Starts the drain; `after_batch` decides after each batch, `taken` is filled.
  void start(std::size_t batches_per_turn, AfterDatagramBatch after_batch) {
    start(DatagramDrainPacing{.batches_per_turn = batches_per_turn}, std::move(after_batch));
  }
  void start(DatagramDrainPacing pacing, AfterDatagramBatch after_batch) {
    auto take = [this](const asio::ip::address& sender, std::span<const std::uint8_t> bytes) {
      taken.push_back({sender.to_string(), std::string(bytes.begin(), bytes.end())});
    };
    asio::co_spawn(context, run_datagram_drain(socket, batch, pacing, std::move(take), std::move(after_batch)),
                   asio::bind_cancellation_slot(stop.slot(), [this](std::exception_ptr, error_code end) {
                     ended = end;
                   }));
  }

  // Runs the context until the drain has ended (or the patience ran out).
  void run_to_end() {
    context.restart();
    context.run_for(kPatience);
  }
};

// The drain reads on until the test has seen `count` datagrams, then is stopped.
AfterDatagramBatch stop_after(Rig& rig, std::size_t count) {
  return [&rig, count] {
    if (rig.taken.size() >= count) rig.stop.emit(asio::cancellation_type::terminal);
    return DatagramDrainNext::read_on;
  };
}

TEST(DatagramDrain, HandsOverEveryDatagramWithItsSenderInOrder) {
  Rig rig(4, 16);
  std::vector<Taken> sent;
  for (int i = 0; i < 11; ++i) {
    std::string from = i % 3 == 0 ? "127.0.0.2" : "127.0.0.1";
    std::string bytes = "datagram " + std::to_string(i);
    rig.send(from, bytes);
    sent.push_back({from, bytes});
  }
  rig.send("127.0.0.1", std::string(20, 'x'));  // longer than a slot: its first 16 bytes
  sent.push_back({"127.0.0.1", std::string(16, 'x')});

  // The stop arrives in the middle of a wake: the wake's datagrams are all handed over.
  rig.start(8, stop_after(rig, sent.size()));
  rig.run_to_end();
  EXPECT_EQ(rig.taken, sent);
  EXPECT_EQ(rig.ended, asio::error::operation_aborted);
}

// A turn takes at most `batches_per_turn` batches; the other handlers of the context
// have their turn before the rest of the queue is read.
TEST(DatagramDrain, AWakeEndsAfterItsBatchesAndOtherWorkHasATurn) {
  constexpr std::size_t kPerBatch = 2;
  constexpr std::size_t kBatchesPerTurn = 3;
  constexpr std::size_t kSent = 20;
  Rig rig(kPerBatch);
  for (std::size_t i = 0; i < kSent; ++i) rig.send("127.0.0.1", std::to_string(i));

  // A handler that posts itself again and again notes how many datagrams were taken
  // at each of its turns.
  std::vector<std::size_t> seen_at_turn;
  std::function<void()> turn = [&] {
    seen_at_turn.push_back(rig.taken.size());
    if (rig.taken.size() < kSent) asio::post(rig.context, turn);
  };
  asio::post(rig.context, turn);
  rig.start(kBatchesPerTurn, stop_after(rig, kSent));
  rig.run_to_end();

  ASSERT_EQ(rig.taken.size(), kSent);
  ASSERT_FALSE(seen_at_turn.empty());
  EXPECT_EQ(seen_at_turn.back(), kSent);
  for (std::size_t i = 1; i < seen_at_turn.size(); ++i) {
    EXPECT_LE(seen_at_turn[i] - seen_at_turn[i - 1], kPerBatch * kBatchesPerTurn) << "at turn " << i;
  }
}

TEST(DatagramDrain, APauseReturnsAndLeavesTheRestInTheQueue) {
  Rig rig(4);
  for (int i = 0; i < 10; ++i) rig.send("127.0.0.1", std::to_string(i));

  rig.start(100, [] { return DatagramDrainNext::pause; });
  rig.run_to_end();
  EXPECT_EQ(rig.ended, error_code{});
  ASSERT_EQ(rig.taken.size(), 4u);

  rig.ended.reset();
  rig.start(100, stop_after(rig, 10));
  rig.run_to_end();
  ASSERT_EQ(rig.taken.size(), 10u);
  EXPECT_EQ(rig.taken.back().bytes, "9");
}

// Datagrams that come after the busy spell ended (its gathering pause found the queue
// empty) wake the drain again, and whichever way it ends, the socket is back in the
// owner's hands, open and watched.
TEST(DatagramDrain, DatagramsAfterAQuietMomentWakeItAgain) {
  Rig rig(4);
  for (int i = 0; i < 6; ++i) rig.send("127.0.0.1", std::to_string(i));
  asio::steady_timer later(rig.context, 50ms);  // long after the spell's last turn
  later.async_wait([&](error_code) {
    for (int i = 6; i < 9; ++i) rig.send("127.0.0.1", std::to_string(i));
  });
  rig.start(DatagramDrainPacing{.batches_per_turn = 1, .gather_pause = 1ms}, stop_after(rig, 9));
  rig.run_to_end();
  ASSERT_EQ(rig.taken.size(), 9u);
  EXPECT_EQ(rig.taken.back().bytes, "8");
  EXPECT_EQ(rig.ended, asio::error::operation_aborted);
  EXPECT_TRUE(rig.socket.is_open());

  // Paused in the middle of a spell: the socket is back, and the next drain finds the rest.
  for (int i = 0; i < 6; ++i) rig.send("127.0.0.1", "again " + std::to_string(i));
  rig.ended.reset();
  rig.start(DatagramDrainPacing{.batches_per_turn = 4, .gather_pause = 1ms}, [] { return DatagramDrainNext::pause; });
  rig.run_to_end();
  EXPECT_EQ(rig.ended, error_code{});
  ASSERT_TRUE(rig.socket.is_open());
  rig.ended.reset();
  rig.start(DatagramDrainPacing{.batches_per_turn = 4, .gather_pause = 1ms}, stop_after(rig, 15));
  rig.run_to_end();
  ASSERT_EQ(rig.taken.size(), 15u);
  EXPECT_EQ(rig.taken.back().bytes, "again 5");
}

// However the owner stops it, the drain ends with operation_aborted and hands over
// nothing that arrives afterwards.
TEST(DatagramDrain, StopsWhenCancelledOrClosedWithoutTakingMore) {
  struct Case {
    const char* name;
    bool before_it_runs;  // the stop comes before the drain had its first turn
    bool by_closing;      // the socket is closed instead of the drain cancelled
  };
  const Case cases[] = {
      {"cancelled while waiting", false, false},
      {"cancelled before its first turn", true, false},
      {"socket closed while waiting", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig(4);
    rig.start(4, [] { return DatagramDrainNext::read_on; });
    auto stop = [&] {
      if (c.by_closing) {
        rig.socket.close();
      } else {
        rig.stop.emit(asio::cancellation_type::terminal);
      }
    };
    if (c.before_it_runs) {
      stop();
      rig.send("127.0.0.1", "after the stop");
    } else {
      rig.context.poll();  // the drain now waits for the socket
      ASSERT_FALSE(rig.ended.has_value());
      stop();
      if (!c.by_closing) rig.send("127.0.0.1", "after the stop");
    }
    rig.run_to_end();
    EXPECT_EQ(rig.ended, asio::error::operation_aborted);
    EXPECT_TRUE(rig.taken.empty());
  }
}

TEST(DatagramDrain, AReceiveErrorEndsTheDrainWithIt) {
  Rig rig(4);
  // A datagram to a port nobody listens on comes back as "port unreachable", which the
  // connected socket reports on its next receive.
  udp::endpoint nobody;
  {
    udp::socket closed(rig.context, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    nobody = closed.local_endpoint();
  }
  rig.socket.connect(nobody);
  rig.socket.send(asio::buffer(std::string_view("hello")));

  rig.start(4, [] { return DatagramDrainNext::read_on; });
  rig.run_to_end();
  EXPECT_EQ(rig.ended, boost::system::errc::connection_refused);
  EXPECT_TRUE(rig.taken.empty());
}

}  // namespace
}  // namespace tarvexo::platform
