// NotificationProxyServer: one connection's messages taken from a poll loop that also follows the phone's notifications log.
#include "NotificationProxyServer.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <optional>
#include <set>
#include <string_view>
#include <utility>

#include "NotificationLog.h"
#include "PlistInput.h"
#include "UniqueFd.h"
#include "WireStream.h"

namespace ruvo::phone {

using namespace ruvo::wire;
namespace {

// A message is a command and a name of at most NotificationLog::kMaxName bytes: far below this.
constexpr uint32_t kMaxMessage = 64 * 1024;
// Real clients observe a handful of names (libimobiledevice's default set is ten).
constexpr size_t kMaxObserved = 128;
// How often an observing connection looks at the log for new posts.
constexpr int kFollowIntervalMs = 50;
// How long a message once begun may take to arrive whole, and a reply or relay to be taken.
constexpr auto kMessageTime = std::chrono::seconds(60);
constexpr int kSendTimeoutMs = 10000;

class ProxyConnection {
public:
    ProxyConnection(int fd, std::string phoneDir) : m_fd(fd), m_phoneDir(std::move(phoneDir)) {}

    void Run();

private:
    enum class Next { Serve, End };

    // Takes every whole message from m_buffer; End when one ends the connection.
    Next TakeMessages();
    Next Handle(plist_t message);
    // Relays the posts of observed names that the log holds since the last look.
    bool RelayNew();
    bool Send(const char* command, const std::string* name);

    UniqueFd m_fd;
    const std::string m_phoneDir;
    std::string m_buffer;  // received bytes of messages not yet whole
    std::set<std::string> m_observed;
    // Made at the first observation: posts before it are not relayed.
    std::optional<NotificationFollower> m_follower;
};

void ProxyConnection::Run() {
    using Clock = std::chrono::steady_clock;
    std::optional<Clock::time_point> messageDeadline;
    char chunk[16 * 1024];
    for (;;) {
        int wait = m_follower ? kFollowIntervalMs : -1;
        if (messageDeadline) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*messageDeadline - Clock::now());
            if (left.count() <= 0) return;
            if (wait < 0 || left.count() < wait) wait = static_cast<int>(left.count());
        }
        pollfd p{m_fd.Get(), POLLIN, 0};
        const int ready = ::poll(&p, 1, wait);
        if (ready < 0 && errno != EINTR) return;
        if (ready > 0) {
            const ssize_t got = ::recv(m_fd.Get(), chunk, sizeof chunk, MSG_DONTWAIT);
            if (got == 0) return;
            if (got < 0 && errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) return;
            if (got > 0) {
                m_buffer.append(chunk, static_cast<size_t>(got));
                if (TakeMessages() == Next::End) return;
                if (m_buffer.empty())
                    messageDeadline.reset();
                else if (!messageDeadline)
                    messageDeadline = Clock::now() + kMessageTime;
            }
        }
        if (m_follower && !RelayNew()) return;
    }
}

ProxyConnection::Next ProxyConnection::TakeMessages() {
    for (;;) {
        std::string_view body;
        size_t frameBytes = 0;
        switch (TakeLengthFramed(m_buffer, kMaxMessage, &body, &frameBytes)) {
        case Take::Incomplete: return Next::Serve;
        case Take::Malformed: return Next::End;
        case Take::Frame: break;
        }
        PlistHolder message;
        if (ParseFramedBody(body, message) != FrameRead::Message) return Next::End;
        m_buffer.erase(0, frameBytes);
        if (Handle(message.get()) == Next::End) return Next::End;
    }
}

ProxyConnection::Next ProxyConnection::Handle(plist_t message) {
    const auto command = StringMember(message, "Command");
    if (!command) return Next::End;
    if (*command == "Shutdown") {
        // Posts that reached the log before the shutdown are still relayed (a client that posts
        // and shuts down at once may observe its own name).
        if (m_follower && !RelayNew()) return Next::End;
        Send("ProxyDeath", nullptr);
        return Next::End;
    }
    const bool post = *command == "PostNotification";
    if (!post && *command != "ObserveNotification") return Next::Serve;
    const auto name = StringMember(message, "Name");
    if (!name || !NotificationLog::ValidName(*name)) return Next::End;
    if (post) {
        // A post the log cannot take is lost, as a phone under pressure may drop one; the
        // connection goes on.
        NotificationLog::Append(m_phoneDir, *name);
        return Next::Serve;
    }
    if (m_observed.count(*name)) return Next::Serve;
    if (m_observed.size() >= kMaxObserved) return Next::End;
    // What was posted before this observation is relayed by the names observed then.
    if (!m_follower)
        m_follower.emplace(m_phoneDir);
    else if (!RelayNew())
        return Next::End;
    m_observed.insert(*name);
    return Next::Serve;
}

bool ProxyConnection::RelayNew() {
    for (const std::string& name : m_follower->TakeNew())
        if (m_observed.count(name) && !Send("RelayNotification", &name)) return false;
    return true;
}

bool ProxyConnection::Send(const char* command, const std::string* name) {
    PlistHolder message(plist_new_dict());
    plist_dict_set_item(message.get(), "Command", plist_new_string(command));
    if (name) plist_dict_set_item(message.get(), "Name", plist_new_string(name->c_str()));
    const std::string framed = FramedXml(message.get());
    return !framed.empty() && WriteAll(m_fd.Get(), framed.data(), framed.size(), kSendTimeoutMs);
}

}  // namespace

void ServeNotificationProxy(int fd, const std::string& phoneDir) {
    try {
        ProxyConnection(fd, phoneDir).Run();
    } catch (...) {
        // Out of memory: only this connection ends.
    }
}

}  // namespace ruvo::phone
