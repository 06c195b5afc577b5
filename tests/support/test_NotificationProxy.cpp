// Tests of the phone's notification_proxy through its service connections (PhoneServices), and of
// the notifications log that carries posts between connections: appends by concurrent writers,
// the cut to its newest half, and a follower that reads across the cut.
#include <gtest/gtest.h>
#include <plist/plist.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "FileTestSupport.h"
#include "NotificationLog.h"
#include "PhoneServices.h"
#include "PlistHolder.h"
#include "PlistInput.h"
#include "SocketTestSupport.h"
#include "UniqueFd.h"
#include "VirtualPhone.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ruvo::PlistHolder;
using ruvo::UniqueFd;
using ruvo::phone::NotificationFollower;
using ruvo::phone::NotificationLog;
using ruvo::phone::PhoneServices;
using ruvo::phone::StartError;

namespace {

constexpr const char* kService = "com.apple.mobile.notification_proxy";
// Generous bounds: nothing here waits this long unless the behaviour is broken.
constexpr auto kWait = 20s;

enum class Format { Xml, Binary };

// A message as a client frames it: a 4-byte big-endian length and the property list.
std::string Framed(const std::string& body) {
    const auto n = static_cast<uint32_t>(body.size());
    std::string framed{static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                       static_cast<char>(n)};
    return framed + body;
}

std::string Message(const std::string& command, const std::optional<std::string>& name, Format format = Format::Xml) {
    PlistHolder dict(plist_new_dict());
    plist_dict_set_item(dict.get(), "Command", plist_new_string(command.c_str()));
    if (name) plist_dict_set_item(dict.get(), "Name", plist_new_string(name->c_str()));
    char* bytes = nullptr;
    uint32_t length = 0;
    if (format == Format::Xml)
        plist_to_xml(dict.get(), &bytes, &length);
    else
        plist_to_bin(dict.get(), &bytes, &length);
    std::string body(bytes, length);
    if (format == Format::Xml)
        plist_to_xml_free(bytes);
    else
        plist_to_bin_free(bytes);
    return Framed(body);
}

// What the phone sent next: "Command" and "Name" of the message ("" when absent); nothing when the
// connection ended or stayed silent for kWait.
struct Received {
    std::string command;
    std::string name;
};
std::optional<Received> Receive(int fd) {
    const auto header = socket_test::ReadExact(fd, 4, kWait);
    if (!header) return std::nullopt;
    const auto* h = reinterpret_cast<const unsigned char*>(header->data());
    const uint32_t length = (uint32_t{h[0]} << 24) | (uint32_t{h[1]} << 16) | (uint32_t{h[2]} << 8) | h[3];
    if (length == 0 || length > (1u << 20)) return std::nullopt;
    const auto body = socket_test::ReadExact(fd, length, kWait);
    if (!body) return std::nullopt;
    PlistHolder message = ruvo::wire::ParsePlistInput(*body, ruvo::wire::PlistFormats::XmlOrBinary);
    if (!message) return std::nullopt;
    return Received{ruvo::wire::StringMember(message.get(), "Command").value_or(""),
                    ruvo::wire::StringMember(message.get(), "Name").value_or("")};
}

// Whether the phone closed the connection within kWait (after whatever it still had to send).
bool ClosedByPhone(int fd) {
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    char buffer[4096];
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
        if (got == 0) return true;
        if (got < 0) return errno == ECONNRESET;
    }
    return false;
}

class NotificationProxy : public ::testing::Test {
protected:
    void SetUp() override {
        const char* base = std::getenv("TMPDIR");
        std::string pattern = std::string(base && *base ? base : "/tmp") + "/ruvo-np-test-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        m_dir = pattern;
        const char* hub = std::getenv("RUVO_PHONE_HUB");
        if (hub) m_savedHub = hub;
        ::setenv("RUVO_PHONE_HUB", (m_dir / "hub").c_str(), 1);
        m_phone = (m_dir / "phone").string();
        std::string error;
        ASSERT_TRUE(ruvo::phone::CreatePhone(m_phone, {}, &error)) << error;
    }
    void TearDown() override {
        if (m_savedHub)
            ::setenv("RUVO_PHONE_HUB", m_savedHub->c_str(), 1);
        else
            ::unsetenv("RUVO_PHONE_HUB");
        std::error_code error;
        fs::remove_all(m_dir, error);
    }

    UniqueFd Connect(PhoneServices& services) {
        const auto started = services.Start(kService);
        EXPECT_EQ(started.error, StartError::None);
        return UniqueFd(started.fd);
    }

    // The names in the log, oldest first.
    std::vector<std::string> LoggedNames() {
        std::vector<std::string> names;
        if (const auto posts = NotificationLog::ReadAll(m_phone))
            for (const auto& post : *posts) names.push_back(post.name);
        return names;
    }
    // Observes the names on the connection, and returns once the phone has taken them: an
    // observation has no answer, so the connection also observes and posts a probe of its own and
    // waits for its relay (the phone takes a connection's messages in order).
    ::testing::AssertionResult Observe(int fd, const std::vector<std::string>& names) {
        const std::string probe = "com.example.probe." + std::to_string(++m_probes);
        std::string bytes;
        for (const auto& name : names) bytes += Message("ObserveNotification", name);
        bytes += Message("ObserveNotification", probe) + Message("PostNotification", probe);
        if (!socket_test::SendAll(fd, bytes)) return ::testing::AssertionFailure() << "the phone closed";
        const auto relay = Receive(fd);
        if (!relay || relay->command != "RelayNotification" || relay->name != probe)
            return ::testing::AssertionFailure() << "no relay of the probe " << probe;
        return ::testing::AssertionSuccess();
    }

    // Waits until the log holds count posts (a post has no answer, so a client cannot see it land).
    bool LoggedCount(size_t count) {
        return file_test::WaitFor([&] { return LoggedNames().size() >= count; }, kWait);
    }

    fs::path m_dir;
    std::string m_phone;
    std::optional<std::string> m_savedHub;
    int m_probes = 0;
};

TEST_F(NotificationProxy, APostIsRelayedToEveryObserverOfItsNameOnly) {
    PhoneServices services(m_phone);
    UniqueFd observer = Connect(services);
    UniqueFd other = Connect(services);
    UniqueFd poster = Connect(services);
    ASSERT_TRUE(Observe(observer.Get(), {"com.example.ping", "com.example.done"}));
    ASSERT_TRUE(socket_test::SendAll(other.Get(), Message("ObserveNotification", "com.example.done", Format::Binary)));
    ASSERT_TRUE(Observe(other.Get(), {}));

    // An unobserved name, then observed ones, in XML and binary.
    ASSERT_TRUE(socket_test::SendAll(poster.Get(), Message("PostNotification", "com.example.unheard") +
                                                       Message("PostNotification", "com.example.ping", Format::Binary) +
                                                       Message("PostNotification", "com.example.done")));
    const auto first = Receive(observer.Get());
    const auto second = Receive(observer.Get());
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->command, "RelayNotification");
    EXPECT_EQ(first->name, "com.example.ping");
    EXPECT_EQ(second->name, "com.example.done");
    const auto theirs = Receive(other.Get());
    ASSERT_TRUE(theirs);
    EXPECT_EQ(theirs->name, "com.example.done");

    // Every post is in the log, one line each, stamped in UTC with milliseconds.
    ASSERT_TRUE(LoggedCount(5));
    EXPECT_EQ(LoggedNames(), (std::vector<std::string>{"com.example.probe.1", "com.example.probe.2",
                                                        "com.example.unheard", "com.example.ping", "com.example.done"}));
    const auto text = file_test::ReadFile(NotificationLog::Path(m_phone));
    ASSERT_TRUE(text);
    const std::regex line(R"((\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z\t[^\t\n]+\n){5})");
    EXPECT_TRUE(std::regex_match(*text, line)) << *text;
}

TEST_F(NotificationProxy, OnlyPostsAfterTheObservationAreRelayed) {
    PhoneServices services(m_phone);
    UniqueFd poster = Connect(services);
    ASSERT_TRUE(socket_test::SendAll(poster.Get(), Message("PostNotification", "com.example.early")));
    ASSERT_TRUE(LoggedCount(1));
    UniqueFd observer = Connect(services);
    ASSERT_TRUE(Observe(observer.Get(), {"com.example.early"}));
    // The post before the observation is not relayed: the first relay is of the one after it.
    ASSERT_TRUE(socket_test::SendAll(poster.Get(), Message("PostNotification", "com.example.early")));
    const auto got = Receive(observer.Get());
    ASSERT_TRUE(got);
    EXPECT_EQ(got->name, "com.example.early");
}

TEST_F(NotificationProxy, ShutdownAnswersProxyDeathAfterTheOwnPostAndCloses) {
    PhoneServices services(m_phone);
    UniqueFd client = Connect(services);
    // As libimobiledevice posts: the post and the shutdown in one go.
    ASSERT_TRUE(socket_test::SendAll(client.Get(), Message("ObserveNotification", "com.example.self") +
                                                       Message("PostNotification", "com.example.self") +
                                                       Message("Shutdown", std::nullopt)));
    const auto relay = Receive(client.Get());
    const auto death = Receive(client.Get());
    ASSERT_TRUE(relay && death);
    EXPECT_EQ(relay->command, "RelayNotification");
    EXPECT_EQ(relay->name, "com.example.self");
    EXPECT_EQ(death->command, "ProxyDeath");
    EXPECT_TRUE(ClosedByPhone(client.Get()));
    EXPECT_EQ(LoggedNames(), std::vector<std::string>{"com.example.self"});
}

TEST_F(NotificationProxy, PostsOfAnotherServerOfTheSamePhoneAreRelayed) {
    // Two servers of one phone folder, as the assistant's virtual driver and the usbmux stand-in.
    PhoneServices first(m_phone);
    PhoneServices second(m_phone);
    UniqueFd observer = Connect(first);
    UniqueFd poster = Connect(second);
    ASSERT_TRUE(Observe(observer.Get(), {"com.apple.itunes-mobdev.syncDidStart"}));
    ASSERT_TRUE(socket_test::SendAll(poster.Get(), Message("PostNotification", "com.apple.itunes-mobdev.syncDidStart")));
    const auto relay = Receive(observer.Get());
    ASSERT_TRUE(relay);
    EXPECT_EQ(relay->name, "com.apple.itunes-mobdev.syncDidStart");
}

TEST_F(NotificationProxy, BadMessagesEndOnlyTheirOwnConnection) {
    // 1 MiB and a byte: over the bound, sent without a body.
    const std::string bigLength("\x00\x10\x00\x01", 4);
    std::string manyObservations;
    for (int i = 0; i <= 128; ++i) manyObservations += Message("ObserveNotification", "com.example.n" + std::to_string(i));
    struct Case {
        const char* desc;
        std::string bytes;
    };
    const Case cases[] = {
        {"a length over the bound", bigLength},
        {"a length of zero", std::string(4, '\0')},
        {"a body that is no property list", Framed("this is not a plist")},
        {"a property list that is no dictionary", Framed("<plist><array/></plist>")},
        {"no command", Framed("<plist><dict><key>Name</key><string>x</string></dict></plist>")},
        {"a command that is no string", Framed("<plist><dict><key>Command</key><integer>1</integer></dict></plist>")},
        {"a post without a name", Message("PostNotification", std::nullopt)},
        {"a name that is no string",
         Framed("<plist><dict><key>Command</key><string>PostNotification</string><key>Name</key><integer>1</integer>"
                "</dict></plist>")},
        {"an empty name", Message("PostNotification", "")},
        {"a name over 256 bytes", Message("PostNotification", std::string(257, 'n'))},
        {"a name with a line feed", Message("PostNotification", "com.example.a\ncom.example.b")},
        {"a name with a tab", Message("ObserveNotification", "com.example.a\tb")},
        {"a name with a C1 control", Message("PostNotification", "com.example.\xc2\x85")},
        {"more observed names than a connection may have", manyObservations},
    };
    PhoneServices services(m_phone);
    UniqueFd observer = Connect(services);
    ASSERT_TRUE(Observe(observer.Get(), {"com.example.after"}));
    for (const auto& c : cases) {
        UniqueFd client = Connect(services);
        ASSERT_TRUE(client.Valid()) << c.desc;
        socket_test::SendAll(client.Get(), c.bytes);
        EXPECT_TRUE(ClosedByPhone(client.Get())) << c.desc;
    }
    // None of them was posted, and the phone serves on: the observer hears a post made after them,
    // and a name of exactly 256 bytes (or non-ASCII text) is a name.
    UniqueFd poster = Connect(services);
    const std::string longest(256, 'x');
    ASSERT_TRUE(socket_test::SendAll(poster.Get(), Message("PostNotification", longest) +
                                                       Message("PostNotification", "com.example.after")));
    const auto relay = Receive(observer.Get());
    ASSERT_TRUE(relay);
    EXPECT_EQ(relay->name, "com.example.after");
    EXPECT_EQ(LoggedNames(), (std::vector<std::string>{"com.example.probe.1", longest, "com.example.after"}));
}

TEST_F(NotificationProxy, UnknownCommandsArePassedOver) {
    PhoneServices services(m_phone);
    UniqueFd client = Connect(services);
    ASSERT_TRUE(socket_test::SendAll(client.Get(), Message("Frobnicate", "com.example.x") + Message("Shutdown", std::nullopt)));
    const auto death = Receive(client.Get());
    ASSERT_TRUE(death);
    EXPECT_EQ(death->command, "ProxyDeath");
}

TEST_F(NotificationProxy, UnplugEndsAnObservingConnection) {
    PhoneServices services(m_phone);
    UniqueFd observer = Connect(services);
    ASSERT_TRUE(socket_test::SendAll(observer.Get(), Message("ObserveNotification", "com.example.x")));
    services.Unplug();
    EXPECT_TRUE(ClosedByPhone(observer.Get()));
}

// --- The log ---

TEST_F(NotificationProxy, ConcurrentWritersAreFollowedAcrossTheCutWithoutLossOrRepeat) {
    // A log close to its bound, so that the writers' posts make the phone cut it.
    {
        std::ofstream log(NotificationLog::Path(m_phone), std::ios::binary);
        const std::string filler = "2026-01-01T00:00:00.000Z\tcom.example.filler.padding.padding.padding\n";
        for (size_t written = 0; written + filler.size() < NotificationLog::kMaxBytes - 64 * 1024; written += filler.size())
            log << filler;
    }
    NotificationFollower follower(m_phone);
    constexpr int kWriters = 2;
    constexpr int kPosts = 2500;  // together about 150 KiB: one cut while they write
    std::atomic<bool> appendFailed{false};
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; ++w)
        writers.emplace_back([&, w] {
            for (int i = 0; i < kPosts; ++i)
                if (!NotificationLog::Append(m_phone, "w" + std::to_string(w) + "." + std::to_string(i)))
                    appendFailed = true;
        });
    std::map<int, int> next;  // writer -> the next post expected from it
    std::vector<std::string> unexpected;
    int received = 0;
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (received < kWriters * kPosts && std::chrono::steady_clock::now() < deadline) {
        for (const std::string& name : follower.TakeNew()) {
            int w = -1;
            int i = -1;
            if (std::sscanf(name.c_str(), "w%d.%d", &w, &i) != 2 || i != next[w]) {
                unexpected.push_back(name);
                continue;
            }
            ++next[w];
            ++received;
        }
        std::this_thread::sleep_for(1ms);
    }
    for (auto& writer : writers) writer.join();
    EXPECT_FALSE(appendFailed);
    EXPECT_EQ(received, kWriters * kPosts);
    EXPECT_TRUE(unexpected.empty()) << unexpected.size() << " out of order, the first " << unexpected.front();
    // The log was cut to its newest whole lines, the last post of each writer among them.
    const auto text = file_test::ReadFile(NotificationLog::Path(m_phone));
    ASSERT_TRUE(text);
    EXPECT_LE(text->size(), NotificationLog::kMaxBytes);
    EXPECT_LT(text->find("\tcom.example.filler"), std::string::npos);  // a cut keeps older lines too
    const auto posts = NotificationLog::ReadAll(m_phone);
    ASSERT_TRUE(posts);
    EXPECT_EQ(std::count(text->begin(), text->end(), '\n'), static_cast<long>(posts->size()));
    EXPECT_EQ(text->back(), '\n');
    for (int w = 0; w < kWriters; ++w)
        EXPECT_NE(text->find("\tw" + std::to_string(w) + "." + std::to_string(kPosts - 1) + "\n"), std::string::npos);
}

TEST_F(NotificationProxy, AFollowerStartsAtTheEndAndSkipsALineBegunBeforeIt) {
    ASSERT_TRUE(NotificationLog::Append(m_phone, "com.example.old"));
    {
        std::ofstream log(NotificationLog::Path(m_phone), std::ios::binary | std::ios::app);
        log << "2026-01-01T00:00:00.000Z\tcom.exa";  // a line being written as the follower begins
    }
    NotificationFollower follower(m_phone);
    {
        std::ofstream log(NotificationLog::Path(m_phone), std::ios::binary | std::ios::app);
        log << "mple.torn\n";
    }
    ASSERT_TRUE(NotificationLog::Append(m_phone, "com.example.new"));
    EXPECT_EQ(follower.TakeNew(), std::vector<std::string>{"com.example.new"});
    EXPECT_TRUE(follower.TakeNew().empty());
}

TEST_F(NotificationProxy, AFollowerOfAPhoneWithoutALogReadsTheFirstLogWhole) {
    NotificationFollower follower(m_phone);
    EXPECT_TRUE(follower.TakeNew().empty());
    ASSERT_TRUE(NotificationLog::Append(m_phone, "com.example.first"));
    ASSERT_TRUE(NotificationLog::Append(m_phone, "com.example.second"));
    EXPECT_EQ(follower.TakeNew(), (std::vector<std::string>{"com.example.first", "com.example.second"}));
}

}  // namespace
