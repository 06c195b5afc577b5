// UsbmuxServer: the socket, the hub watch and every client connection in one epoll loop: usbmux messages, then a stream to lockdown (served here) or a relayed service.
#include "UsbmuxServer.h"

#include <fcntl.h>
#include <plist/plist.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <vector>

#include "PhonePairing.h"
#include "PlistInput.h"
#include "WireStream.h"
#include "ReplaceFile.h"
#include "VirtualPhone.h"

namespace ruvo::phone {

using namespace ruvo::wire;
namespace {

namespace fs = std::filesystem;

// Ports opened by lockdown and not yet connected to; the oldest go beyond this many.
constexpr size_t kMaxOpenPorts = 1024;
constexpr char kIdentityFile[] = ".usbmux-identity";
// The pair records hosts keep for each phone, as usbmuxd keeps them: one file per UDID.
constexpr char kRecordFolder[] = ".pair-records";
// A pair record is a few KiB; a client saving more is refused.
constexpr uint64_t kMaxPairRecord = 256 * 1024;
// usbmuxd's answers to the record requests: errno values.
constexpr uint64_t kNoSuchRecord = ENOENT;
constexpr uint64_t kInvalidRecord = EINVAL;
// How many connections one turn of the loop accepts, so that a flood cannot starve the others.
constexpr int kAcceptsPerTurn = 64;
// epoll's data: the connection's number, and whether the event is of its service end.
constexpr uint64_t kListenKey = 0;
constexpr uint64_t kServiceBit = 1;

using usbmux::Result;

std::string NewUuid() {
    std::random_device random;
    char text[37];
    const unsigned a = random(), b = random(), c = random(), d = random();
    std::snprintf(text, sizeof text, "%08X-%04X-4%03X-%04X-%04X%08X", a, b & 0xFFFF, (b >> 16) & 0x0FFF,
                  0x8000 | (c & 0x3FFF), (c >> 16) & 0xFFFF, d);
    return text;
}

sockaddr_un SocketAddress(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    return address;
}

// Whether a server answers at the path now.
bool Answers(const std::string& path) {
    UniqueFd probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!probe.Valid()) return false;
    const sockaddr_un address = SocketAddress(path);
    return ::connect(probe.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
}

// The folder of the record store in the hub (private to the user), opened or made.
UniqueFd RecordFolder() {
    const std::string hub = HubDirectory();
    if (hub.empty()) return UniqueFd();
    std::error_code ec;
    fs::create_directories(hub, ec);
    ::mkdir((hub + "/" + kRecordFolder).c_str(), 0700);
    return UniqueFd(::open((hub + "/" + kRecordFolder).c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

std::optional<std::string> StoredRecord(const std::string& udid) {
    if (!IsValidDeviceId(udid)) return std::nullopt;
    UniqueFd folder = RecordFolder();
    if (!folder.Valid()) return std::nullopt;
    return ReadSmallFile(folder.Get(), (udid + ".plist").c_str(), kMaxPairRecord);
}

bool StoreRecord(const std::string& udid, const std::string& bytes) {
    UniqueFd folder = RecordFolder();
    return folder.Valid() && IsValidDeviceId(udid) && ReplaceFileAt(folder.Get(), udid + ".plist", bytes, 0600);
}

bool DeleteRecord(const std::string& udid) {
    UniqueFd folder = RecordFolder();
    return folder.Valid() && IsValidDeviceId(udid) && ::unlinkat(folder.Get(), (udid + ".plist").c_str(), 0) == 0;
}

PlistHolder ParseRecord(const std::string& bytes) {
    PlistHolder record = ParsePlistInput(bytes, PlistFormats::XmlOrBinary);
    if (!record || plist_get_node_type(record.get()) != PLIST_DICT) return nullptr;
    return record;
}

// A message for every listener: its type and the phone it names.
PlistHolder DeviceNotice(const char* type, uint32_t deviceId) {
    PlistHolder notice(plist_new_dict());
    plist_dict_set_item(notice.get(), "MessageType", plist_new_string(type));
    plist_dict_set_item(notice.get(), "DeviceID", plist_new_uint(deviceId));
    return notice;
}

int MillisecondsUntil(std::chrono::steady_clock::time_point when, std::chrono::steady_clock::time_point now) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(when - now).count();
    return static_cast<int>(std::clamp<int64_t>(ms, 0, UsbmuxServer::kHubPollMs));
}

bool Expired(const std::optional<std::chrono::steady_clock::time_point>& since, int boundMs,
             std::chrono::steady_clock::time_point now) {
    return since && now - *since > std::chrono::milliseconds(boundMs);
}

}  // namespace

UsbmuxServer::UsbmuxServer() = default;

UsbmuxServer::~UsbmuxServer() {
    std::atomic<bool> stop{true};
    if (m_listen.Valid()) Run(stop);
}

void UsbmuxServer::LoadIdentity() {
    const std::string hub = HubDirectory();
    const std::string path = hub + "/" + kIdentityFile;
    std::ifstream in(path);
    std::getline(in, m_buid);
    std::getline(in, m_hostId);
    if (m_buid.size() == 36 && m_hostId.size() == 36) return;
    m_buid = NewUuid();
    m_hostId = NewUuid();
    std::error_code ec;
    fs::create_directories(hub, ec);
    // Kept in the hub, so every start of the stand-in on this hub hands out the same identity.
    ReplaceFileAt(AT_FDCWD, path, m_buid + "\n" + m_hostId + "\n", 0600);
}

UsbmuxServer::OpenResult UsbmuxServer::Open(const std::string& path, std::string* error) {
    const std::string temporary = path + ".tmp-" + std::to_string(::getpid());
    if (path.empty() || temporary.size() >= sizeof(sockaddr_un{}.sun_path)) {
        if (error) *error = "the socket path is too long for a Unix socket: " + path;
        return OpenResult::TooLong;
    }
    if (Answers(path)) {
        if (error) *error = "a server already answers at " + path;
        return OpenResult::InUse;
    }
    UniqueFd listen(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    const sockaddr_un address = SocketAddress(temporary);
    ::unlink(temporary.c_str());
    if (!listen.Valid() || ::bind(listen.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listen.Get(), SOMAXCONN) != 0 || ::chmod(temporary.c_str(), 0666) != 0 ||
        ::rename(temporary.c_str(), path.c_str()) != 0) {
        if (error) *error = "cannot serve at " + path + ": " + std::strerror(errno);
        ::unlink(temporary.c_str());
        return OpenResult::Failed;
    }
    m_path = path;
    m_listen = std::move(listen);
    LoadIdentity();
    return OpenResult::Ok;
}

void UsbmuxServer::Run(const std::atomic<bool>& stop) {
    if (!m_listen.Valid()) return;
    m_epoll.Reset(::epoll_create1(EPOLL_CLOEXEC));
    epoll_event listenEvent{};
    listenEvent.events = EPOLLIN;
    listenEvent.data.u64 = kListenKey;
    m_accepting = m_epoll.Valid() && ::epoll_ctl(m_epoll.Get(), EPOLL_CTL_ADD, m_listen.Get(), &listenEvent) == 0;
    m_scratch.resize(kRelayBuffer);
    rlimit descriptors{};
    m_maxConnections = ::getrlimit(RLIMIT_NOFILE, &descriptors) == 0 && descriptors.rlim_cur != RLIM_INFINITY
                           ? static_cast<size_t>(std::max<rlim_t>(descriptors.rlim_cur, 2 * kReservedDescriptors) -
                                                 kReservedDescriptors)
                           : SIZE_MAX;
    auto nextLook = Clock::now();
    std::vector<epoll_event> events(256);
    while (!stop.load() && m_accepting) {
        auto now = Clock::now();
        if (now >= nextLook) {
            RefreshHub();
            CheckBounds(now);
            Reap();
            nextLook = now + std::chrono::milliseconds(kHubPollMs);
        }
        if (!m_accepting) break;
        int wait = MillisecondsUntil(nextLook, now);
        const int ready = ::epoll_wait(m_epoll.Get(), events.data(), static_cast<int>(events.size()), wait);
        if (ready < 0 && errno != EINTR) break;
        for (int i = 0; i < ready; ++i) {
            const uint64_t key = events[static_cast<size_t>(i)].data.u64;
            const uint32_t happened = events[static_cast<size_t>(i)].events;
            if (key == kListenKey) {
                Accept();
                continue;
            }
            // A connection closed earlier in this turn is gone; its numbers are never reused.
            const auto found = m_connections.find(key >> 1);
            if (found == m_connections.end() || !found->second->fd.Valid()) continue;
            if (key & kServiceBit)
                OnService(*found->second, happened);
            else
                OnClient(*found->second, happened);
        }
        Reap();
        // Out of descriptors: accepting resumes after a pause, serving never stopped.
        if (!m_listen.Valid()) break;
        if (m_resumeAccepting != Clock::time_point{} && Clock::now() >= m_resumeAccepting) {
            m_resumeAccepting = {};
            ::epoll_ctl(m_epoll.Get(), EPOLL_CTL_ADD, m_listen.Get(), &listenEvent);
        }
    }

    // The end: no new connection, every stream ended as a pulled cable would, the phones'
    // services stopped.
    if (m_listen.Valid()) {
        m_listen.Reset();
        ::unlink(m_path.c_str());
    }
    for (auto& [id, connection] : m_connections) Close(*connection);
    Reap();
    for (auto& [udid, device] : m_devices) device.services->Stop();
    m_devices.clear();
    m_epoll.Reset();
}

void UsbmuxServer::Accept() {
    for (int i = 0; i < kAcceptsPerTurn; ++i) {
        // Descriptors are kept for the hub's files and the phones' services: a server whose clients
        // took them all would read every phone as gone.
        if (m_connections.size() >= m_maxConnections) {
            PauseAccepting();
            return;
        }
        UniqueFd accepted(::accept4(m_listen.Get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
        if (accepted.Valid()) {
            auto connection = std::make_unique<Connection>();
            connection->id = m_nextConnection++;
            connection->fd = std::move(accepted);
            Connection& added = *connection;
            m_connections.emplace(added.id, std::move(connection));
            UpdateEvents(added);
            continue;
        }
        if (errno == EINTR || errno == ECONNABORTED) continue;
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) PauseAccepting();
        return;
    }
}

void UsbmuxServer::PauseAccepting() {
    // The connection waits in the backlog; polling the socket now would only spin.
    ::epoll_ctl(m_epoll.Get(), EPOLL_CTL_DEL, m_listen.Get(), nullptr);
    m_resumeAccepting = Clock::now() + std::chrono::milliseconds(kAcceptPauseMs);
}

void UsbmuxServer::OnClient(Connection& connection, uint32_t events) {
    if (events & EPOLLOUT) Flush(connection);
    if (!connection.fd.Valid()) return;
    // A hang-up with nothing left to read: the client is gone and nothing can reach it.
    if ((events & (EPOLLHUP | EPOLLERR)) && !(events & EPOLLIN)) return Close(connection);
    if (events & EPOLLIN) {
        size_t room = m_scratch.size();
        if (connection.state == ConnectionState::Service) room = kRelayBuffer - std::min(kRelayBuffer, connection.toService.size());
        if (room == 0) return UpdateEvents(connection);
        const ssize_t got = ::recv(connection.fd.Get(), m_scratch.data(), room, 0);
        if (got < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) return;
        if (got <= 0) {
            if (connection.state != ConnectionState::Service || got < 0) return Close(connection);
            // The client sent its end: the service gets it once what waits for it is sent.
            connection.clientDone = true;
            FlushToService(connection);
            return UpdateEvents(connection);
        }
        const std::string_view bytes(m_scratch.data(), static_cast<size_t>(got));
        const auto now = Clock::now();
        switch (connection.state) {
        case ConnectionState::Usbmux:
            if (connection.input.empty()) connection.partialSince = now;
            connection.input.append(bytes);
            TakeMessages(connection);
            break;
        case ConnectionState::Lockdown: {
            const bool more = connection.lockdown->Receive(bytes);
            Queue(connection, connection.lockdown->Output());
            connection.lockdown->Output().clear();
            if (!more) connection.closeWhenSent = true;
            if (!connection.lockdown->MidMessage())
                connection.partialSince.reset();
            else if (!connection.partialSince)
                connection.partialSince = now;
            Flush(connection);
            break;
        }
        case ConnectionState::Service:
            connection.toService.append(bytes);
            FlushToService(connection);
            break;
        }
    }
    if (connection.fd.Valid()) UpdateEvents(connection);
}

void UsbmuxServer::OnService(Connection& connection, uint32_t events) {
    if (events & EPOLLOUT) FlushToService(connection);
    if (!connection.fd.Valid()) return;
    if ((events & (EPOLLIN | EPOLLHUP | EPOLLERR)) && connection.service.Valid()) {
        const size_t room = kRelayBuffer - std::min(kRelayBuffer, connection.output.size());
        if (room > 0) {
            const ssize_t got = ::recv(connection.service.Get(), m_scratch.data(), room, 0);
            if (got < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) return UpdateEvents(connection);
            if (got < 0) return Close(connection);
            if (got == 0) {
                // The service ended: the client gets what it sent, then the end.
                connection.serviceDone = true;
                connection.closeWhenSent = true;
                connection.service.Reset();
                connection.serviceEvents.reset();
                connection.toService.clear();
            } else {
                // Straight on to the client when nothing waits for it: only what it cannot take
                // yet is kept, so the common turn copies nothing into the buffer and out again.
                size_t done = 0;
                while (connection.output.empty() && done < static_cast<size_t>(got)) {
                    const ssize_t sent = ::send(connection.fd.Get(), m_scratch.data() + done,
                                                static_cast<size_t>(got) - done, MSG_NOSIGNAL | MSG_DONTWAIT);
                    if (sent < 0 && errno == EINTR) continue;
                    if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
                    if (sent <= 0) return Close(connection);
                    done += static_cast<size_t>(sent);
                }
                // The client's socket is full: the rest waits for its room (EPOLLOUT), not tried again now.
                if (done < static_cast<size_t>(got)) {
                    Queue(connection, std::string(m_scratch.data() + done, static_cast<size_t>(got) - done));
                    return UpdateEvents(connection);
                }
            }
            Flush(connection);
        }
    }
    if (connection.fd.Valid()) UpdateEvents(connection);
}

void UsbmuxServer::TakeMessages(Connection& connection) {
    while (connection.state == ConnectionState::Usbmux && connection.fd.Valid() && !connection.closeWhenSent) {
        usbmux::Header header;
        std::string_view body;
        size_t used = 0;
        const Take taken = usbmux::TakeMessage(connection.input, kMaxMessage, &header, &body, &used);
        if (taken == Take::Incomplete) break;
        PlistHolder request = taken == Take::Frame ? ParsePlistInput(body, PlistFormats::XmlOrBinary) : nullptr;
        if (!request || plist_get_node_type(request.get()) != PLIST_DICT) return Close(connection);
        connection.input.erase(0, used);
        Answer(connection, header.tag, request.get());
    }
    if (connection.state == ConnectionState::Usbmux) {
        if (connection.input.empty()) connection.partialSince.reset();
        return;
    }
    // A stream now: what the client sent after its Connect belongs to it.
    std::string rest;
    rest.swap(connection.input);
    connection.partialSince.reset();
    if (connection.state == ConnectionState::Lockdown && connection.lockdown) {
        if (!rest.empty() && !connection.lockdown->Receive(rest)) connection.closeWhenSent = true;
        Queue(connection, connection.lockdown->Output());
        connection.lockdown->Output().clear();
        if (connection.lockdown->MidMessage()) connection.partialSince = Clock::now();
        Flush(connection);
    } else if (connection.state == ConnectionState::Service) {
        connection.toService += rest;
        FlushToService(connection);
    }
}

void UsbmuxServer::Queue(Connection& connection, const std::string& bytes) {
    if (bytes.empty() || !connection.fd.Valid()) return;
    if (connection.output.empty()) connection.waitingSince = Clock::now();
    connection.output += bytes;
}

void UsbmuxServer::QueueResult(Connection& connection, uint32_t tag, Result result) {
    Queue(connection, usbmux::EncodeResult(tag, static_cast<uint64_t>(result)));
}

void UsbmuxServer::Flush(Connection& connection) {
    while (!connection.output.empty() && connection.fd.Valid()) {
        const ssize_t sent = ::send(connection.fd.Get(), connection.output.data(), connection.output.size(),
                                    MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent < 0 && errno == EINTR) continue;
        if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        if (sent <= 0) return Close(connection);
        connection.output.erase(0, static_cast<size_t>(sent));
        connection.waitingSince = Clock::now();
    }
    if (!connection.output.empty()) return;
    connection.waitingSince.reset();
    if (connection.closeWhenSent) Close(connection);
}

void UsbmuxServer::FlushToService(Connection& connection) {
    while (!connection.toService.empty() && connection.service.Valid()) {
        const ssize_t sent = ::send(connection.service.Get(), connection.toService.data(), connection.toService.size(),
                                    MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent < 0 && errno == EINTR) continue;
        if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
        if (sent <= 0) return Close(connection);
        connection.toService.erase(0, static_cast<size_t>(sent));
    }
    if (connection.clientDone && connection.service.Valid()) ::shutdown(connection.service.Get(), SHUT_WR);
}

void UsbmuxServer::UpdateEvents(Connection& connection) {
    if (!connection.fd.Valid()) return;
    const auto update = [this](int fd, uint64_t key, uint32_t wanted, std::optional<uint32_t>& registered) {
        if (registered == wanted) return;
        epoll_event event{};
        event.events = wanted;  // with none, hang-ups and errors still arrive
        event.data.u64 = key;
        ::epoll_ctl(m_epoll.Get(), registered ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, fd, &event);
        registered = wanted;
    };
    const bool relayed = connection.state == ConnectionState::Service;
    bool read = !connection.closeWhenSent;
    if (relayed)
        read = read && !connection.clientDone && connection.toService.size() < kRelayBuffer;
    else
        read = read && connection.output.size() < kMaxPendingOutput;
    update(connection.fd.Get(), connection.id << 1,
           (read ? uint32_t{EPOLLIN} : 0u) | (connection.output.empty() ? 0u : uint32_t{EPOLLOUT}), connection.clientEvents);
    if (!relayed || !connection.service.Valid()) return;
    const bool readService = !connection.serviceDone && connection.output.size() < kRelayBuffer;
    update(connection.service.Get(), (connection.id << 1) | kServiceBit,
           (readService ? uint32_t{EPOLLIN} : 0u) | (connection.toService.empty() ? 0u : uint32_t{EPOLLOUT}),
           connection.serviceEvents);
}

void UsbmuxServer::Close(Connection& connection) {
    if (!connection.fd.Valid()) return;
    // Closing the descriptors takes them out of epoll; the entry goes after this turn of the loop.
    connection.fd.Reset();
    connection.service.Reset();
    connection.lockdown.reset();
    connection.output.clear();
    connection.input.clear();
    connection.toService.clear();
    m_closed.push_back(connection.id);
}

void UsbmuxServer::Reap() {
    for (uint64_t id : m_closed) m_connections.erase(id);
    m_closed.clear();
}

void UsbmuxServer::CheckBounds(Clock::time_point now) {
    for (auto& [id, connection] : m_connections) {
        if (!connection->fd.Valid()) continue;
        // A message begun and not finished: usbmux's and lockdown's, the handshake included.
        const bool unfinished = Expired(connection->partialSince, kMessageTimeoutMs, now);
        // Nothing taken of what waits: a listener's notices, a reply, lockdown's answers.
        const int stallBound = connection->state == ConnectionState::Usbmux ? kStallTimeoutMs : kLockdownMessageTimeoutMs;
        const bool stalled = connection->state != ConnectionState::Service && Expired(connection->waitingSince, stallBound, now);
        if (unfinished || stalled) Close(*connection);
    }
}

void UsbmuxServer::Preflight(const std::string& udid, const std::string& dir) {
    // The record a client saved (idevicepair's) is kept when the phone accepts it; otherwise the
    // stand-in pairs as usbmuxd does for a phone its user trusted, with a record of its own.
    const auto stored = StoredRecord(udid);
    PlistHolder record = stored ? ParseRecord(*stored) : nullptr;
    const auto hostId = record ? StringMember(record.get(), "HostID") : std::nullopt;
    if (hostId && IsPairedHost(dir, *hostId)) return;
    if (record && !AcceptPairing(dir, record.get())) return;
    const auto identity = LoadOrMakeIdentity(dir);
    if (!identity) return;
    record = MakePairRecord(identity->publicKeyPem, m_hostId, m_buid);
    if (!record || AcceptPairing(dir, record.get())) return;
    StoreRecord(udid, ToXml(record.get()));
}

plist_t UsbmuxServer::AttachedMessage(const Device& device) const {
    plist_t message = plist_new_dict();
    plist_dict_set_item(message, "MessageType", plist_new_string("Attached"));
    plist_dict_set_item(message, "DeviceID", plist_new_uint(device.id));
    plist_t properties = plist_new_dict();
    plist_dict_set_item(properties, "ConnectionType", plist_new_string("USB"));
    plist_dict_set_item(properties, "DeviceID", plist_new_uint(device.id));
    plist_dict_set_item(properties, "SerialNumber", plist_new_string(device.udid.c_str()));
    plist_dict_set_item(properties, "ProductID", plist_new_uint(0x12A8));
    plist_dict_set_item(properties, "LocationID", plist_new_uint(0x14100000 + device.id));
    plist_dict_set_item(properties, "ConnectionSpeed", plist_new_uint(480000000));
    plist_dict_set_item(message, "Properties", properties);
    return message;
}

void UsbmuxServer::RefreshHub() {
    struct Plugged {
        std::string dir;
        bool trusted = false;
        uint64_t plugCount = 0;
    };
    std::map<std::string, Plugged> plugged;  // by udid
    for (const std::string& dir : RegisteredPhones()) {
        const auto config = LoadPhone(dir);
        if (config && config->plugged) plugged[config->uniqueDeviceId] = {dir, config->trusted, config->plugCount};
    }
    for (auto it = m_devices.begin(); it != m_devices.end();) {
        const auto now = plugged.find(it->first);
        // A new plug count: unplugged and plugged again since the last look, a detach and an attach.
        if (now != plugged.end() && now->second.dir == it->second.dir && now->second.plugCount == it->second.plugCount) {
            ++it;
            continue;
        }
        Notify(DeviceNotice("Detached", it->second.id).get());
        EndStreamsOf(it->first);
        it->second.services->Stop();
        it = m_devices.erase(it);
    }
    for (const auto& [udid, state] : plugged) {
        auto found = m_devices.find(udid);
        // Phones newly plugged trusted, or newly trusted, are paired before they are announced.
        if (state.trusted && (found == m_devices.end() || !found->second.trusted)) Preflight(udid, state.dir);
        if (found == m_devices.end()) {
            Device device;
            device.id = m_nextDeviceId++;
            device.udid = udid;
            device.dir = state.dir;
            device.trusted = state.trusted;
            device.plugCount = state.plugCount;
            device.services = std::make_unique<PhoneServices>(state.dir);
            Notify(PlistHolder(AttachedMessage(device)).get());
            m_devices.emplace(udid, std::move(device));
        } else if (state.trusted != found->second.trusted) {
            found->second.trusted = state.trusted;
            if (state.trusted) Notify(DeviceNotice("Paired", found->second.id).get());
        }
    }
}

void UsbmuxServer::Notify(plist_t message) {
    const std::string bytes = usbmux::Encode(0, message);
    for (auto& [id, connection] : m_connections) {
        if (!connection->listening || !connection->fd.Valid()) continue;
        // Queued, and sent as far as the listener takes it now; one that takes nothing for a
        // while is dropped by CheckBounds, one that lets too much pile up at once here.
        Queue(*connection, bytes);
        if (connection->output.size() > kMaxPendingOutput) {
            Close(*connection);
            continue;
        }
        Flush(*connection);
        UpdateEvents(*connection);
    }
}

void UsbmuxServer::Answer(Connection& connection, uint32_t tag, plist_t request) {
    const auto type = StringMember(request, "MessageType");
    if (type == "ListDevices") {
        PlistHolder reply(plist_new_dict());
        plist_t list = plist_new_array();
        for (const auto& [udid, device] : m_devices) plist_array_append_item(list, AttachedMessage(device));
        plist_dict_set_item(reply.get(), "DeviceList", list);
        return Queue(connection, usbmux::Encode(tag, reply.get()));
    }
    if (type == "Listen") {
        QueueResult(connection, tag, Result::Ok);
        connection.listening = true;
        // Every phone plugged at this moment, at once; later changes follow from RefreshHub.
        for (const auto& [udid, device] : m_devices)
            Queue(connection, usbmux::Encode(0, PlistHolder(AttachedMessage(device)).get()));
        return;
    }
    if (type == "Connect") {
        const auto deviceId = IntegerMember(request, "DeviceID");
        std::string udid;
        for (const auto& [id, device] : m_devices)
            if (deviceId && device.id == *deviceId) udid = id;
        if (udid.empty()) return QueueResult(connection, tag, Result::BadDevice);
        // The port travels in network byte order inside the integer.
        const uint16_t raw = static_cast<uint16_t>(IntegerMember(request, "PortNumber").value_or(0));
        const uint16_t port = static_cast<uint16_t>((raw >> 8) | (raw << 8));
        if (port == usbmux::kLockdownPort) {
            QueueResult(connection, tag, Result::Ok);
            return ConnectLockdown(connection, udid);
        }
        const auto entry = m_ports.find(port);
        if (entry == m_ports.end() || entry->second.udid != udid) return QueueResult(connection, tag, Result::ConnectionRefused);
        const std::string service = entry->second.service;
        m_ports.erase(entry);
        return ConnectService(connection, tag, udid, service);
    }
    if (type == "ReadBUID") {
        PlistHolder reply(plist_new_dict());
        plist_dict_set_item(reply.get(), "BUID", plist_new_string(m_buid.c_str()));
        return Queue(connection, usbmux::Encode(tag, reply.get()));
    }
    if (type == "ReadPairRecord") {
        const auto udid = StringMember(request, "PairRecordID");
        const auto stored = udid ? StoredRecord(*udid) : std::nullopt;
        if (!stored) return Queue(connection, usbmux::EncodeResult(tag, udid ? kNoSuchRecord : kInvalidRecord));
        PlistHolder reply(plist_new_dict());
        plist_dict_set_item(reply.get(), "PairRecordData", plist_new_data(stored->data(), stored->size()));
        return Queue(connection, usbmux::Encode(tag, reply.get()));
    }
    if (type == "SavePairRecord") {
        const auto udid = StringMember(request, "PairRecordID");
        plist_t data = plist_dict_get_item(request, "PairRecordData");
        uint64_t length = 0;
        const char* bytes = data && plist_get_node_type(data) == PLIST_DATA ? plist_get_data_ptr(data, &length) : nullptr;
        if (!udid || !bytes || length == 0 || length > kMaxPairRecord || !ParseRecord(std::string(bytes, length)))
            return Queue(connection, usbmux::EncodeResult(tag, kInvalidRecord));
        if (!StoreRecord(*udid, std::string(bytes, length)))
            return Queue(connection, usbmux::EncodeResult(tag, kNoSuchRecord));
        QueueResult(connection, tag, Result::Ok);
        // As usbmuxd does: the phone the record was saved for is announced paired.
        const auto deviceId = IntegerMember(request, "DeviceID");
        const auto device = m_devices.find(*udid);
        if (deviceId && device != m_devices.end() && device->second.id == *deviceId)
            Notify(DeviceNotice("Paired", device->second.id).get());
        return;
    }
    if (type == "DeletePairRecord") {
        const auto udid = StringMember(request, "PairRecordID");
        if (!udid) return Queue(connection, usbmux::EncodeResult(tag, kInvalidRecord));
        return Queue(connection, usbmux::EncodeResult(tag, DeleteRecord(*udid) ? 0 : kNoSuchRecord));
    }
    QueueResult(connection, tag, Result::BadCommand);
}

void UsbmuxServer::ConnectLockdown(Connection& connection, const std::string& udid) {
    LockdownPhone phone;
    phone.dir = m_devices.at(udid).dir;
    phone.openServicePort = [this, udid](const std::string& service) { return OpenServicePort(udid, service); };
    connection.lockdown = std::make_unique<LockdownConnection>(std::move(phone));
    connection.state = ConnectionState::Lockdown;
    connection.udid = udid;
    connection.listening = false;
}

void UsbmuxServer::ConnectService(Connection& connection, uint32_t tag, const std::string& udid,
                                  const std::string& service) {
    const auto device = m_devices.find(udid);
    StartedService started;
    if (device == m_devices.end())
        started.error = StartError::Gone;
    else
        started = device->second.services->Start(service);
    UniqueFd serviceFd(started.fd);
    if (started.error != StartError::None || !serviceFd.Valid() ||
        ::fcntl(serviceFd.Get(), F_SETFL, ::fcntl(serviceFd.Get(), F_GETFL) | O_NONBLOCK) != 0)
        return QueueResult(connection, tag, Result::ConnectionRefused);
    QueueResult(connection, tag, Result::Ok);
    // Room for a whole AFC piece and its header each way. A service stream is asked and answered
    // piece by piece, and a socket that holds less than a piece leaves the stream waiting on every
    // request's turn through this loop and the service; with the room the turns overlap the bytes
    // in flight (8 MiB down took a fifth less time). The kernel may give less.
    const int room = static_cast<int>(kRelaySocketRoom);
    ::setsockopt(connection.fd.Get(), SOL_SOCKET, SO_SNDBUF, &room, sizeof room);
    ::setsockopt(serviceFd.Get(), SOL_SOCKET, SO_SNDBUF, &room, sizeof room);
    connection.service = std::move(serviceFd);
    connection.state = ConnectionState::Service;
    connection.udid = udid;
    connection.listening = false;
}

uint16_t UsbmuxServer::OpenServicePort(const std::string& udid, const std::string& service) {
    const auto device = m_devices.find(udid);
    if (device == m_devices.end()) return 0;
    // A phone that serves as many streams as it may refuses one more at StartService, as a real
    // phone's lockdown does (ServiceLimit), not only when the client connects to the port.
    if (device->second.services->ActiveConnections() >= PhoneServices::kMaxConnections) return 0;
    if (m_ports.size() >= kMaxOpenPorts) m_ports.erase(m_ports.begin());
    for (int tries = 0; tries < 16384; ++tries) {
        const uint16_t port = m_nextPort;
        m_nextPort = m_nextPort == 65535 ? 49152 : static_cast<uint16_t>(m_nextPort + 1);
        if (port == usbmux::kLockdownPort || m_ports.count(port)) continue;
        m_ports[port] = {udid, service};
        return port;
    }
    return 0;
}

void UsbmuxServer::EndStreamsOf(const std::string& udid) {
    for (auto& [id, connection] : m_connections)
        if (connection->state != ConnectionState::Usbmux && connection->udid == udid) Close(*connection);
    for (auto it = m_ports.begin(); it != m_ports.end();) it = it->second.udid == udid ? m_ports.erase(it) : ++it;
}

}  // namespace ruvo::phone
