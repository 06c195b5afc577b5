// RingtoneTurn: one operation at a time per phone, phones independent of each other, and waits
// that end at their bound without leaving anything behind in the line.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>
#include <filesystem>

#include "RingtoneTurn.h"

namespace {

using std::chrono::milliseconds;

// Several threads (apps) take one phone's turn again and again and change shared, unguarded
// state inside it: nothing is lost and no two are ever inside at once (ThreadSanitizer would also
// see a race on the plain counters).
TEST(RingtoneTurn, OnePhoneRunsOneOperationAtATime) {
    constexpr int kThreads = 4;
    constexpr int kEach = 200;
    int inside = 0;
    int mostInside = 0;
    long long done = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < kEach; ++i) {
                RingtoneTurn turn("00008030-001A2B3C4D5E6F70", std::chrono::seconds(60));
                ASSERT_TRUE(turn.Held());
                ++inside;
                mostInside = std::max(mostInside, inside);
                ++done;
                --inside;
            }
        });
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(done, kThreads * kEach);
    EXPECT_EQ(mostInside, 1);
}

TEST(RingtoneTurn, WaitsEndAtTheirBoundAndOtherPhonesGoOn) {
    const std::string phone = "1111111111111111111111111111111111111111";
    auto holder = std::make_unique<RingtoneTurn>(phone, milliseconds(0));
    ASSERT_TRUE(holder->Held());

    // Another phone's turn does not wait for this one.
    RingtoneTurn other("2222222222222222222222222222222222222222", milliseconds(0));
    EXPECT_TRUE(other.Held());

    // This phone's turn does not come while it is held.
    EXPECT_FALSE(RingtoneTurn(phone, milliseconds(0)).Held());
    EXPECT_FALSE(RingtoneTurn(phone, milliseconds(50)).Held());

    // A waiter gets it once the holder is done; the ones that gave up are out of the line.
    std::thread waiter([&] {
        RingtoneTurn turn(phone, std::chrono::seconds(60));
        EXPECT_TRUE(turn.Held());
    });
    holder.reset();
    waiter.join();
    EXPECT_TRUE(RingtoneTurn(phone, milliseconds(0)).Held());
}

// The turn holds the phone against the user's other processes too (a second tool, the assistant):
// another process's turn is waited for within the bound, and one that dies holding it lets it go.
TEST(RingtoneTurn, ReachesAcrossProcesses) {
    std::string runtime = (std::filesystem::temp_directory_path() / "ruvo-turn-test-XXXXXX").string();
    ASSERT_NE(::mkdtemp(runtime.data()), nullptr);
    ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    const std::string phone = "00008101-000A1B2C3D4E5F60";
    // A phone identifier is the phone's word: one that is no file name is still one lock.
    const std::string odd = "../x/\"\n%";

    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t holder = ::fork();
    ASSERT_GE(holder, 0);
    if (holder == 0) {
        RingtoneTurn turn(phone, milliseconds(0));
        RingtoneTurn oddTurn(odd, milliseconds(0));
        const char held = turn.Held() && oddTurn.Held() ? '1' : '0';
        (void)!::write(ready[1], &held, 1);
        ::pause();
        ::_exit(0);
    }
    char held = 0;
    ASSERT_EQ(::read(ready[0], &held, 1), 1);
    EXPECT_EQ(held, '1');
    EXPECT_FALSE(RingtoneTurn(phone, milliseconds(200)).Held());
    EXPECT_FALSE(RingtoneTurn(odd, milliseconds(0)).Held());
    EXPECT_TRUE(RingtoneTurn("00008101-000A1B2C3D4E5F61", milliseconds(0)).Held());

    // The holder dies in its turn: the system lets the lock go, and the waiter gets it.
    std::thread killer([holder] {
        std::this_thread::sleep_for(milliseconds(300));
        ::kill(holder, SIGKILL);
    });
    {
        RingtoneTurn turn(phone, std::chrono::seconds(30));
        EXPECT_TRUE(turn.Held());
        killer.join();
        ::waitpid(holder, nullptr, 0);
        // While this process holds it, another process's turn does not come.
        const pid_t other = ::fork();
        ASSERT_GE(other, 0);
        if (other == 0) ::_exit(RingtoneTurn(phone, milliseconds(100)).Held() ? 1 : 0);
        int status = -1;
        ::waitpid(other, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    EXPECT_TRUE(RingtoneTurn(odd, milliseconds(0)).Held());
    // Every lock file stays inside the runtime folder's own folder.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(runtime)) {
        if (entry.is_directory()) continue;
        EXPECT_EQ(entry.path().parent_path(), std::filesystem::path(runtime) / "ruvo") << entry.path();
    }
    std::filesystem::remove_all(runtime);
}

}  // namespace
