// LockdownServer: the lockdown requests a host library makes before it starts a service, answered from the phone's folder.
#include "LockdownServer.h"

#include <plist/plist.h>

#include <atomic>
#include <memory>
#include <optional>
#include <random>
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

// The values of the global domain, as a dictionary.
PlistHolder Values(const PhoneConfig& config, const std::string& publicKeyPem) {
    PlistHolder values(plist_new_dict());
    plist_dict_set_item(values.get(), "DeviceName", plist_new_string(config.deviceName.c_str()));
    plist_dict_set_item(values.get(), "ProductType", plist_new_string(config.productType.c_str()));
    plist_dict_set_item(values.get(), "ProductVersion", plist_new_string(config.productVersion.c_str()));
    plist_dict_set_item(values.get(), "BasebandVersion", plist_new_string(config.basebandVersion.c_str()));
    plist_dict_set_item(values.get(), "UniqueDeviceID", plist_new_string(config.uniqueDeviceId.c_str()));
    plist_dict_set_item(values.get(), "DevicePublicKey",
                        plist_new_data(publicKeyPem.data(), static_cast<uint64_t>(publicKeyPem.size())));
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
