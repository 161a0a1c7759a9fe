// The event loop, its inbox and the background worker: timers run in order
// and only once, a cancelled one never, a handler may remove itself or
// another, and work from other threads runs on the loop thread.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/unique_fd.h"
#include "prober/background_worker.h"
#include "prober/event_loop.h"
#include "prober/loop_inbox.h"

namespace {

using namespace std::chrono_literals;
using Clock = EventLoop::Clock;

// Passes until `done` holds, for at most 10 s.
template <typename Done>
bool run_until(EventLoop &loop, Done done) {
    const auto limit = Clock::now() + 10s;
    while (!done() && Clock::now() < limit) {
        EXPECT_TRUE(loop.run_once(50ms));
    }
    return done();
}

TEST(EventLoop, TimersRunInDeadlineOrderOnceAndCancelledOnesNever) {
    EventLoop loop;
    ASSERT_TRUE(loop.valid());
    std::vector<int> order;
    const auto start = Clock::now();
    loop.add_timer(start + 30ms, [&] { order.push_back(3); });
    loop.add_timer(start + 10ms, [&] { order.push_back(1); });
    const auto cancelled = loop.add_timer(start + 20ms, [&] { order.push_back(99); });
    loop.add_timer(start + 20ms, [&] { order.push_back(2); });
    loop.add_timer(start + 10ms, [&] { order.push_back(11); });  // same deadline: after the earlier-added one
    loop.cancel(cancelled);
    ASSERT_TRUE(run_until(loop, [&] { return order.size() >= 4; }));
    loop.run_once(40ms);
    EXPECT_EQ(order, (std::vector<int>{1, 11, 2, 3}));
    EXPECT_EQ(loop.timers(), 0u);
    // A due timer is never run before its deadline.
    EXPECT_GE(loop.now() - start, 30ms);
}

TEST(EventLoop, ATimerThatReArmsAtOnceWaitsForTheNextPass) {
    EventLoop loop;
    int runs = 0;
    std::function<void()> again = [&] {
        ++runs;
        loop.add_timer(loop.now(), again);
    };
    loop.add_timer(Clock::now(), again);
    loop.run_once(0ms);
    EXPECT_EQ(runs, 1);
    loop.run_once(0ms);
    EXPECT_EQ(runs, 2);
}

TEST(EventLoop, AHandlerMayUnwatchItselfOrADescriptorReadyInTheSamePass) {
    EventLoop loop;
    int a[2];
    int b[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK, 0, a), 0);
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK, 0, b), 0);
    unique_fd a0(a[0]), a1(a[1]), b0(b[0]), b1(b[1]);
    int a_calls = 0;
    int b_calls = 0;
    // Whichever runs first removes both; the other must not run.
    ASSERT_TRUE(loop.watch(a0.get(), EPOLLIN, [&](uint32_t) {
        ++a_calls;
        loop.unwatch(a0.get());
        loop.unwatch(b0.get());
    }));
    ASSERT_TRUE(loop.watch(b0.get(), EPOLLIN, [&](uint32_t) {
        ++b_calls;
        loop.unwatch(b0.get());
        loop.unwatch(a0.get());
    }));
    ASSERT_EQ(write(a1.get(), "x", 1), 1);
    ASSERT_EQ(write(b1.get(), "y", 1), 1);
    ASSERT_TRUE(loop.run_once(1s));
    EXPECT_EQ(a_calls + b_calls, 1);
    EXPECT_EQ(loop.watched(), 0u);
    EXPECT_TRUE(loop.run_once(10ms));  // nothing left to call
    EXPECT_EQ(a_calls + b_calls, 1);
}

// A timer that falls due while ready descriptors are served runs before the
// next handler, not after them all; one added during the pass waits.
TEST(EventLoop, ATimerDueDuringAPassRunsBetweenItsHandlers) {
    EventLoop loop;
    int a[2];
    int b[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK, 0, a), 0);
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK, 0, b), 0);
    unique_fd a0(a[0]), a1(a[1]), b0(b[0]), b1(b[1]);
    std::vector<std::string> order;
    const auto due = Clock::now() + 5ms;
    loop.add_timer(due, [&] {
        order.push_back("timer");
        loop.add_timer(loop.now(), [&] { order.push_back("added"); });
    });
    // Whichever handler runs first works until the timer is due.
    const auto handler = [&](const char *name) {
        return [&, name](uint32_t) {
            order.push_back(name);
            while (Clock::now() < due + 1ms) {
            }
            char octet;
            EXPECT_EQ(read(std::string(name) == "a" ? a0.get() : b0.get(), &octet, 1), 1);
        };
    };
    ASSERT_TRUE(loop.watch(a0.get(), EPOLLIN, handler("a")));
    ASSERT_TRUE(loop.watch(b0.get(), EPOLLIN, handler("b")));
    ASSERT_EQ(write(a1.get(), "x", 1), 1);
    ASSERT_EQ(write(b1.get(), "y", 1), 1);
    ASSERT_TRUE(loop.run_once(0ms));
    ASSERT_EQ(order.size(), 3u);
    EXPECT_EQ(order[1], "timer");
    loop.run_once(0ms);
    ASSERT_EQ(order.size(), 4u);
    EXPECT_EQ(order[3], "added");
}

// What a timer or handler owns may cancel and unwatch on the loop as it is
// destroyed (an ended burst does): destroying the loop with them pending
// releases them after its own tables, and none of them runs.
TEST(EventLoop, DestroyedWithPendingTimersWhoseOwnedStateCancelsOnTheLoop) {
    int a[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK, 0, a), 0);
    unique_fd a0(a[0]), a1(a[1]);
    int runs = 0;
    int released = 0;
    {
        EventLoop loop;
        struct Owned {
            Owned(EventLoop &l, EventLoop::TimerId o, int f, int &r) : loop(l), other(o), fd(f), released(r) {}
            EventLoop &loop;
            EventLoop::TimerId other;
            int fd;
            int &released;
            ~Owned() {
                loop.cancel(other);
                loop.unwatch(fd);
                ++released;
            }
        };
        const auto other = loop.add_timer(Clock::now() + 1h, [&] { ++runs; });
        ASSERT_TRUE(loop.watch(a0.get(), EPOLLIN, [&](uint32_t) { ++runs; }));
        for (int i = 0; i < 20; ++i) {
            auto owned = std::make_shared<Owned>(loop, other, a0.get(), released);
            loop.add_timer(Clock::now() + 1h, [owned] {});
        }
    }
    EXPECT_EQ(released, 20);
    EXPECT_EQ(runs, 0);
}

TEST(EventLoop, InboxRunsWorkFromOtherThreadsOnTheLoopThread) {
    EventLoop loop;
    LoopInbox inbox(loop);
    ASSERT_TRUE(inbox.valid());
    const auto loop_thread = std::this_thread::get_id();
    constexpr int kPosts = 1000;
    int ran = 0;
    bool all_on_loop = true;
    std::thread other([&] {
        for (int i = 0; i < kPosts; ++i) {
            inbox.post([&] {
                ++ran;
                all_on_loop = all_on_loop && std::this_thread::get_id() == loop_thread;
            });
        }
    });
    EXPECT_TRUE(run_until(loop, [&] { return ran == kPosts; }));
    other.join();
    EXPECT_TRUE(all_on_loop);
}

TEST(BackgroundWorker, ASlowJobDoesNotHoldUpOthersAndACancelledOneReportsNothing) {
    EventLoop loop;
    LoopInbox inbox(loop);
    std::atomic<bool> release{false};
    std::vector<int> done;
    {
        BackgroundWorker worker(inbox, 2);
        worker.post([&] {
            while (!release) {
                std::this_thread::sleep_for(1ms);
            }
        }, [&] { done.push_back(1); });
        const auto cancelled = worker.post([] {}, [&] { done.push_back(99); });
        worker.cancel(cancelled);
        worker.post([] {}, [&] { done.push_back(2); });
        ASSERT_TRUE(run_until(loop, [&] { return !done.empty(); }));
        EXPECT_EQ(done, std::vector<int>{2});  // the fast one, while the slow one still runs
        release = true;
        ASSERT_TRUE(run_until(loop, [&] { return done.size() == 2; }));
        EXPECT_EQ(worker.pending(), 0u);
    }
    EXPECT_EQ(done, (std::vector<int>{2, 1}));
}

}  // namespace
