#include "app/platform/clock.h"

#include <vector>

#include <QCoro/QCoroTask>
#include <gtest/gtest.h>

using namespace std::chrono_literals;
using tovra::Timer;
using tovra::VirtualClock;

TEST(VirtualClock, RunsDueCallbacksInTimeOrderAndNoLater)
{
    VirtualClock clock;
    const auto start = clock.now();
    std::vector<int> fired;
    clock.schedule(300ms, [&] { fired.push_back(3); });
    clock.schedule(100ms, [&] { fired.push_back(1); });
    const auto cancelled = clock.schedule(200ms, [&] { fired.push_back(2); });
    clock.cancel(cancelled);

    clock.advance(299ms);
    EXPECT_EQ(fired, std::vector<int>{1});
    clock.advance(1ms);
    EXPECT_EQ(fired, (std::vector<int>{1, 3}));
    EXPECT_EQ(start.msecsTo(clock.now()), 300);
}

TEST(VirtualClock, SleepResumesACoroutineOnlyWhenTimeIsAdvanced)
{
    VirtualClock clock;
    bool done = false;
    // The lambda must outlive the coroutine: its captures live in the lambda object.
    auto body = [&]() -> QCoro::Task<> {
        co_await clock.sleep(20s);
        done = true;
    };
    auto task = body();
    clock.advance(19999ms);
    EXPECT_FALSE(done);
    clock.advance(1ms);
    EXPECT_TRUE(done);
}

TEST(Timer, PeriodicTimerRepeatsUntilStoppedAndMayStopItself)
{
    VirtualClock clock;
    Timer timer(clock);
    int ticks = 0;
    timer.startPeriodic(20s, [&] {
        if (++ticks == 3)
            timer.stop();
    });
    clock.advance(200s);
    EXPECT_EQ(ticks, 3);
    EXPECT_FALSE(timer.isActive());
    EXPECT_EQ(clock.pendingCount(), 0u);
}
