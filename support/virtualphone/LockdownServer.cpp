// LockdownServer: the lockdown requests a host library makes before it starts a service, answered from the phone's folder.
#include "LockdownServer.h"

#include <plist/plist.h>

#include <unistd.h>

#include <atomic>
#include <cctype>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <string_view>

#include "PhonePairing.h"
#include "PlistInput.h"
#include "WireStream.h"
#include "VirtualPhone.h"

namespace ruvo::phone {

using namespace ruvo::wire;
namespace {

constexpr uint32_t kMaxMessage = 1024 * 1024;

constexpr std::string_view kOfferedServices[] = {"com.apple.afc", "com.apple.afc2", "com.apple.mobile.house_arrest",
                                                 "com.apple.atc", "com.apple.mobile.installation_proxy",
                                                 "com.apple.mobile.notification_proxy"};

// A zone name as the zone database spells it ("Europe/Berlin"); without "." it never climbs out
// of the database's folder.
bool IsZoneName(std::string_view name) {
    if (name.empty() || name.size() > 128 || name.front() == '/') return false;
    for (char c : name)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '/' && c != '_' && c != '+' && c != '-') return false;
    return true;
}

// The zone a path into the zone database names (".../zoneinfo/Europe/Berlin"); empty for another path.
std::string ZoneOfPath(std::string_view path) {
    constexpr std::string_view kFolder = "zoneinfo/";
    const size_t at = path.rfind(kFolder);
    if (at == std::string_view::npos) return {};
    std::string_view name = path.substr(at + kFolder.size());
    for (std::string_view variant : {"posix/", "right/"})
        if (name.starts_with(variant)) name.remove_prefix(variant.size());
    return IsZoneName(name) ? std::string(name) : std::string();
}

// The host's time zone by name, which the virtual phone takes for its own: TZ when it names a
// zone (the offset below follows it), else the zone /etc/localtime links to, else /etc/timezone;
// "UTC" when none names one.
std::string HostTimeZone() {
    constexpr const char* kZoneFolder = "/usr/share/zoneinfo/";
    if (const char* tz = std::getenv("TZ"); tz != nullptr) {
        std::string_view name = tz;
        if (name.starts_with(':')) name.remove_prefix(1);
        // An empty TZ is UTC to the C library.
        if (name.empty()) return "UTC";
        if (name.starts_with('/')) {
            if (std::string zone = ZoneOfPath(name); !zone.empty()) return zone;
        } else if (IsZoneName(name) && access((kZoneFolder + std::string(name)).c_str(), R_OK) == 0) {
            return std::string(name);
        }
    }
    char target[512];
    const ssize_t length = readlink("/etc/localtime", target, sizeof target);
    if (length > 0 && static_cast<size_t>(length) < sizeof target)
        if (std::string zone = ZoneOfPath(std::string_view(target, static_cast<size_t>(length))); !zone.empty())
            return zone;
    if (FILE* file = std::fopen("/etc/timezone", "re")) {
        char line[256] = {};
        const bool read = std::fgets(line, sizeof line, file) != nullptr;
        std::fclose(file);
        std::string_view name = read ? std::string_view(line) : std::string_view();
        while (!name.empty() && std::isspace(static_cast<unsigned char>(name.back()))) name.remove_suffix(1);
        if (IsZoneName(name)) return std::string(name);
    }
    return "UTC";
}

// The host's offset from UTC now, in seconds east (Berlin in summer: 7200).
double HostOffsetFromUtc(std::time_t now) {
    // The zone may have changed since the last request: tzset reads it again.
    tzset();
    std::tm local{};
    if (localtime_r(&now, &local) == nullptr) return 0;
    return static_cast<double>(local.tm_gmtoff);
}

// The hexadecimal digits of a unique device id, without its "-".
std::string HexDigitsOf(const std::string& uniqueDeviceId) {
    std::string hex;
    for (char c : uniqueDeviceId)
        if (std::isxdigit(static_cast<unsigned char>(c))) hex += c;
    return hex;
}

// A phone's serial number is 12 capitals and digits. The virtual phone's is made from the end of
// its device id (the part that differs between phones), so it stays the same across runs.
std::string SerialNumberOf(const std::string& uniqueDeviceId) {
    std::string hex = HexDigitsOf(uniqueDeviceId);
    if (hex.size() > 10) hex.erase(0, hex.size() - 10);
    std::string serial = "RV" + std::string(10 - hex.size(), '0') + hex;
    for (char& c : serial) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return serial;
}

// The Wi-Fi address, made from the device id as the serial number is: a locally administered
// unicast address, so it is never one a maker handed out.
std::string WiFiAddressOf(const std::string& uniqueDeviceId) {
    std::string hex = HexDigitsOf(uniqueDeviceId);
    if (hex.size() > 12) hex.erase(0, hex.size() - 12);
    hex.insert(0, 12 - hex.size(), '0');
    std::string address;
    for (size_t i = 0; i < 12; i += 2) {
        unsigned value = 0;
        std::from_chars(hex.data() + i, hex.data() + i + 2, value, 16);
        if (i == 0) value = (value & 0xFC) | 0x02;
        char octet[4];
        std::snprintf(octet, sizeof octet, i == 0 ? "%02x" : ":%02x", value);
        address += octet;
    }
    return address;
}

// "iPhone12,1" -> "iPhone", as the mobile-device library's virtual driver answers it.
std::string DeviceClassOf(const std::string& productType) {
    std::string deviceClass;
    for (char c : productType) {
        if (!std::isalpha(static_cast<unsigned char>(c))) break;
        deviceClass += c;
    }
    return deviceClass.empty() ? std::string("iPhone") : deviceClass;
}

struct NamePair {
    std::string_view from;
    std::string_view to;
};

// The board of the iPhones a virtual phone is most likely made as; another product type answers
// the default phone's (iPhone12,1).
constexpr NamePair kHardwareModels[] = {
    {"iPhone12,1", "N104AP"}, {"iPhone12,3", "D421AP"}, {"iPhone12,5", "D431AP"}, {"iPhone12,8", "D79AP"},
    {"iPhone13,2", "D53gAP"}, {"iPhone14,2", "D63AP"},  {"iPhone14,5", "D17AP"},  {"iPhone14,7", "D27AP"},
    {"iPhone15,4", "D37AP"},  {"iPhone16,1", "D83AP"},
};

std::string HardwareModelOf(const std::string& productType) {
    for (const NamePair& model : kHardwareModels)
        if (model.from == productType) return std::string(model.to);
    return std::string(kHardwareModels[0].to);
}

// The builds of a few releases; another "M.m[.p]" gets a build of that release's shape: the
// major plus 4, a letter for the minor ("16.7" -> "20H"), then a number.
constexpr NamePair kBuildVersions[] = {
    {"16.7.2", "20H115"}, {"17.0", "21A329"}, {"17.1", "21B74"}, {"17.2", "21C62"},
};

std::string BuildVersionOf(const std::string& productVersion) {
    for (const NamePair& build : kBuildVersions)
        if (build.from == productVersion) return std::string(build.to);
    unsigned major = 0;
    unsigned minor = 0;
    if (std::sscanf(productVersion.c_str(), "%3u.%2u", &major, &minor) == 2 && major >= 1 && minor < 26)
        return std::to_string(major + 4) + static_cast<char>('A' + minor) + "100";
    return std::string(kBuildVersions[0].to);
}

// The values of the global domain, as a dictionary: those the phone keeps in its folder, the
// ones made from them, the host's clock as the phone's, and fixed ones for what a virtual phone
// cannot have. In the order a phone sends them: by name.
PlistHolder Values(const PhoneConfig& config, const std::string& publicKeyPem) {
    const auto now = std::chrono::system_clock::now();
    const double secondsSinceEpoch = std::chrono::duration<double>(now.time_since_epoch()).count();
    PlistHolder values(plist_new_dict());
    plist_t dict = values.get();
    plist_dict_set_item(dict, "ActivationState", plist_new_string("Activated"));
    plist_dict_set_item(dict, "BasebandVersion", plist_new_string(config.basebandVersion.c_str()));
    plist_dict_set_item(dict, "BuildVersion", plist_new_string(BuildVersionOf(config.productVersion).c_str()));
    plist_dict_set_item(dict, "CPUArchitecture", plist_new_string("arm64"));
    plist_dict_set_item(dict, "DeviceClass", plist_new_string(DeviceClassOf(config.productType).c_str()));
    plist_dict_set_item(dict, "DeviceName", plist_new_string(config.deviceName.c_str()));
    plist_dict_set_item(dict, "DevicePublicKey",
                        plist_new_data(publicKeyPem.data(), static_cast<uint64_t>(publicKeyPem.size())));
    plist_dict_set_item(dict, "HardwareModel", plist_new_string(HardwareModelOf(config.productType).c_str()));
    plist_dict_set_item(dict, "ProductName", plist_new_string("iPhone OS"));
    plist_dict_set_item(dict, "ProductType", plist_new_string(config.productType.c_str()));
    plist_dict_set_item(dict, "ProductVersion", plist_new_string(config.productVersion.c_str()));
    plist_dict_set_item(dict, "SerialNumber", plist_new_string(SerialNumberOf(config.uniqueDeviceId).c_str()));
    plist_dict_set_item(dict, "TimeIntervalSince1970", plist_new_real(secondsSinceEpoch));
    plist_dict_set_item(dict, "TimeZone", plist_new_string(HostTimeZone().c_str()));
    plist_dict_set_item(dict, "TimeZoneOffsetFromUTC",
                        plist_new_real(HostOffsetFromUtc(std::chrono::system_clock::to_time_t(now))));
    plist_dict_set_item(dict, "UniqueDeviceID", plist_new_string(config.uniqueDeviceId.c_str()));
    plist_dict_set_item(dict, "Uses24HourClock", plist_new_bool(1));
    plist_dict_set_item(dict, "WiFiAddress", plist_new_string(WiFiAddressOf(config.uniqueDeviceId).c_str()));
    return values;
}

void SetError(plist_t reply, const char* error) { plist_dict_set_item(reply, "Error", plist_new_string(error)); }

// The HostID of the pair record a request carries; empty without one.
std::string HostIdOfPairRecord(plist_t request) {
    return StringMember(DictMember(request, "PairRecord"), "HostID").value_or(std::string());
}

// The largest TLS record: 2^14 bytes of plain text and what protection adds.
constexpr size_t kMaxTlsRecord = 16384 + 2048;

std::atomic<unsigned> g_sessions{0};

}  // namespace

bool PhoneOffersService(const std::string& dir, const std::string& service) {
    const auto config = LoadPhone(dir);
    if (!config) return false;
    if (service == "com.apple.afc2" && !config->offersAfc2) return false;
    for (std::string_view offered : kOfferedServices)
        if (offered == service) return true;
    return false;
}

LockdownConnection::LockdownConnection(LockdownPhone phone) : m_phone(std::move(phone)) {}
LockdownConnection::~LockdownConnection() = default;

bool LockdownConnection::MidMessage() const {
    switch (m_state) {
    case State::Plain: return !m_plain.empty();
    case State::Tls: return m_tls->Busy() || !m_plain.empty();
    case State::Leaving: return !m_raw.empty();
    }
    return false;
}

bool LockdownConnection::Receive(std::string_view bytes) {
    try {
        return Ingest(bytes) && Process();
    } catch (...) {
        // Out of memory: only this stream ends.
        return false;
    }
}

bool LockdownConnection::Ingest(std::string_view bytes) {
    switch (m_state) {
    case State::Plain:
        m_plain.append(bytes);
        return true;
    case State::Tls: {
        const bool ok = m_tls->Receive(bytes, &m_plain);
        m_tls->TakeOutput(&m_output);
        return ok;
    }
    case State::Leaving:
        m_raw.append(bytes);
        return TakeCloseNotify();
    }
    return false;
}

bool LockdownConnection::TakeCloseNotify() {
    if (m_raw.empty()) return true;
    // A plain lockdown message begins with the high byte of its length (0); a TLS record with its
    // content type (20 to 23): the host's close_notify, taken whole and dropped.
    const auto* bytes = reinterpret_cast<const unsigned char*>(m_raw.data());
    if (bytes[0] >= 20 && bytes[0] <= 23) {
        if (m_raw.size() < 5) return true;
        const size_t length = (size_t{bytes[3]} << 8) | bytes[4];
        if (length > kMaxTlsRecord) return false;
        if (m_raw.size() < 5 + length) return true;
        m_raw.erase(0, 5 + length);
    }
    m_state = State::Plain;
    m_plain += m_raw;
    m_raw.clear();
    return true;
}

bool LockdownConnection::Process() {
    for (;;) {
        std::string_view body;
        size_t used = 0;
        const Take taken = TakeLengthFramed(m_plain, kMaxMessage, &body, &used);
        if (taken == Take::Malformed) return false;
        if (taken == Take::Incomplete) break;
        PlistHolder request;
        if (ParseFramedBody(body, request) != FrameRead::Message) return false;
        m_plain.erase(0, used);
        if (!Answer(request.get())) return false;
    }
    // A host that closes its session without StopSession ends the stream.
    return !(m_state == State::Tls && m_tls->HostClosed());
}

bool LockdownConnection::Send(plist_t message) {
    const std::string framed = FramedXml(message);
    if (framed.empty()) return false;
    if (m_state != State::Tls) {
        m_output += framed;
        return true;
    }
    const bool sent = m_tls->Send(framed);
    m_tls->TakeOutput(&m_output);
    return sent;
}

bool LockdownConnection::Answer(plist_t request) {
    const auto name = StringMember(request, "Request");
    PlistHolder reply(plist_new_dict());
    if (name) plist_dict_set_item(reply.get(), "Request", plist_new_string(name->c_str()));
    const auto config = LoadPhone(m_phone.dir);
    if (!name) {
        SetError(reply.get(), "InvalidRequest");
    } else if (!config) {
        // The phone left its folder: as a pulled cable, the stream ends.
        return false;
    } else if (*name == "QueryType") {
        plist_dict_set_item(reply.get(), "Type", plist_new_string("com.apple.mobile.lockdown"));
    } else if (*name == "GetValue") {
        if (!GetValue(request, *config, reply.get())) return false;
    } else if (*name == "StartSession") {
        return StartSession(request, *config, reply.get());
    } else if (*name == "StopSession") {
        return StopSession(reply.get());
    } else if (*name == "ValidatePair") {
        if (!config->trusted || !IsPairedHost(m_phone.dir, HostIdOfPairRecord(request))) {
            SetError(reply.get(), "InvalidHostID");
        }
    } else if (*name == "Pair") {
        Pair(request, *config, reply.get());
    } else if (*name == "Unpair") {
        const std::string hostId = HostIdOfPairRecord(request);
        if (!IsValidHostId(hostId)) {
            SetError(reply.get(), "InvalidHostID");
        } else {
            ForgetPairing(m_phone.dir, hostId);
        }
    } else if (*name == "StartService") {
        StartService(request, reply.get());
    } else if (*name == "Goodbye") {
        Send(reply.get());
        return false;
    } else {
        SetError(reply.get(), "InvalidRequest");
    }
    return Send(reply.get());
}

bool LockdownConnection::GetValue(plist_t request, const PhoneConfig& config, plist_t reply) {
    const auto identity = LoadOrMakeIdentity(m_phone.dir);
    if (!identity) return false;
    const auto domain = StringMember(request, "Domain");
    PlistHolder values = Values(config, identity->publicKeyPem);
    if (DictMember(request, "Key") == nullptr) {
        if (domain) {
            SetError(reply, "MissingValue");
            return true;
        }
        plist_dict_set_item(reply, "Value", plist_copy(values.get()));
        return true;
    }
    const auto key = StringMember(request, "Key");
    plist_t value = key && !domain ? plist_dict_get_item(values.get(), key->c_str()) : nullptr;
    if (!value) {
        if (key) plist_dict_set_item(reply, "Key", plist_new_string(key->c_str()));
        SetError(reply, "MissingValue");
        return true;
    }
    plist_dict_set_item(reply, "Key", plist_new_string(key->c_str()));
    plist_dict_set_item(reply, "Value", plist_copy(value));
    return true;
}

void LockdownConnection::Pair(plist_t request, const PhoneConfig& config, plist_t reply) {
    if (!config.trusted && config.passcodeLocked) {
        // A locked phone cannot show its question: the user unlocks it first.
        SetError(reply, "PasswordProtected");
        return;
    }
    if (!config.trusted) {
        // The phone asks its user; the host asks again once the user has answered.
        SetError(reply, "PairingDialogResponsePending");
        return;
    }
    plist_t record = DictMember(request, "PairRecord");
    if (!record) {
        SetError(reply, "MissingPairRecord");
        return;
    }
    if (auto error = AcceptPairing(m_phone.dir, record)) {
        SetError(reply, error->c_str());
        return;
    }
    std::random_device random;
    std::string escrow(32, '\0');
    for (char& c : escrow) c = static_cast<char>(random());
    plist_dict_set_item(reply, "EscrowBag", plist_new_data(escrow.data(), escrow.size()));
}

bool LockdownConnection::StartSession(plist_t request, const PhoneConfig& config, plist_t reply) {
    const std::string hostId = StringMember(request, "HostID").value_or(std::string());
    PlistHolder pairing = config.trusted ? PairingOf(m_phone.dir, hostId) : nullptr;
    const auto identity = pairing ? LoadOrMakeIdentity(m_phone.dir) : std::nullopt;
    if (m_session) {
        SetError(reply, "SessionActive");
        return Send(reply);
    }
    std::unique_ptr<TlsSession> tls = identity ? TlsSession::Make(*identity, pairing.get()) : nullptr;
    if (!tls) {
        SetError(reply, "InvalidHostID");
        return Send(reply);
    }
    const std::string id = "RUVO-SESSION-" + std::to_string(++g_sessions);
    plist_dict_set_item(reply, "SessionID", plist_new_string(id.c_str()));
    plist_dict_set_item(reply, "EnableSessionSSL", plist_new_bool(1));
    if (!Send(reply)) return false;
    // From here the host speaks TLS with the certificates of its pair record; a host that does
    // not (or is not the host it named) ends the stream. What it already sent is its handshake.
    m_tls = std::move(tls);
    m_state = State::Tls;
    m_session = true;
    std::string handshake;
    handshake.swap(m_plain);
    return Ingest(handshake);
}

bool LockdownConnection::StopSession(plist_t reply) {
    if (!Send(reply)) return false;
    m_session = false;
    if (m_state != State::Tls) return true;
    const bool closed = m_tls->HostClosed();
    std::string rest = m_tls->Leave();
    m_tls.reset();
    // Plain text the host sent inside the session after StopSession has no meaning.
    m_plain.clear();
    if (closed) {
        m_state = State::Plain;
        m_plain = std::move(rest);
        return true;
    }
    m_state = State::Leaving;
    m_raw = std::move(rest);
    return TakeCloseNotify();
}

void LockdownConnection::StartService(plist_t request, plist_t reply) {
    const auto service = StringMember(request, "Service");
    if (service) plist_dict_set_item(reply, "Service", plist_new_string(service->c_str()));
    if (!m_session) {
        SetError(reply, "SessionInactive");
        return;
    }
    if (!service || !PhoneOffersService(m_phone.dir, *service)) {
        SetError(reply, "InvalidService");
        return;
    }
    const uint16_t port = m_phone.openServicePort ? m_phone.openServicePort(*service) : 0;
    if (port == 0) {
        SetError(reply, "ServiceLimit");
        return;
    }
    plist_dict_set_item(reply, "Port", plist_new_uint(port));
    plist_dict_set_item(reply, "EnableServiceSSL", plist_new_bool(0));
}

}  // namespace ruvo::phone
