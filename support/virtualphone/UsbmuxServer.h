// UsbmuxServer: the hub's virtual phones served over the usbmux protocol on a Unix socket, as usbmuxd serves USB phones.
#pragma once

#include <plist/plist.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "LockdownServer.h"
#include "PhoneServices.h"
#include "UniqueFd.h"
#include "Usbmux.h"

namespace ruvo::phone {

// Every phone listed in the hub is served while it is plugged: ListDevices, Listen (Attached,
// Detached and Paired as the hub changes, looked at every kHubPollMs), Connect (lockdown on
// port 62078, and the ports lockdown opens for services, one connection each), ReadBUID, and
// usbmuxd's record store: ReadPairRecord, SavePairRecord (then Paired for the phone saved for)
// and DeletePairRecord, one file per UDID in the hub (mode 0600, replaced atomically). A phone
// plugged trusted, or trusted while plugged, is paired with a record the stand-in makes (its
// certificates included) unless the stored record is one the phone has paired with. Messages are
// usbmux's (wire::usbmux). Every length is checked before anything is allocated, and a message
// that has begun arrives whole within its bound; a malformed, oversized or unfinished message ends
// only its own connection. Unplugging a phone ends every stream of it. When the process has no
// descriptor left, accepting pauses while every connection is still served.
class UsbmuxServer {
public:
    static constexpr int kHubPollMs = 250;
    static constexpr uint32_t kMaxMessage = 1024 * 1024;
    // A usbmux message that has begun must arrive whole within this long.
    static constexpr int kMessageTimeoutMs = 30000;
    // A client (a listener above all) that takes none of what waits for it for this long is
    // dropped, alone: nothing else waits on it.
    static constexpr int kStallTimeoutMs = 5000;
    // What may wait for a usbmux client before it is dropped (notices pile up for a listener).
    static constexpr size_t kMaxPendingOutput = 1024 * 1024;
    // What a relayed stream holds in each direction before its sender is made to wait.
    static constexpr size_t kRelayBuffer = 256 * 1024;
    // The send buffer a relayed stream's sockets ask for in each direction: one AFC piece (1 MiB)
    // and its header.
    static constexpr size_t kRelaySocketRoom = 1024 * 1024 + 64;
    // How long accepting pauses when the process has no descriptor left.
    static constexpr int kAcceptPauseMs = 200;
    // Descriptors never given to clients: the hub's files, the phones' services, the pairing.
    static constexpr size_t kReservedDescriptors = 48;

    enum class OpenResult { Ok, InUse, TooLong, Failed };

    UsbmuxServer();
    ~UsbmuxServer();
    UsbmuxServer(const UsbmuxServer&) = delete;
    UsbmuxServer& operator=(const UsbmuxServer&) = delete;

    // Binds a socket under a temporary name beside path, listens, and renames it to path, so the
    // path exists only once connections are accepted. A live server already answering at path:
    // InUse; a stale socket file there is replaced; a path too long for a Unix socket: TooLong.
    OpenResult Open(const std::string& path, std::string* error);
    // Serves until stop becomes true; then closes every connection and removes the socket. Every
    // connection is served by this one thread's poll loop; only the phones' services run on
    // threads of their own (PhoneServices, bounded per phone).
    void Run(const std::atomic<bool>& stop);

private:
    using Clock = std::chrono::steady_clock;

    struct Device {
        uint32_t id = 0;
        std::string udid;
        std::string dir;
        bool trusted = false;
        uint64_t plugCount = 0;
        std::unique_ptr<PhoneServices> services;
    };
    // What a client connection is: usbmux messages, until a Connect makes it a stream to lockdown
    // (served here) or to a service (relayed to the phone's service).
    enum class ConnectionState { Usbmux, Lockdown, Service };
    struct Connection {
        uint64_t id = 0;
        UniqueFd fd;
        ConnectionState state = ConnectionState::Usbmux;
        bool listening = false;  // gets Attached, Detached and Paired
        std::string udid;        // the phone whose stream this became
        std::string input;       // usbmux bytes not yet taken as messages
        std::string output;      // waiting to be sent to the client
        std::unique_ptr<LockdownConnection> lockdown;
        UniqueFd service;        // the service's end of a relayed stream
        std::string toService;   // waiting to be sent to the service
        bool clientDone = false;   // the client sent its end (relayed streams)
        bool serviceDone = false;  // the service sent its end
        bool closeWhenSent = false;
        std::optional<Clock::time_point> partialSince;  // a message begun and not yet whole
        std::optional<Clock::time_point> waitingSince;  // output waiting, no byte taken since
        std::optional<uint32_t> clientEvents;  // as registered with epoll; nothing before
        std::optional<uint32_t> serviceEvents;
    };
    struct PortEntry {
        std::string udid;
        std::string service;
    };

    void RefreshHub();
    void Accept();
    void PauseAccepting();
    void OnClient(Connection& connection, uint32_t events);
    void OnService(Connection& connection, uint32_t events);
    void TakeMessages(Connection& connection);
    void Answer(Connection& connection, uint32_t tag, plist_t request);
    void Queue(Connection& connection, const std::string& bytes);
    void QueueResult(Connection& connection, uint32_t tag, wire::usbmux::Result result);
    void Flush(Connection& connection);
    void FlushToService(Connection& connection);
    void ConnectLockdown(Connection& connection, const std::string& udid);
    void ConnectService(Connection& connection, uint32_t tag, const std::string& udid, const std::string& service);
    void UpdateEvents(Connection& connection);
    void Close(Connection& connection);
    void CheckBounds(Clock::time_point now);
    void Reap();
    void Notify(plist_t message);
    plist_t AttachedMessage(const Device& device) const;
    uint16_t OpenServicePort(const std::string& udid, const std::string& service);
    void EndStreamsOf(const std::string& udid);
    void LoadIdentity();
    // Pairs a trusted phone with the stand-in, as usbmuxd pairs a phone its user trusted, unless
    // the record kept for it already names a host the phone has paired with.
    void Preflight(const std::string& udid, const std::string& dir);

    std::string m_path;
    UniqueFd m_listen;
    UniqueFd m_epoll;
    bool m_accepting = false;
    size_t m_maxConnections = 0;  // from the descriptor limit, less what is reserved
    Clock::time_point m_resumeAccepting{};
    std::string m_buid;
    std::string m_hostId;

    std::map<std::string, Device> m_devices;  // plugged phones by udid
    std::map<uint64_t, std::unique_ptr<Connection>> m_connections;
    std::vector<uint64_t> m_closed;  // ended during this turn of the loop, removed after it
    uint64_t m_nextConnection = 1;
    std::map<uint16_t, PortEntry> m_ports;
    uint32_t m_nextDeviceId = 1;
    uint16_t m_nextPort = 49152;
    std::vector<char> m_scratch;
};

}  // namespace ruvo::phone
