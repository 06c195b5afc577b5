// UsbDriver: libusbmuxd's events on the driver's watch of the socket, and a backend per phone asking libimobiledevice on each call.
#include "UsbDriver.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <usbmuxd.h>
#include <libimobiledevice/installation_proxy.h>
#include <libimobiledevice/libimobiledevice.h>
#include <libimobiledevice/lockdown.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <utility>
#include <vector>

#include "IdeviceHandles.h"
#include "PlistHolder.h"
#include "PlistInput.h"
#include "Usbmux.h"
#include "UniqueFd.h"

namespace ruvo::md {
namespace {

constexpr char kLabel[] = "ruvo";
constexpr char kDefaultSocket[] = "/var/run/usbmuxd";
// A pair record is a few KiB; anything larger is no record of ours to read.
constexpr uint32_t kMaxPairRecord = 256 * 1024;
// The probe of the service before libusbmuxd is pointed at it.
constexpr int kProbeBoundMs = 5000;
constexpr auto kProbeBound = std::chrono::milliseconds(kProbeBoundMs);
constexpr uint32_t kMaxProbeReply = 1024 * 1024;
constexpr uint32_t kProbeTag = 1;
constexpr uint32_t kListenTag = 2;

bool SocketExists(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISSOCK(info.st_mode);
}

UniqueFd ConnectTo(const std::string& path) {
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (!fd.Valid() || path.size() >= sizeof address.sun_path) return UniqueFd();
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    if (::connect(fd.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return UniqueFd();
    return fd;
}

std::optional<uint64_t> PlistUnsigned(plist_t node) {
    if (!node || plist_get_node_type(node) != PLIST_UINT) return std::nullopt;
    uint64_t value = 0;
    plist_get_uint_val(node, &value);
    return value;
}

// Whether the service at the socket answers a device list as usbmuxd does: a well-framed reply
// with the request's tag, holding a "DeviceList" array of dictionaries with an integer "DeviceID"
// and "Properties" holding a "SerialNumber". libusbmuxd takes what the service says without such
// checks (a service answering wrongly can end the process inside it), so it is handed only a
// service that answers properly.
bool AnswersAsUsbmuxd(const std::string& path) {
    UniqueFd fd = ConnectTo(path);
    if (!fd.Valid()) return false;
    PlistHolder request(plist_new_dict());
    plist_dict_set_item(request.get(), "MessageType", plist_new_string("ListDevices"));
    plist_dict_set_item(request.get(), "ClientVersionString", plist_new_string(kLabel));
    plist_dict_set_item(request.get(), "ProgName", plist_new_string(kLabel));
    plist_dict_set_item(request.get(), "kLibUSBMuxVersion", plist_new_uint(3));
    const std::string message = wire::usbmux::Encode(kProbeTag, request.get());
    if (message.empty() || !wire::WriteAll(fd.Get(), message.data(), message.size(), kProbeBoundMs)) return false;
    uint32_t tag = 0;
    PlistHolder answer = wire::usbmux::ReadMessage(fd.Get(), kMaxProbeReply, std::chrono::steady_clock::now() + kProbeBound, &tag);
    plist_t list = answer && tag == kProbeTag ? plist_dict_get_item(answer.get(), "DeviceList") : nullptr;
    if (!list || plist_get_node_type(list) != PLIST_ARRAY) return false;
    for (uint32_t i = 0; i < plist_array_get_size(list); ++i) {
        plist_t device = plist_array_get_item(list, i);
        if (!device || plist_get_node_type(device) != PLIST_DICT) return false;
        plist_t id = plist_dict_get_item(device, "DeviceID");
        plist_t properties = plist_dict_get_item(device, "Properties");
        if (!id || plist_get_node_type(id) != PLIST_UINT || !properties ||
            plist_get_node_type(properties) != PLIST_DICT ||
            !PlistString(plist_dict_get_item(properties, "SerialNumber")))
            return false;
    }
    return true;
}

// A unique device id as a phone's serial: letters, digits and "-" only (it names files and
// travels in requests).
bool IsDeviceId(const std::string& udid) {
    if (udid.empty() || udid.size() > 64) return false;
    for (char c : udid)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-') return false;
    return true;
}

// The HostID of usbmuxd's pair record for the phone; nothing when there is none or it is no record.
std::optional<std::string> PairRecordHostId(const std::string& udid) {
    char* data = nullptr;
    uint32_t size = 0;
    if (usbmuxd_read_pair_record(udid.c_str(), &data, &size) != 0 || !data) return std::nullopt;
    std::string bytes;
    if (size <= kMaxPairRecord) bytes.assign(data, size);
    std::free(data);
    if (bytes.empty()) return std::nullopt;
    PlistHolder record = wire::ParsePlistInput(bytes, wire::PlistFormats::XmlOrBinary);
    if (!record || plist_get_node_type(record.get()) != PLIST_DICT) return std::nullopt;
    return PlistString(plist_dict_get_item(record.get(), "HostID"));
}

// Keeps SIGPIPE off the calling thread while it lives. OpenSSL writes a lockdown session's TLS
// records with write(), and a kept connection may meet a phone that has closed it (unplugged,
// usbmuxd gone): without this the write would end the whole process. A SIGPIPE raised meanwhile
// is taken before the thread's mask is put back; one that was pending before is left alone.
class SigpipeHeld {
public:
    SigpipeHeld() {
        sigemptyset(&m_pipe);
        sigaddset(&m_pipe, SIGPIPE);
        sigset_t pending;
        sigemptyset(&pending);
        m_wasPending = sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1;
        pthread_sigmask(SIG_BLOCK, &m_pipe, &m_previous);
    }
    ~SigpipeHeld() {
        if (!m_wasPending) {
            const timespec none{};
            while (sigtimedwait(&m_pipe, nullptr, &none) == SIGPIPE) {
            }
        }
        pthread_sigmask(SIG_SETMASK, &m_previous, nullptr);
    }
    SigpipeHeld(const SigpipeHeld&) = delete;
    SigpipeHeld& operator=(const SigpipeHeld&) = delete;

private:
    sigset_t m_pipe;
    sigset_t m_previous;
    bool m_wasPending = false;
};

// One lockdown connection to the phone, with a session when the record allows one.
struct Lockdown {
    LockdowndClientHolder client;
    bool session = false;
};

// Opens lockdown on the device (the caller's handle, which outlives the connection).
Lockdown OpenLockdown(idevice_t device, const std::string& udid) {
    Lockdown lockdown;
    // The plain client: it never pairs (the handshake variant would, finding no record).
    lockdownd_client_t client = nullptr;
    if (lockdownd_client_new(device, &client, kLabel) != LOCKDOWN_E_SUCCESS || !client) return lockdown;
    lockdown.client.reset(client);
    const auto hostId = PairRecordHostId(udid);
    if (!hostId) return lockdown;
    char* sessionId = nullptr;
    int ssl = 0;
    const lockdownd_error_t started = lockdownd_start_session(client, hostId->c_str(), &sessionId, &ssl);
    std::free(sessionId);
    lockdown.session = started == LOCKDOWN_E_SUCCESS;
    return lockdown;
}

// Whether a phone that gave no session is locked with a passcode: asked to pair without a record,
// a locked phone answers "PasswordProtected" before anything else (it cannot show its trust
// question), an unlocked one refuses the missing record or says its question is pending. The
// driver never pairs itself: usbmuxd does, once the user has answered on the phone.
bool AsksForUnlock(lockdownd_client_t client) {
    PlistHolder request(plist_new_dict());
    plist_dict_set_item(request.get(), "Label", plist_new_string(kLabel));
    plist_dict_set_item(request.get(), "ProtocolVersion", plist_new_string("2"));
    plist_dict_set_item(request.get(), "Request", plist_new_string("Pair"));
    if (lockdownd_send(client, request.get()) != LOCKDOWN_E_SUCCESS) return false;
    plist_t answer = nullptr;
    if (lockdownd_receive(client, &answer) != LOCKDOWN_E_SUCCESS || !answer) return false;
    PlistHolder held(answer);
    if (plist_get_node_type(answer) != PLIST_DICT) return false;
    return PlistString(plist_dict_get_item(answer, "Error")) == std::optional<std::string>("PasswordProtected");
}

struct ServiceDescriptorFree {
    void operator()(lockdownd_service_descriptor_t service) const { lockdownd_service_descriptor_free(service); }
};
using ServiceHolder = std::unique_ptr<std::remove_pointer_t<lockdownd_service_descriptor_t>, ServiceDescriptorFree>;

// What a lockdown refusal means to the library's callers: one translation for every service.
ServiceError ServiceErrorOf(lockdownd_error_t error) {
    switch (error) {
    case LOCKDOWN_E_SERVICE_LIMIT: return ServiceError::Busy;
    case LOCKDOWN_E_PASSWORD_PROTECTED: return ServiceError::Locked;
    // The phone no longer trusts this host: the user acts on the phone.
    case LOCKDOWN_E_INVALID_HOST_ID:
    case LOCKDOWN_E_SESSION_INACTIVE:
    case LOCKDOWN_E_PAIRING_DIALOG_RESPONSE_PENDING:
    case LOCKDOWN_E_USER_DENIED_PAIRING:
    case LOCKDOWN_E_ESCROW_LOCKED: return ServiceError::NotPaired;
    case LOCKDOWN_E_MUX_ERROR:
    case LOCKDOWN_E_SSL_ERROR:
    case LOCKDOWN_E_RECEIVE_TIMEOUT: return ServiceError::Socket;
    default: return ServiceError::NotFound;
    }
}

// Starts the service in the lockdown's session; null when it did not start (why in error, and
// lockdown's own refusal in refused) or asks for SSL, which this driver does not speak.
ServiceHolder StartPlainService(Lockdown& lockdown, const std::string& name, ServiceError& error,
                                lockdownd_error_t& refused) {
    error = ServiceError::NotFound;
    refused = LOCKDOWN_E_SUCCESS;
    if (!lockdown.session) {
        error = lockdown.client ? ServiceError::NotPaired : ServiceError::Gone;
        return nullptr;
    }
    lockdownd_service_descriptor_t service = nullptr;
    const lockdownd_error_t started = lockdownd_start_service(lockdown.client.get(), name.c_str(), &service);
    if (started != LOCKDOWN_E_SUCCESS || !service) {
        if (service) lockdownd_service_descriptor_free(service);
        error = started == LOCKDOWN_E_SUCCESS ? ServiceError::NotFound : ServiceErrorOf(started);
        refused = started;
        return nullptr;
    }
    ServiceHolder held(service);
    if (service->ssl_enabled) {
        std::fprintf(stderr, "ruvo: the phone's service %s asks for SSL, which is not supported\n", name.c_str());
        return nullptr;
    }
    error = ServiceError::None;
    return held;
}

class UsbDevice final : public DeviceBackend {
public:
    explicit UsbDevice(std::string udid) : m_udid(std::move(udid)) {}
    ~UsbDevice() override {
        // The kept connection's end writes to a phone that is most likely gone.
        SigpipeHeld held;
        m_lockdown = Lockdown();
    }

    const std::string& UniqueId() const override { return m_udid; }
    bool IsPresent() const override { return m_present.load(); }
    void Leave() { m_present = false; }

    bool IsPaired() override {
        if (!IsPresent()) return false;
        return Look().paired;
    }

    bool IsLocked() override {
        if (!IsPresent()) return false;
        return Look().locked;
    }

    std::optional<std::string> Value(std::string_view key) override {
        if (!IsPresent()) return std::nullopt;
        const Snapshot snapshot = Look();
        if (!snapshot.values) return std::nullopt;
        const std::string name(key);
        return PlistString(plist_dict_get_item(snapshot.values.get(), name.c_str()));
    }

    std::optional<std::vector<AppRecord>> Applications() override {
        if (!IsPresent()) return std::nullopt;
        ServiceError error = ServiceError::None;
        idevice_t device = nullptr;
        ServiceHolder service = Start("com.apple.mobile.installation_proxy", error, device);
        if (!service) return std::nullopt;
        instproxy_client_t client = nullptr;
        if (instproxy_client_new(device, service.get(), &client) != INSTPROXY_E_SUCCESS || !client)
            return std::nullopt;
        InstproxyClientHolder proxy(client);
        std::vector<AppRecord> apps;
        for (const auto& [typeName, type] : {std::pair{"User", AppType::User}, std::pair{"System", AppType::System}}) {
            plist_t options = instproxy_client_options_new();
            instproxy_client_options_add(options, "ApplicationType", typeName, nullptr);
            plist_t result = nullptr;
            const instproxy_error_t browsed = instproxy_browse(proxy.get(), options, &result);
            instproxy_client_options_free(options);
            PlistHolder list(result);
            if (browsed != INSTPROXY_E_SUCCESS || !list || plist_get_node_type(list.get()) != PLIST_ARRAY)
                return std::nullopt;
            for (uint32_t i = 0; i < plist_array_get_size(list.get()); ++i) {
                plist_t app = plist_array_get_item(list.get(), i);
                if (!app || plist_get_node_type(app) != PLIST_DICT) continue;
                if (auto id = PlistString(plist_dict_get_item(app, "CFBundleIdentifier")))
                    apps.push_back({std::move(*id), type});
            }
        }
        return apps;
    }

    ServiceStart StartService(std::string_view name) override {
        if (!IsPresent()) return {-1, ServiceError::Gone};
        ServiceError error = ServiceError::None;
        idevice_t device = nullptr;
        ServiceHolder service = Start(std::string(name), error, device);
        if (!service) return {-1, error};
        idevice_connection_t connection = nullptr;
        if (idevice_connect(device, service->port, &connection) != IDEVICE_E_SUCCESS || !connection)
            return {-1, ServiceError::Socket};
        int fd = -1;
        idevice_connection_get_fd(connection, &fd);
        // The caller owns a socket of its own; the connection object and its descriptor go. A
        // pulled cable makes usbmuxd end the stream, so the caller then reads its end.
        const int own = fd >= 0 ? ::fcntl(fd, F_DUPFD_CLOEXEC, 0) : -1;
        idevice_disconnect(connection);
        if (own < 0) return {-1, ServiceError::Socket};
        // libusbmuxd leaves its sockets non-blocking; the callers read and write as on any other
        // service socket, blocking.
        const int flags = ::fcntl(own, F_GETFL);
        if (flags < 0 || ::fcntl(own, F_SETFL, flags & ~O_NONBLOCK) != 0) {
            ::close(own);
            return {-1, ServiceError::Socket};
        }
        return {own, ServiceError::None};
    }

private:
    // What the phone tells in one lockdown session: whether a session starts with the record,
    // and every value of the global domain in one request.
    struct Snapshot {
        bool paired = false;
        bool locked = false;  // not paired, and the phone must be unlocked before it can ask
        std::shared_ptr<void> values;  // the dictionary, or null when it could not be read
    };
    // A phone is asked once for a burst of questions, on one lockdown connection: attaching asks
    // for trust, four values and two services within a second, and every new connection costs a
    // usbmux Connect, the pair record (twice) and the system BUID, a session and its TLS
    // handshake, some eight round trips through usbmuxd. The answers are kept this long after
    // they came, and the connection this long after its last use; a later question opens a new one.
    static constexpr std::chrono::milliseconds kBurstLife{1500};

    Snapshot Look() {
        std::scoped_lock lock(m_lookMutex);
        if (m_looked && std::chrono::steady_clock::now() - *m_looked < kBurstLife) return m_snapshot;
        SigpipeHeld held;
        Snapshot snapshot;
        bool answered = false;
        for (const Reuse reuse : {Reuse::Kept, Reuse::Never}) {
            const bool kept = reuse == Reuse::Kept && Kept();
            Lockdown* lockdown = BurstLockdown(reuse);
            if (!lockdown) break;
            snapshot.paired = lockdown->session;
            plist_t node = nullptr;
            // Values are read inside the session when there is one, else as an unpaired host may.
            const lockdownd_error_t read = lockdownd_get_value(lockdown->client.get(), nullptr, nullptr, &node);
            PlistHolder values(node);
            const bool whole = read == LOCKDOWN_E_SUCCESS && values && plist_get_node_type(values.get()) == PLIST_DICT;
            if (whole) {
                snapshot.values = std::shared_ptr<void>(values.release(), plist_free);
            } else {
                m_lockdown = Lockdown();
                // A kept connection the phone has meanwhile closed fails at once: a new one is asked.
                if (kept) continue;
            }
            answered = true;
            // No session: a phone locked with its passcode cannot ask its user yet.
            if (lockdown->client && !lockdown->session) snapshot.locked = AsksForUnlock(lockdown->client.get());
            break;
        }
        // Only a whole answer is kept: a failed look is asked again at the next question.
        if (answered) {
            m_snapshot = snapshot;
            m_looked = std::chrono::steady_clock::now();
        }
        return snapshot;
    }

    // Starts the service on the burst's connection; null when it did not start (why in error, and
    // one line on standard error). device is the handle to reach the service's port through.
    ServiceHolder Start(const std::string& name, ServiceError& error, idevice_t& device) {
        std::scoped_lock lock(m_lookMutex);
        SigpipeHeld held;
        lockdownd_error_t refused = LOCKDOWN_E_SUCCESS;
        for (const Reuse reuse : {Reuse::Kept, Reuse::Never}) {
            const bool kept = reuse == Reuse::Kept && Kept();
            Lockdown* lockdown = BurstLockdown(reuse);
            if (!lockdown) {
                error = ServiceError::Gone;
                return nullptr;
            }
            ServiceHolder service = StartPlainService(*lockdown, name, error, refused);
            if (service) {
                device = m_device.get();
                return service;
            }
            // The phone's refusal of this one service (not offered, too many running) leaves the
            // connection good; any other failure ends it, and a kept connection may simply have
            // been closed by the phone meanwhile: a new one is asked.
            if (error == ServiceError::NotFound || error == ServiceError::Busy) break;
            m_lockdown = Lockdown();
            if (!kept) break;
        }
        if (refused != LOCKDOWN_E_SUCCESS)
            std::fprintf(stderr, "ruvo: the phone's service %s did not start: %s\n", name.c_str(),
                         lockdownd_strerror(refused));
        return nullptr;
    }

    enum class Reuse { Kept, Never };

    // Whether a connection is kept and young enough to be asked again; the caller holds m_lookMutex.
    bool Kept() const {
        return m_lockdown.client && m_lockdownUsed &&
               std::chrono::steady_clock::now() - *m_lockdownUsed < kBurstLife;
    }

    // The burst's lockdown connection: the kept one when it may be reused, else a new one (the
    // old one closed first); null when the phone cannot be reached. The caller holds m_lookMutex.
    Lockdown* BurstLockdown(Reuse reuse) {
        if (reuse == Reuse::Never || !Kept()) {
            m_lockdown = Lockdown();
            // The phone's handle stays for the attachment: usbmuxd's id for it does not change.
            if (!m_device) {
                idevice_t device = nullptr;
                if (idevice_new_with_options(&device, m_udid.c_str(), IDEVICE_LOOKUP_USBMUX) != IDEVICE_E_SUCCESS ||
                    !device)
                    return nullptr;
                m_device.reset(device);
            }
            m_lockdown = OpenLockdown(m_device.get(), m_udid);
            if (!m_lockdown.client) return nullptr;
        }
        m_lockdownUsed = std::chrono::steady_clock::now();
        return &m_lockdown;
    }

    const std::string m_udid;
    std::atomic<bool> m_present{true};
    std::mutex m_lookMutex;
    // Guarded by m_lookMutex: the phone's handle (once made, unchanged for the object's life, so
    // it is used unlocked to reach a started service; declared before the connection made on it,
    // so it goes after it), the burst's connection and its last use, and the last answers with
    // their time.
    IdeviceHolder m_device;
    Lockdown m_lockdown;
    std::optional<std::chrono::steady_clock::time_point> m_lockdownUsed;
    std::optional<std::chrono::steady_clock::time_point> m_looked;
    Snapshot m_snapshot;
};

}  // namespace

std::string UsbmuxdSocketPath() {
    const char* address = std::getenv("USBMUXD_SOCKET_ADDRESS");
    if (address && std::strncmp(address, "UNIX:", 5) == 0 && address[5] != '\0') return address + 5;
    return kDefaultSocket;
}

UsbDriver::UsbDriver() : m_socketPath(UsbmuxdSocketPath()) {}

UsbDriver::~UsbDriver() {
    Stop();
    if (m_stopEvent >= 0) ::close(m_stopEvent);
}

// libimobiledevice and OpenSSL's socket BIO write to the phone's streams without MSG_NOSIGNAL, so a
// phone pulled (or usbmuxd gone) in the middle of a TLS handshake raises SIGPIPE, which by default
// ends the whole process. A process that left SIGPIPE at its default gets it ignored, as
// libimobiledevice's own tools do; the write then fails with EPIPE and the driver sees the phone go.
static void IgnoreBrokenPipes() {
    struct sigaction current {};
    if (::sigaction(SIGPIPE, nullptr, &current) != 0) return;
    if (!(current.sa_flags & SA_SIGINFO) && current.sa_handler == SIG_DFL) {
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        sigemptyset(&ignore.sa_mask);
        ::sigaction(SIGPIPE, &ignore, nullptr);
    }
}

bool UsbDriver::Start(DeviceListener& listener) {
    std::scoped_lock lock(m_mutex);
    if (m_thread.joinable()) return true;
    IgnoreBrokenPipes();
    if (m_stopEvent < 0) m_stopEvent = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (m_stopEvent < 0) return false;
    uint64_t drained = 0;
    while (::read(m_stopEvent, &drained, sizeof drained) > 0) {
    }
    m_listener = &listener;
    m_stopping = false;
    try {
        m_thread = std::thread(&UsbDriver::Run, this);
    } catch (const std::system_error&) {
        return false;
    }
    return true;
}

void UsbDriver::Stop() {
    std::thread thread;
    {
        std::scoped_lock lock(m_mutex);
        m_stopping = true;
        thread = std::move(m_thread);
        const uint64_t one = 1;
        if (m_stopEvent >= 0 && ::write(m_stopEvent, &one, sizeof one) < 0) {
            // The event is already set: the listening thread wakes anyway.
        }
    }
    m_wake.notify_all();
    if (thread.joinable()) thread.join();
}

void UsbDriver::Attach(uint64_t deviceId, const std::string& udid) {
    std::scoped_lock lock(m_devicesMutex);
    m_ids[deviceId] = udid;
    if (m_attached.count(udid)) return;
    auto device = std::make_shared<UsbDevice>(udid);
    m_attached[udid] = device;
    m_listener->DeviceAttached(device);
}

void UsbDriver::Detach(uint64_t deviceId) {
    std::scoped_lock lock(m_devicesMutex);
    const auto id = m_ids.find(deviceId);
    if (id == m_ids.end()) return;
    const std::string udid = id->second;
    m_ids.erase(id);
    const auto found = m_attached.find(udid);
    if (found == m_attached.end()) return;
    static_cast<UsbDevice*>(found->second.get())->Leave();
    m_attached.erase(found);
    m_listener->DeviceDetached(udid);
}

void UsbDriver::Replug(uint64_t deviceId) {
    std::string udid;
    {
        std::scoped_lock lock(m_devicesMutex);
        const auto id = m_ids.find(deviceId);
        if (id == m_ids.end()) return;
        udid = id->second;
    }
    Detach(deviceId);
    Attach(deviceId, udid);
}

void UsbDriver::DetachAll() {
    std::scoped_lock lock(m_devicesMutex);
    for (auto& [udid, device] : m_attached) {
        static_cast<UsbDevice*>(device.get())->Leave();
        m_listener->DeviceDetached(udid);
    }
    m_attached.clear();
    m_ids.clear();
}

void UsbDriver::Listen(int fd) {
    PlistHolder request(plist_new_dict());
    plist_dict_set_item(request.get(), "MessageType", plist_new_string("Listen"));
    plist_dict_set_item(request.get(), "ClientVersionString", plist_new_string(kLabel));
    plist_dict_set_item(request.get(), "ProgName", plist_new_string(kLabel));
    plist_dict_set_item(request.get(), "kLibUSBMuxVersion", plist_new_uint(3));
    const std::string listen = wire::usbmux::Encode(kListenTag, request.get());
    if (listen.empty() || !wire::WriteAll(fd, listen.data(), listen.size(), kProbeBoundMs)) return;
    bool listening = false;
    for (;;) {
        pollfd fds[2] = {{fd, POLLIN, 0}, {m_stopEvent, POLLIN, 0}};
        const int ready = ::poll(fds, 2, -1);
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0 || fds[1].revents != 0) return;
        // Between notices usbmuxd may be silent for as long as it likes; a notice that has begun
        // arrives whole within its bound.
        uint32_t tag = 0;
        PlistHolder message = wire::usbmux::ReadMessage(fd, kMaxProbeReply, std::chrono::steady_clock::now() + kProbeBound, &tag);
        if (!message) return;
        const auto type = PlistString(plist_dict_get_item(message.get(), "MessageType"));
        const auto deviceId = PlistUnsigned(plist_dict_get_item(message.get(), "DeviceID"));
        if (!listening) {
            // The first answer is Listen's result: anything but 0 is a refusal.
            if (type != "Result" || PlistUnsigned(plist_dict_get_item(message.get(), "Number")) != 0u) return;
            listening = true;
        } else if (type == "Attached" && deviceId) {
            plist_t properties = plist_dict_get_item(message.get(), "Properties");
            if (!properties || plist_get_node_type(properties) != PLIST_DICT) continue;
            const auto udid = PlistString(plist_dict_get_item(properties, "SerialNumber"));
            // Only USB phones count; a phone's id names its entry, so anything else is no phone.
            if (PlistString(plist_dict_get_item(properties, "ConnectionType")) != "USB" || !udid ||
                !IsDeviceId(*udid))
                continue;
            Attach(*deviceId, *udid);
        } else if (type == "Detached" && deviceId) {
            Detach(*deviceId);
        } else if (type == "Paired" && deviceId) {
            Replug(*deviceId);
        }
    }
}

void UsbDriver::Run() {
    std::unique_lock lock(m_mutex);
    while (!m_stopping) {
        lock.unlock();
        if (SocketExists(m_socketPath) && AnswersAsUsbmuxd(m_socketPath)) {
            UniqueFd fd = ConnectTo(m_socketPath);
            if (fd.Valid()) Listen(fd.Get());
            // The service went away (or refused): its phones went with it.
            DetachAll();
        }
        lock.lock();
        m_wake.wait_for(lock, kRetryPeriod, [this] { return m_stopping; });
    }
}

}  // namespace ruvo::md
