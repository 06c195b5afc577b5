// CommandJournal: entries survive a restart whatever their text, the journal stays bounded, and a
// file that is no journal is set aside without keeping anything from starting.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "CommandJournal.h"
#include "TempFolder.h"

namespace {

using Entry = CommandJournal::Entry;

Entry Add(const std::string& sign, long long pid = 123456, const std::string& device = "00008030-001A2B3C4D5E6F70") {
    return Entry{device, "com.mrz4.ringtone.pid40ch1", sign, "addring", pid, "ABCD.m4r", 0};
}

std::string Slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// A clock of the test's own, restored at the end.
struct TestClock {
    explicit TestClock(int64_t start) : now(start) {
        CommandJournal::SetClockForTest([this] { return now.load(); });
    }
    ~TestClock() { CommandJournal::SetClockForTest(nullptr); }
    std::atomic<int64_t> now;
};

// Signs are the app's text: whatever it holds comes back exactly from the file of an earlier run.
TEST(CommandJournal, EntriesOfAnyTextSurviveARestart) {
    TempFolder folder;
    const std::vector<std::string> signs = {
        "12", "\"quoted\" [brackets] {braces}", "tab\there\nnew line\r%41%", std::string("nul\0x\x1b\x7f", 8),
        std::string(1023, '['), "铃声 ♫"};
    {
        CommandJournal journal(folder.Path());
        for (size_t i = 0; i < signs.size(); ++i) ASSERT_TRUE(journal.Enter(Add(signs[i], 1000 + i)));
        journal.Enter(Entry{"00008030-001A2B3C4D5E6F70", "com.mrz4.ringtone.pid40ch2", "12", "delring", 0, "", 0});
        journal.Remove("00008030-001A2B3C4D5E6F70", "com.mrz4.ringtone.pid40ch1", "12");
    }
    CommandJournal restarted(folder.Path());
    for (size_t i = 1; i < signs.size(); ++i) {
        const auto entry = restarted.Find("00008030-001A2B3C4D5E6F70", "com.mrz4.ringtone.pid40ch1", signs[i]);
        ASSERT_TRUE(entry) << i;
        EXPECT_EQ(entry->sign, signs[i]);
        EXPECT_EQ(entry->pid, static_cast<long long>(1000 + i));
        EXPECT_EQ(entry->fileName, "ABCD.m4r");
    }
    // Removed, and keyed by app: the other app's "12" is its own.
    EXPECT_FALSE(restarted.Find("00008030-001A2B3C4D5E6F70", "com.mrz4.ringtone.pid40ch1", "12"));
    const auto other = restarted.Find("00008030-001A2B3C4D5E6F70", "com.mrz4.ringtone.pid40ch2", "12");
    ASSERT_TRUE(other);
    EXPECT_EQ(other->command, "delring");
    // Private to the user, and nothing left beside it.
    struct stat st {};
    ASSERT_EQ(::stat(folder.File("journal").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(folder.Names(), std::vector<std::string>{"journal"});
}

// Entries of phones never seen again age out after a week; thousands of them keep only the newest.
TEST(CommandJournal, StaysBounded) {
    TempFolder folder;
    TestClock clock(1'800'000'000);
    {
        CommandJournal journal(folder.Path());
        journal.Enter(Add("old", 1, "gone phone"));
        clock.now += CommandJournal::kMaxAgeSeconds - 10;
        journal.Enter(Add("recent", 2));
        clock.now += 20;
        journal.Enter(Add("new", 3));
        EXPECT_FALSE(journal.Find("gone phone", "com.mrz4.ringtone.pid40ch1", "old"));
        EXPECT_TRUE(journal.Find("00008030-001A2B3C4D5E6F70", "com.mrz4.ringtone.pid40ch1", "recent"));
    }
    // A file of thousands of entries (written by hand: the journal itself never writes one).
    {
        std::ofstream out(folder.File("journal"), std::ios::trunc);
        out << "ruvo command journal 1\n";
        for (int i = 0; i < 5000; ++i)
            out << clock.now - 5000 + i << "\tphone\tapp\tsign" << i << "\taddring\t" << i + 1 << "\tX.m4r\n";
    }
    CommandJournal big(folder.Path());
    const std::vector<Entry> kept = big.Entries();
    ASSERT_EQ(kept.size(), CommandJournal::kMaxEntries);
    EXPECT_EQ(kept.front().sign, "sign" + std::to_string(5000 - CommandJournal::kMaxEntries));
    EXPECT_EQ(kept.back().sign, "sign4999");
    big.Enter(Add("one more"));
    EXPECT_EQ(big.Entries().size(), CommandJournal::kMaxEntries);
    EXPECT_FALSE(big.Find("phone", "app", "sign4488"));
}

// Whatever lies where the journal belongs, the journal starts empty and works; a damaged file is
// set aside for a look, never read again.
TEST(CommandJournal, AFileThatIsNoJournalIsSetAside) {
    const std::string line = "1800000000\tphone\tapp\t7\taddring\t5\tX.m4r\n";
    struct Case {
        const char* what;
        std::function<void(const std::string&)> make;
    };
    const auto text = [](std::string bytes) {
        return [bytes](const std::string& path) { std::ofstream(path, std::ios::binary) << bytes; };
    };
    const std::vector<Case> cases = {
        {"garbage", text("\x89PNG\r\n\x1a\n\0\0\0")},
        {"empty", text("")},
        {"another header", text("ruvo command journal 2\n" + line)},
        {"a line cut short", text("ruvo command journal 1\n" + line.substr(0, 20))},
        {"no last newline", text("ruvo command journal 1\n" + line.substr(0, line.size() - 1))},
        {"too many fields", text("ruvo command journal 1\n1\ta\tb\tc\taddring\t5\tX\textra\n")},
        {"a bad escape", text("ruvo command journal 1\n1\ta%4\tb\tc\taddring\t5\tX\n")},
        {"a control character", text("ruvo command journal 1\n1\ta\x01\tb\tc\taddring\t5\tX\n")},
        {"an unknown command", text("ruvo command journal 1\n1\ta\tb\tc\trm -rf\t5\tX\n")},
        {"a number of 40 digits", text("ruvo command journal 1\n1\ta\tb\tc\taddring\t" + std::string(40, '9') + "\tX\n")},
        {"a negative id", text("ruvo command journal 1\n1\ta\tb\tc\taddring\t-5\tX\n")},
        {"over a MiB", text("ruvo command journal 1\n" + std::string(CommandJournal::kMaxFileBytes, '#'))},
        {"a FIFO", [](const std::string& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); }},
        {"a folder", [](const std::string& path) { ASSERT_EQ(::mkdir(path.c_str(), 0700), 0); }},
        {"a link to a journal", [line](const std::string& path) {
             std::ofstream(path + ".real") << "ruvo command journal 1\n" << line;
             ASSERT_EQ(::symlink((path + ".real").c_str(), path.c_str()), 0);
         }},
    };
    TestClock clock(1'800'000'000);
    for (const Case& c : cases) {
        TempFolder folder;
        c.make(folder.File("journal"));
        CommandJournal journal(folder.Path());
        EXPECT_TRUE(journal.Entries().empty()) << c.what;
        EXPECT_TRUE(std::filesystem::exists(std::filesystem::symlink_status(folder.File("journal.damaged"))))
            << c.what;
        ASSERT_TRUE(journal.Enter(Add("after"))) << c.what;
        EXPECT_TRUE(CommandJournal(folder.Path()).Find("00008030-001A2B3C4D5E6F70", "com.mrz4.ringtone.pid40ch1", "after"))
            << c.what;
        EXPECT_EQ(Slurp(folder.File("journal")).rfind("ruvo command journal 1\n", 0), 0u) << c.what;
    }
}

// Commands of several apps enter and leave at once while the poll cycle looks up and removes: no
// entry is lost or left over, and the file always holds what memory holds.
TEST(CommandJournal, AppsEnterAndLeaveAtOnce) {
    TempFolder folder;
    CommandJournal journal(folder.Path());
    constexpr int kApps = 4;
    constexpr int kEach = 25;
    std::vector<std::thread> threads;
    for (int a = 0; a < kApps; ++a)
        threads.emplace_back([&, a] {
            const std::string app = "app" + std::to_string(a);
            for (int i = 0; i < kEach; ++i) {
                const std::string sign = std::to_string(i);
                journal.Enter(Entry{"phone", app, sign, "addring", i + 1, "X.m4r", 0});
                const auto found = journal.Find("phone", app, sign);
                EXPECT_TRUE(found && found->pid == i + 1);
                // Every other one is answered.
                if (i % 2 == 0) journal.Remove("phone", app, sign);
            }
        });
    for (auto& thread : threads) thread.join();
    CommandJournal restarted(folder.Path());
    EXPECT_EQ(restarted.Entries().size(), static_cast<size_t>(kApps * (kEach / 2)));
    EXPECT_EQ(restarted.Entries().size(), journal.Entries().size());
    for (int a = 0; a < kApps; ++a)
        for (int i = 0; i < kEach; ++i)
            EXPECT_EQ(restarted.Find("phone", "app" + std::to_string(a), std::to_string(i)).has_value(), i % 2 == 1);
}

}  // namespace
