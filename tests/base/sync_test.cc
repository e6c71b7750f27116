/*
 * Tests the sync primitives. Channel is covered in hand-over (capacity 0), buffered and unbounded
 * modes, with Close and Cancel. Thread reports an escaping exception to a callback and joins when
 * destroyed. WorkerPool and ForEachIndex run work on a bounded number of workers and turn an
 * escaping exception into the error of Wait or of the call. OnceMap builds each key's value once,
 * however many threads ask.
 */
#include "base/sync.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace zorv::base::sync {
namespace {

using namespace std::chrono_literals;

TEST(Channel, HandOverWaitsUntilTaken) {
  // Capacity 0 makes Send block until a receiver takes the value.
  Channel<int> ch(0);
  std::atomic<bool> sent{false};
  std::thread producer([&] {
    EXPECT_TRUE(ch.Send(1));
    sent = true;
  });
  // Gives a wrongly non-blocking Send time to return; sent still being false shows that it waits.
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(sent.load());
  EXPECT_EQ(ch.Receive(), 1);
  producer.join();
  EXPECT_TRUE(sent.load());
}

TEST(Channel, CloseWakesAWaitingReceiverAndRefusesSenders) {
  Channel<int> ch(0);
  std::thread closer([&] {
    std::this_thread::sleep_for(20ms);
    ch.Close();
  });
  // A closed and empty channel makes Receive return nullopt rather than block.
  EXPECT_EQ(ch.Receive(), std::nullopt);
  closer.join();
  EXPECT_FALSE(ch.Send(1));
}

TEST(Channel, BufferedKeepsOrderAndDrainsAfterClose) {
  Channel<std::string> ch(3);
  EXPECT_TRUE(ch.Send("a"));
  EXPECT_TRUE(ch.Send("b"));
  // Close refuses new values, but those already buffered are still received in order, followed by
  // nullopt.
  ch.Close();
  EXPECT_FALSE(ch.Send("c"));
  EXPECT_EQ(ch.Receive(), "a");
  EXPECT_EQ(ch.Receive(), "b");
  EXPECT_EQ(ch.Receive(), std::nullopt);
}

TEST(Channel, CancelReleasesABlockedSenderAndDropsValues) {
  Channel<int> ch(1);
  ASSERT_TRUE(ch.Send(1));
  std::thread producer([&] { EXPECT_FALSE(ch.Send(2)); });
  std::this_thread::sleep_for(20ms);
  // Unlike Close, Cancel releases the blocked sender with false and drops the buffered 1, so
  // Receive yields nullopt even though a value was queued.
  ch.Cancel();
  producer.join();
  EXPECT_EQ(ch.Receive(), std::nullopt);
  EXPECT_TRUE(ch.Cancelled());
}

TEST(Channel, UnboundedNeverWaits) {
  // Ten thousand sends with no receiver would stall a bounded channel; kUnbounded queues them all,
  // and TryReceive gets the oldest, 0.
  Channel<int> ch(Channel<int>::kUnbounded);
  for (int i = 0; i < 10000; ++i) ASSERT_TRUE(ch.Send(i));
  EXPECT_EQ(ch.TryReceive(), 0);
}

TEST(Thread, ReportsWhatEscapesAndJoinsOnDestruction) {
  std::string reported;
  std::atomic<bool> ran{false};
  {
    // Leaving the scope destroys t, which joins it, so ran and reported are set before they are
    // checked.
    auto t = Thread::Start(
        "escaping",
        [&] {
          std::this_thread::sleep_for(20ms);
          ran = true;
          throw std::runtime_error("boom");
        },
        [&](std::string_view name, std::string_view what) {
          reported = std::string(name) + ": " + std::string(what);
        });
    ASSERT_TRUE(t);
  }
  EXPECT_TRUE(ran.load());
  EXPECT_EQ(reported, "escaping: boom");
}

TEST(WorkerPool, RunsEveryTaskOnAtMostItsWorkers) {
  std::atomic<int> running{0}, peak{0}, done{0};
  {
    WorkerPool pool(3, "pool");
    for (int i = 0; i < 30; ++i) {
      pool.Submit([&] {
        const int now = ++running;
        int p = peak.load();
        // Raises peak to now only when now is larger; a failed exchange reloads p with the current
        // peak and tries again.
        while (now > p && !peak.compare_exchange_weak(p, now)) {
        }
        std::this_thread::sleep_for(2ms);
        --running;
        ++done;
      });
    }
    EXPECT_TRUE(pool.Wait());
    EXPECT_EQ(done.load(), 30);
  }
  // A peak of three or less shows that no more than three tasks ever ran at once.
  EXPECT_LE(peak.load(), 3);
}

TEST(WorkerPool, ATaskThatThrowsIsHandedToWaitAndDoesNotStopThePool) {
  std::atomic<int> done{0};
  WorkerPool pool(2, "pool");
  pool.Submit([] { throw std::runtime_error("x"); });
  for (int i = 0; i < 5; ++i) pool.Submit([&] { ++done; });
  auto waited = pool.Wait();
  EXPECT_EQ(done.load(), 5);
  ASSERT_FALSE(waited);
  // The error reads as the pool's name, a colon, then the exception's what().
  EXPECT_EQ(waited.error().message(), "pool: x");
  // Handed over once: the next round starts clean.
  pool.Submit([&] { ++done; });
  EXPECT_TRUE(pool.Wait());
}

TEST(ForEachIndex, VisitsEveryIndexOnce) {
  std::vector<std::atomic<int>> hits(1000);
  EXPECT_TRUE(ForEachIndex(hits.size(), 4, [&](size_t i) { ++hits[i]; }));
  for (auto& h : hits) EXPECT_EQ(h.load(), 1);
  // With zero indices the function is never called.
  EXPECT_TRUE(ForEachIndex(0, 4, [&](size_t) { FAIL(); }));
}

TEST(ForEachIndex, AnEscapeIsTheResultAndTheOtherCallsStillRun) {
  for (size_t workers : {1u, 4u}) {
    std::atomic<int> ran{0};
    auto r = ForEachIndex(
        100, workers,
        [&](size_t i) {
          ++ran;
          if (i == 7) throw std::length_error("too long");
          // A thrown int is not a std::exception and reads as "unknown exception". Which failure
          // is reported is left open, so either message passes, and all 100 calls still run.
          if (i == 9) throw 3;
        },
        "named");
    EXPECT_EQ(ran.load(), 100);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message() == "named: too long" ||
                r.error().message() == "named: unknown exception")
        << r.error().message();
  }
}

TEST(OnceMap, MakesEachKeyOnceWhileManyThreadsAsk) {
  OnceMap<std::string, int> map;
  std::atomic<int> made{0};
  auto all = ForEachIndex(64, 8, [&](size_t i) {
    const std::string key = i % 2 ? "odd" : "even";
    // Get returns a reference to the stored value. With the maker held up for 5 ms, other callers
    // on the same key wait instead of making again, so made ends at 2.
    const int& v = map.Get(key, [&] {
      ++made;
      std::this_thread::sleep_for(5ms);  // later callers arrive while it is being made
      return static_cast<int>(key.size());
    });
    EXPECT_EQ(v, static_cast<int>(key.size()));
  });
  EXPECT_TRUE(all);
  EXPECT_EQ(made.load(), 2);
}

TEST(OnceMap, AMakerThatThrowsLeavesTheKeyForTheNextCaller) {
#if defined(__SANITIZE_THREAD__)
  // std::call_once runs the maker inside pthread_once, which ThreadSanitizer replaces with one of
  // its own: when the maker throws, that one leaves its flag "running" and the next caller spins
  // for ever. glibc's, the one the program runs on, resets the flag as the exception passes.
  GTEST_SKIP() << "ThreadSanitizer's pthread_once does not survive a throwing maker";
#endif
  OnceMap<int, int> map;
  EXPECT_THROW(map.Get(1, []() -> int { throw std::runtime_error("x"); }), std::runtime_error);
  // The throw from the first call left no value, so this call's maker runs and stores 7; the next
  // Get gets that 7 without running its own maker.
  EXPECT_EQ(map.Get(1, [] { return 7; }), 7);
  EXPECT_EQ(map.Get(1, [] { return 8; }), 7);
}

}  // namespace
}  // namespace zorv::base::sync
