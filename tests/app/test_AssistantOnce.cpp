// Each command of the companion app carried out once: one assistant per user, the phone's turn
// shared with the user's other processes, and an add or delete cut short by a stop between the
// phone's sync and the answer settled from the phone at the next start.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "AssistantProcess.h"

namespace assistant_test {
namespace {

class AssistantOnce : public AssistantFixture {
protected:
    std::string PhoneArg() const { return Quote(m_phone.string()); }

    // Another start of ruvo by the same user, without a display: what it printed (standard output
    // and error) and "status N".
    std::string SecondStart(const std::string& arguments) {
        return Capture(Environment() + " DISPLAY= WAYLAND_DISPLAY= " + Quote(RUVO_TEST_ASSISTANT) + " " + arguments +
                       " 2>&1; echo status $?");
    }

    std::string AddRequest(int sign, const std::string& file = "r.m4r") {
        return "[{\"Sign\":" + std::to_string(sign) + R"(,"Command":"addring","Parms":[{"filepatch":"/Documents/)" +
               file + R"(","storename":"R)" + std::to_string(sign) + R"(","timems":3}]}])";
    }

    // The phone's tones: title -> (persistent id, file name).
    std::multimap<std::string, std::pair<std::string, std::string>> Tones() {
        std::multimap<std::string, std::pair<std::string, std::string>> tones;
        std::istringstream lines(Phone("ringtones " + PhoneArg()));
        for (std::string line; std::getline(lines, line);) {
            std::vector<std::string> fields;
            std::istringstream columns(line);
            for (std::string field; std::getline(columns, field, '\t');) fields.push_back(field);
            if (fields.size() == 4) tones.emplace(fields[1], std::make_pair(fields[0], fields[2]));
        }
        return tones;
    }
    std::optional<std::string> ToneBytes(const std::string& fileName) const {
        return ReadFile(m_phone / "media" / "iTunes_Control" / "Ringtones" / fileName);
    }

    fs::path Journal() const { return m_root / "home" / ".local" / "state" / "ruvo" / "journal"; }
    // The journal's entry lines (the header left out).
    std::vector<std::string> JournalLines() const {
        std::vector<std::string> lines;
        std::istringstream in(ReadFile(Journal()).value_or(""));
        std::string line;
        std::getline(in, line);
        while (std::getline(in, line)) lines.push_back(line);
        return lines;
    }
};

std::string Answer(int sign, const std::string& command) {
    return "[{\"Sign\":" + std::to_string(sign) + ",\"Command\":\"" + command + R"(","Code":1,"Message":"处理成功"}])";
}

// A second start while an assistant runs names it and ends with status 1, whatever it was asked
// to serve; the running one goes on and carries out one add once.
TEST_F(AssistantOnce, ASecondAssistantOfTheUserNamesTheFirstAndEnds) {
    Phone("init " + PhoneArg());
    WriteFile(Documents() / "r.m4r", std::string(4000, 'o'));
    Start();
    ASSERT_TRUE(WaitFor([&] { return Heartbeat() >= 0; })) << Stderr();
    const std::string running = "ruvo: Ruvo is already running (pid " + std::to_string(m_pid) + ")\n";
    const std::vector<std::pair<std::string, std::string>> starts = {
        {"--headless --no-report --virtual-phone " + PhoneArg(), running},
        {"--headless", running},
        {"--no-report --virtual-phone " + PhoneArg(), "ruvo: no display: running headless\n" + running},
        {"--check", running},
    };
    for (const auto& [arguments, said] : starts) EXPECT_EQ(SecondStart(arguments), said + "status 1\n") << arguments;

    Request(AddRequest(5));
    ASSERT_TRUE(AnswerIs(Answer(5, "addring")));
    ASSERT_TRUE(LetCyclesPass(3));
    EXPECT_EQ(Tones().count("R5"), 1u);
    EXPECT_EQ(Stop(), 0);
    // Once it has ended the next start is the assistant.
    EXPECT_EQ(SecondStart("--check"), "status 0\n");
    Start();
    ASSERT_TRUE(WaitFor([&] { return StderrHasLine("panel: connected"); })) << Stderr();
    EXPECT_EQ(Stop(), 0);
}

// Stopped after the phone took an add (or a delete) and before the app's answer was written: the
// next start answers the request as done from the phone's catalogue, and never does it twice.
TEST_F(AssistantOnce, AStopBetweenTheSyncAndTheAnswerIsSettledFromThePhone) {
    Phone("init " + PhoneArg());
    WriteFile(Documents() / "r.m4r", std::string(4000, 'r'));
    m_environment = {{"RUVO_TEST_ANSWER_DELAY_MS", "600000"}};
    Start();
    ASSERT_TRUE(WaitFor([&] { return Heartbeat() >= 0; })) << Stderr();
    Request(AddRequest(31));
    ASSERT_TRUE(WaitFor([&] { return Tones().size() == 1; })) << Stderr();
    ASSERT_EQ(JournalLines().size(), 1u);
    EXPECT_NE(JournalLines()[0].find("\t31\taddring\t" + Tones().begin()->second.first + "\t"), std::string::npos)
        << JournalLines()[0];
    EXPECT_EQ(Stop(), 0);
    EXPECT_EQ(Response().value_or("").find("\"Sign\":31"), std::string::npos);

    m_environment.clear();
    Start();
    ASSERT_TRUE(AnswerIs(Answer(31, "addring")));
    ASSERT_TRUE(LetCyclesPass(3));
    EXPECT_EQ(Tones().size(), 1u);
    EXPECT_TRUE(JournalLines().empty());
    EXPECT_EQ(Stop(), 0);

    // The same with a delete: carried out again, which finds nothing left to delete.
    const std::string pid = Tones().begin()->second.first;
    m_environment = {{"RUVO_TEST_ANSWER_DELAY_MS", "600000"}};
    Start();
    ASSERT_TRUE(WaitFor([&] { return Heartbeat() >= 0; })) << Stderr();
    Request(R"([{"Sign":32,"Command":"delring","Parms":[{"PID":[)" + pid + "]}]}]");
    ASSERT_TRUE(WaitFor([&] { return Tones().empty(); })) << Stderr();
    EXPECT_EQ(JournalLines().size(), 1u);
    EXPECT_EQ(Stop(), 0);
    m_environment.clear();
    Start();
    ASSERT_TRUE(AnswerIs(Answer(32, "delring")));
    ASSERT_TRUE(LetCyclesPass(3));
    EXPECT_TRUE(Tones().empty());
    EXPECT_TRUE(JournalLines().empty());
    EXPECT_EQ(Stop(), 0);
}

// Stopped after the add was entered but before the phone applied it: the next start carries it
// out, once.
TEST_F(AssistantOnce, AStopBeforeTheSyncCarriesTheAddOutOnce) {
    Phone("init " + PhoneArg());
    WriteFile(Documents() / "r.m4r", std::string(4000, 's'));
    Phone("fault " + PhoneArg() + " finished silent");
    Start();
    ASSERT_TRUE(WaitFor([&] { return Heartbeat() >= 0; })) << Stderr();
    Request(AddRequest(41));
    ASSERT_TRUE(WaitFor([&] { return JournalLines().size() == 1; })) << Stderr();
    EXPECT_EQ(Stop(), 0);
    EXPECT_TRUE(Tones().empty());

    Start();
    ASSERT_TRUE(AnswerIs(Answer(41, "addring")));
    ASSERT_TRUE(LetCyclesPass(3));
    EXPECT_EQ(Tones().count("R41"), 1u);
    EXPECT_EQ(Tones().size(), 1u);
    EXPECT_EQ(Stop(), 0);
}

// Whatever the journal holds (a damaged file, thousands of entries, an entry of a phone that is
// not there for the very request that comes, something that is no file), the assistant starts and
// carries the app's add out once.
TEST_F(AssistantOnce, NoJournalKeepsTheAssistantFromServing) {
    Phone("init " + PhoneArg());
    WriteFile(Documents() / "r.m4r", std::string(4000, 'j'));
    fs::create_directories(Journal().parent_path());
    std::string thousands = "ruvo command journal 1\n";
    const long now = static_cast<long>(::time(nullptr));
    for (int i = 0; i < 3000; ++i)
        thousands += std::to_string(now - i) + "\t00008030-00000000000000" + std::to_string(10 + i % 90) + "\t" +
                     kCompanionApp + "\t" + std::to_string(i) + "\taddring\t" + std::to_string(100000 + i) + "\tA.m4r\n";
    struct Case {
        const char* what;
        std::function<void()> make;
        bool setAside;
    };
    const std::vector<Case> cases = {
        {"damaged", [&] { WriteFile(Journal(), "ruvo command journal 1\n\x01\x02garbage"); }, true},
        {"thousands of entries of other phones", [&] { WriteFile(Journal(), thousands); }, false},
        {"an entry of an absent phone for this very request",
         [&] {
             WriteFile(Journal(), "ruvo command journal 1\n" + std::to_string(now) + "\tFFFFFFFF-0000000000000000\t" +
                                      kCompanionApp + "\t53\taddring\t424242\tZZZZ.m4r\n");
         },
         false},
        {"a FIFO", [&] { ASSERT_EQ(::mkfifo(Journal().c_str(), 0600), 0); }, true},
    };
    int sign = 50;
    for (const Case& c : cases) {
        fs::remove(Journal());
        fs::remove(Journal().parent_path() / "journal.damaged");
        c.make();
        ++sign;
        Start();
        Request(AddRequest(sign));
        EXPECT_TRUE(AnswerIs(Answer(sign, "addring"))) << c.what;
        EXPECT_EQ(Tones().count("R" + std::to_string(sign)), 1u) << c.what;
        EXPECT_EQ(fs::exists(fs::symlink_status(Journal().parent_path() / "journal.damaged")), c.setAside) << c.what;
        EXPECT_EQ(Stop(), 0) << c.what;
    }
}

// Several ruvo-tool processes and the assistant add to one phone at once, each title with audio of
// its own: every result reported is what the phone holds (title, audio, presence).
TEST_F(AssistantOnce, ToolsAndTheAssistantAddingAtOnceEachGetTheirOwnRingtone) {
    Phone("init " + PhoneArg());
    Start();
    ASSERT_TRUE(WaitFor([&] { return Heartbeat() >= 0; })) << Stderr();
    constexpr int kTools = 4;
    constexpr int kEach = 5;
    std::mutex lock;
    std::map<std::string, std::pair<std::string, std::string>> reported;  // title -> (result, audio)
    const auto audioOf = [](const std::string& title, size_t size) {
        std::string audio(size, '\0');
        for (size_t i = 0; i < size; ++i) audio[i] = title[i % title.size()] ^ static_cast<char>(i * 31);
        return audio;
    };
    std::vector<std::thread> tools;
    for (int t = 0; t < kTools; ++t)
        tools.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                const std::string title = "T" + std::to_string(t) + "-" + std::to_string(i);
                const fs::path file = m_root / (title + ".m4r");
                const std::string audio = audioOf(title, 3000 + 97 * (t * kEach + i));
                WriteFile(file, audio);
                const std::string out = Capture(Environment() + " " + Quote(RUVO_TEST_TOOL) + " addring " +
                                                Quote(file.string()) + " " + Quote(title) + " 5 2>/dev/null");
                std::scoped_lock guard(lock);
                reported[title] = {out, audio};
            }
        });
    for (int i = 0; i < kEach; ++i) {
        const std::string file = "a" + std::to_string(i) + ".m4r";
        const std::string audio = audioOf(file, 5000 + 89 * i);
        WriteFile(Documents() / file, audio);
        Request(AddRequest(70 + i, file));
        ASSERT_TRUE(WaitFor([&] { return Response().value_or("").find("\"Sign\":" + std::to_string(70 + i)) != std::string::npos; }));
        const bool done = Response() == Answer(70 + i, "addring");
        std::scoped_lock guard(lock);
        reported["R" + std::to_string(70 + i)] = {done ? "TRUE\n" : "FALSE\n", audio};
    }
    for (auto& tool : tools) tool.join();

    const auto tones = Tones();
    size_t added = 0;
    for (const auto& [title, result] : reported) {
        const auto& [said, audio] = result;
        ASSERT_TRUE(said == "TRUE\n" || said == "FALSE\n") << title << ": " << said;
        if (said == "FALSE\n") {
            EXPECT_EQ(tones.count(title), 0u) << title << " was reported as failed but is on the phone";
            continue;
        }
        ++added;
        ASSERT_EQ(tones.count(title), 1u) << title;
        EXPECT_EQ(ToneBytes(tones.find(title)->second.second), audio) << title << " carries other audio";
    }
    EXPECT_EQ(tones.size(), added);
    // Nothing made them fail: they took turns.
    EXPECT_EQ(added, reported.size());
    EXPECT_EQ(Stop(), 0);
}

}  // namespace
}  // namespace assistant_test
