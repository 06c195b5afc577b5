// Tests of the link state: the initial app link record and the busy marks.
#include "CLinkState.h"
#include "RingtoneCommands.h"

#include <gtest/gtest.h>

#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

// Records the busy display calls in order; an owner that is a record's state is named by the
// record's key.
class RecordingDisplay : public IBusyDisplay {
public:
    // Each entry is "show" or "hide" followed by a space and the owner's record key, for example
    // "show app.one"; a null owner leaves just "show" or "hide".
    void ShowBusy(const void* owner) override { calls.push_back("show" + Owner(owner)); }
    void HideBusy(const void* owner) override { calls.push_back("hide" + Owner(owner)); }
    // Every display call in arrival order; tests compare the whole vector, or clear it between
    // rounds so that each round is checked on its own.
    std::vector<std::string> calls;

private:
    // The owner is read as a state member of a record, so its parent is the record and the
    // parent's key names it. The UTF-16 key is narrowed one unit per char, which suits the ASCII
    // keys used here.
    static std::string Owner(const void* owner) {
        if (!owner) return "";
        const std::u16string key = static_cast<const CJson*>(owner)->GetParent()->GetKey();
        return " " + std::string(key.begin(), key.end());
    }
};

// Reads the record's busy mark as text: "1" between BeginBusy and EndBusy, "0" otherwise.
std::u16string ThreadRun(CJson* record) {
    return CLinkState::StateOf(record)->FindChild(u"ThreadRun", u"")->GetValue();
}

// A fresh state has no poll running, a zero heartbeat count, link version "7" and no app records.
TEST(LinkState, InitialValues) {
    CLinkState state;
    EXPECT_EQ(state.m_polling, 0);
    EXPECT_EQ(state.m_heartbeat, 0);
    EXPECT_EQ(state.m_linkVersion, u"7");
    EXPECT_EQ(state.m_linkState.GetChildCount(), 0);
}

TEST(LinkState, NewRecordContent) {
    CLinkState state;
    // The heartbeat count is set before the record is made, so the record's Heartbeat member shows
    // 3, the count at creation.
    state.m_heartbeat = 3;
    std::unique_ptr<CJson> record(state.NewAppRecord(u"com.mrz4.ringtone.pid40ch1"));

    EXPECT_EQ(record->GetKey(), u"com.mrz4.ringtone.pid40ch1");
    EXPECT_EQ(record->GetValue(), u"");
    // The data block is 30 bytes whatever the id's length; this 26-character id and its
    // terminating NUL fit, as the string compare shows.
    ASSERT_EQ(record->GetDataLength(), 30);
    EXPECT_STREQ(reinterpret_cast<const char*>(record->GetData()), "com.mrz4.ringtone.pid40ch1");

    const char16_t* members[] = {u"Heartbeat_json", u"Request_json", u"Respone_json", u"State_json"};
    ASSERT_EQ(record->GetChildCount(), 4);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(record->GetChild(i)->GetKey(), members[i]) << "member " << i;

    CJson* heartbeat = CLinkState::HeartbeatOf(record.get());
    ASSERT_NE(heartbeat, nullptr);
    EXPECT_EQ(heartbeat->ToString(), u"{\"Version\":7,\"Heartbeat\":3}");
    // Version is held as a long, so ToString prints 7 unquoted, unlike the quoted text "0" of
    // TimeMs in the request.
    EXPECT_EQ(heartbeat->FindChild(u"Version", u"")->GetType(), u"long");

    CJson* request = CLinkState::RequestOf(record.get());
    ASSERT_NE(request, nullptr);
    EXPECT_EQ(request->ToString(),
              u"{\"Sign\":\"none\",\"Command\":\"addring\",\"FilePatch\":\"\",\"StoreName\":\"\",\"TimeMs\":\"0\"}");

    CJson* response = CLinkState::ResponseOf(record.get());
    ASSERT_NE(response, nullptr);
    EXPECT_EQ(response->ToString(), u"{\"Sign\":\"\",\"Command\":\"addring\",\"Code\":\"0\",\"Message\":\"\"}");

    // A new record starts idle.
    EXPECT_EQ(ThreadRun(record.get()), u"0");
}

TEST(LinkState, LongBundleIdIsCutToTheBlock) {
    CLinkState state;
    std::unique_ptr<CJson> record(state.NewAppRecord(u"com.example.a.very.long.bundle.identifier"));
    ASSERT_EQ(record->GetDataLength(), 30);
    // The 41-character id is cut to its first 29 characters plus a NUL in the 30-byte block, while
    // the key keeps the whole id.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(record->GetData())), "com.example.a.very.long.bundl");
    EXPECT_EQ(record->GetKey(), u"com.example.a.very.long.bundle.identifier");
}

TEST(LinkState, BeginAndEndBusy) {
    RecordingDisplay display;
    CLinkState state(&display);
    CJson* record = state.m_linkState.AddChild(state.NewAppRecord(u"app.one"));

    // BeginBusy sets ThreadRun to 1 as a long and shows the display with the state node as owner;
    // EndBusy sets 0 and hides with the same owner.
    state.BeginBusy(CLinkState::StateOf(record));
    EXPECT_EQ(ThreadRun(record), u"1");
    EXPECT_EQ(CLinkState::StateOf(record)->FindChild(u"ThreadRun", u"")->GetType(), u"long");
    state.EndBusy(CLinkState::StateOf(record));
    EXPECT_EQ(ThreadRun(record), u"0");
    // A member's ToString starts with its own key, hence the leading "State_json".
    EXPECT_EQ(CLinkState::StateOf(record)->ToString(), u"\"State_json\":{\"ThreadRun\":0}")
        << "SetLong keeps 0 a number";
    EXPECT_EQ(display.calls, (std::vector<std::string>{"show app.one", "hide app.one"}));
}

TEST(LinkState, EndBusyWithoutStateOnlyHides) {
    RecordingDisplay display;
    CLinkState state(&display);
    CJson* record = state.m_linkState.AddChild(state.NewAppRecord(u"app.one"));
    state.BeginBusy(CLinkState::StateOf(record));
    const std::u16string before = state.m_linkState.ToString();

    // A null state changes no record, so the whole text matches and the mark stays 1, yet the
    // display still gets an ownerless "hide".
    state.EndBusy(nullptr);
    EXPECT_EQ(state.m_linkState.ToString(), before);
    EXPECT_EQ(ThreadRun(record), u"1");
    EXPECT_EQ(display.calls.back(), "hide");
}

TEST(LinkState, OverlappingCommandsOfTwoApps) {
    RecordingDisplay display;
    CLinkState state(&display);
    CJson* first = state.m_linkState.AddChild(state.NewAppRecord(u"app.one"));
    CJson* second = state.m_linkState.AddChild(state.NewAppRecord(u"app.two"));

    state.BeginBusy(CLinkState::StateOf(first));
    state.BeginBusy(CLinkState::StateOf(second));
    // Ending the first app leaves the second's mark at 1; the owner passed with each call is what
    // tells the two apart.
    state.EndBusy(CLinkState::StateOf(first));

    EXPECT_EQ(display.calls, (std::vector<std::string>{"show app.one", "show app.two", "hide app.one"}))
        << "each busy names its record, so the display knows that app.two's still runs";
    EXPECT_EQ(ThreadRun(first), u"0");
    EXPECT_EQ(ThreadRun(second), u"1");
}

TEST(LinkState, WithoutDisplayBusyMarksStillWork) {
    // Built without a display, the busy marks still flip; no display call is made.
    CLinkState state;
    CJson* record = state.m_linkState.AddChild(state.NewAppRecord(u"app.one"));
    state.BeginBusy(CLinkState::StateOf(record));
    EXPECT_EQ(ThreadRun(record), u"1");
    state.EndBusy(CLinkState::StateOf(record));
    EXPECT_EQ(ThreadRun(record), u"0");
}

// A command thread marks its record busy and idle while the window thread writes the whole
// state and reads the mark; under ThreadSanitizer this shows that the writes are locked.
TEST(LinkState, BusyMarksWhileAnotherThreadReads) {
    CLinkState state;
    CJson* record = state.m_linkState.AddChild(state.NewAppRecord(u"app.one"));
    CJson* stateNode = CLinkState::StateOf(record);
    state.BeginBusy(stateNode);
    const std::u16string busy = state.m_linkState.ToString();
    state.EndBusy(stateNode);
    const std::u16string idle = state.m_linkState.ToString();
    // The two snapshots must differ, or the reader's check below could not tell busy from idle.
    ASSERT_NE(busy, idle);

    constexpr int kRounds = 300;
    std::thread command([&] {
        for (int n = 0; n < kRounds; ++n) {
            state.BeginBusy(stateNode);
            state.EndBusy(stateNode);
        }
    });
    int mismatches = 0;
    for (int n = 0; n < kRounds; ++n) {
        const std::u16string text = state.m_linkState.ToString();
        // Only the two whole states are valid; a write seen half-done would give other text and
        // count here.
        if (text != busy && text != idle) ++mismatches;
        const std::u16string mark = ThreadRun(record);
        if (mark != u"0" && mark != u"1") ++mismatches;
    }
    command.join();
    EXPECT_EQ(mismatches, 0);
    // After the join, the writer's last call was EndBusy, so the state ends idle.
    EXPECT_EQ(state.m_linkState.ToString(), idle);
}

}  // namespace

namespace {

// An exception escaping a command's procedure (memory running out for a large audio file or
// catalogue) ends that command as a failed one: answered Code 0 "系统繁忙", its busy mark ended, and
// the program goes on.
TEST(CommandThread, ExceptionBecomesABusyAnswer) {
    RecordingDisplay display;
    CLinkState state(&display);
    // The global points at this state for the test and is reset at the end, so that no later test
    // sees a pointer to a destroyed local.
    g_mainDialog = &state;
    std::unique_ptr<CJson> record(state.NewAppRecord(u"com.mrz4.ringtone.pid40ch1"));
    // Sign is set as the text "77"; the expected answer below carries it as the number 77.
    CLinkState::RequestOf(record.get())->FindChild(u"Sign", u"")->SetValue(u"77");

    using Procedure = void (*)(CJson*);
    // Three kinds of thrown value, a std::bad_alloc, another std::exception and a plain int, so
    // the catch must not depend on the type thrown.
    const Procedure throwing[] = {
        [](CJson*) { throw std::bad_alloc(); },
        [](CJson*) { throw std::runtime_error("lost"); },
        [](CJson*) { throw 1; },
    };
    for (const Procedure procedure : throwing) {
        display.calls.clear();
        // The mark is begun before the thread starts; RunCommandThread has to end it even though
        // the procedure throws.
        state.BeginBusy(CLinkState::StateOf(record.get()));
        // The thread is joined at once, so the checks below see the command finished.
        std::thread([&] { RunCommandThread(procedure, record.get()); }).join();
        EXPECT_EQ(ThreadRun(record.get()), u"0");
        EXPECT_EQ(display.calls, (std::vector<std::string>{"show com.mrz4.ringtone.pid40ch1",
                                                           "hide com.mrz4.ringtone.pid40ch1"}));
        // The response holder is an array holding the one answer, with Code 0 and the busy message
        // as numbers and text.
        EXPECT_EQ(CLinkState::ResponseHolderOf(record.get())->ToString(),
                  u"[{\"Sign\":77,\"Command\":\"addring\",\"Code\":0,\"Message\":\"系统繁忙\"}]");
    }
    g_mainDialog = nullptr;
}

}  // namespace
