// UsbDriver: libusbmuxd's events on the driver's watch of the socket, and a backend per phone asking libimobiledevice on each call.
#include "UsbDriver.h"

#include <fcntl.h>
#include <poll.h>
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

// One lockdown connection to the phone, with a session when asked for and the record allows.
struct Lockdown {
    IdeviceHolder device;
    LockdowndClientHolder client;
    bool session = false;
};

Lockdown OpenLockdown(const std::string& udid, bool withSession) {
    Lockdown lockdown;
    idevice_t device = nullptr;
    if (idevice_new_with_options(&device, udid.c_str(), IDEVICE_LOOKUP_USBMUX) != IDEVICE_E_SUCCESS || !device)
        return lockdown;
    lockdown.device.reset(device);
    // The plain client: it never pairs (the handshake variant would, finding no record).
    lockdownd_client_t client = nullptr;
    if (lockdownd_client_new(device, &client, kLabel) != LOCKDOWN_E_SUCCESS || !client) return lockdown;
    lockdown.client.reset(client);
    if (!withSession) return lockdown;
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
// one line on standard error) or asks for SSL, which this driver does not speak.
ServiceHolder StartPlainService(Lockdown& lockdown, std::string_view name, ServiceError& error) {
    error = ServiceError::NotFound;
    if (!lockdown.session) {
        error = lockdown.client ? ServiceError::NotPaired : ServiceError::Gone;
        return nullptr;
    }
    lockdownd_service_descriptor_t service = nullptr;
    const std::string serviceName(name);
    const lockdownd_error_t started = lockdownd_start_service(lockdown.client.get(), serviceName.c_str(), &service);
    if (started != LOCKDOWN_E_SUCCESS || !service) {
        if (service) lockdownd_service_descriptor_free(service);
        error = started == LOCKDOWN_E_SUCCESS ? ServiceError::NotFound : ServiceErrorOf(started);
        std::fprintf(stderr, "ruvo: the phone's service %s did not start: %s\n", serviceName.c_str(),
                     lockdownd_strerror(started));
        return nullptr;
    }
    ServiceHolder held(service);
    if (service->ssl_enabled) {
        std::fprintf(stderr, "ruvo: the phone's service %s asks for SSL, which is not supported\n",
                     serviceName.c_str());
        return nullptr;
    }
    error = ServiceError::None;
    return held;
}

class UsbDevice final : public DeviceBackend {
public:
    explicit UsbDevice(std::string udid) : m_udid(std::move(udid)) {}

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
        Lockdown lockdown = OpenLockdown(m_udid, true);
        ServiceError error = ServiceError::None;
        ServiceHolder service = StartPlainService(lockdown, "com.apple.mobile.installation_proxy", error);
        if (!service) return std::nullopt;
        instproxy_client_t client = nullptr;
        if (instproxy_client_new(lockdown.device.get(), service.get(), &client) != INSTPROXY_E_SUCCESS || !client)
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
        Lockdown lockdown = OpenLockdown(m_udid, true);
        ServiceError error = ServiceError::None;
        ServiceHolder service = StartPlainService(lockdown, name, error);
        if (!service) return {-1, error};
        idevice_connection_t connection = nullptr;
        if (idevice_connect(lockdown.device.get(), service->port, &connection) != IDEVICE_E_SUCCESS || !connection)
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
    // What one lockdown connection tells: whether a session starts with the record, and every
    // value of the global domain in one request. A phone is asked once for a burst of questions
    // (attaching asks for trust and four values): each session costs a TLS handshake and several
    // round trips through usbmuxd.
    struct Snapshot {
        bool paired = false;
        bool locked = false;  // not paired, and the phone must be unlocked before it can ask
        std::shared_ptr<void> values;  // the dictionary, or null when it could not be read
    };
    static constexpr std::chrono::milliseconds kSnapshotLife{1500};

    Snapshot Look() {
        std::scoped_lock lock(m_lookMutex);
        const auto now = std::chrono::steady_clock::now();
        if (m_looked && now - *m_looked < kSnapshotLife) return m_snapshot;
        Lockdown lockdown = OpenLockdown(m_udid, true);
        Snapshot snapshot;
        snapshot.paired = lockdown.session;
        plist_t node = nullptr;
        // Values are read inside the session when there is one, else as an unpaired host may.
        if (lockdown.client && lockdownd_get_value(lockdown.client.get(), nullptr, nullptr, &node) == LOCKDOWN_E_SUCCESS &&
            node && plist_get_node_type(node) == PLIST_DICT) {
            snapshot.values = std::shared_ptr<void>(node, plist_free);
        } else if (node) {
            plist_free(node);
        }
        if (lockdown.client && !lockdown.session) snapshot.locked = AsksForUnlock(lockdown.client.get());
        // Only a whole answer is kept: a failed look is asked again at the next question.
        if (lockdown.client) {
            m_snapshot = snapshot;
            m_looked = now;
        }
        return snapshot;
    }

    const std::string m_udid;
    std::atomic<bool> m_present{true};
    std::mutex m_lookMutex;
    std::optional<std::chrono::steady_clock::time_point> m_looked;  // guarded by m_lookMutex
    Snapshot m_snapshot;                                            // guarded by m_lookMutex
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
