// LockdownServer: the lockdown requests a host library makes before it starts a service, answered from the phone's folder.
#include "LockdownServer.h"

#include <plist/plist.h>

#include <atomic>
#include <memory>
#include <optional>
#include <random>
#include <string_view>

#include "BigEndian.h"
#include "PhonePairing.h"
#include "PlistInput.h"
#include "PlistStream.h"
#include "VirtualPhone.h"

namespace ruvo::phone {
namespace {

constexpr uint32_t kMaxMessage = 1024 * 1024;

constexpr std::string_view kOfferedServices[] = {"com.apple.afc", "com.apple.afc2", "com.apple.mobile.house_arrest",
                                                 "com.apple.atc", "com.apple.mobile.installation_proxy"};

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

// The lockdown stream: plain, or inside the session's TLS.
class Stream {
public:
    explicit Stream(int fd) : m_fd(fd) {}

    int Fd() const { return m_fd; }
    bool InTls() const { return m_tls != nullptr; }
    void EnterTls(std::unique_ptr<TlsSession> tls) { m_tls = std::move(tls); }
    void LeaveTls() {
        if (m_tls) m_tls->Leave(-1);
        m_tls.reset();
    }

    // Between messages the client may wait as long as it likes; a message that has begun arrives
    // whole within its bound, or the stream ends.
    FrameRead Receive(PlistHolder& message) {
        unsigned char header[4];
        if (!Read(reinterpret_cast<char*>(header), 1, -1) ||
            !Read(reinterpret_cast<char*>(header) + 1, 3, kLockdownMessageTimeoutMs))
            return FrameRead::Closed;
        const uint64_t length = ReadBigEndian(header, sizeof header);
        if (length == 0 || length > kMaxMessage) return FrameRead::Malformed;
        std::string body(length, '\0');
        if (!Read(body.data(), body.size(), kLockdownMessageTimeoutMs)) return FrameRead::Closed;
        return ParseFramedBody(body, message);
    }

    bool Send(plist_t message) {
        const std::string framed = FramedXml(message);
        if (framed.empty()) return false;
        return m_tls ? m_tls->WriteAll(framed.data(), framed.size()) : WriteAll(m_fd, framed.data(), framed.size());
    }

private:
    bool Read(char* buffer, size_t length, int timeoutMs) {
        return m_tls ? m_tls->ReadExact(buffer, length, timeoutMs) : ReadExact(m_fd, buffer, length, timeoutMs);
    }

    const int m_fd;
    std::unique_ptr<TlsSession> m_tls;
};

class Session {
public:
    Session(int fd, const LockdownPhone& phone) : m_stream(fd), m_phone(phone) {}

    // False when the stream is to end.
    bool Next() {
        PlistHolder request;
        if (m_stream.Receive(request) != FrameRead::Message) return false;
        return Answer(request.get());
    }

private:
    bool Answer(plist_t request) {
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
            if (!m_stream.Send(reply.get())) return false;
            m_session = false;
            m_stream.LeaveTls();
            return true;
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
            m_stream.Send(reply.get());
            return false;
        } else {
            SetError(reply.get(), "InvalidRequest");
        }
        return m_stream.Send(reply.get());
    }

    static void SetError(plist_t reply, const char* error) {
        plist_dict_set_item(reply, "Error", plist_new_string(error));
    }

    // The HostID of the pair record a request carries; empty without one.
    static std::string HostIdOfPairRecord(plist_t request) {
        return StringMember(DictMember(request, "PairRecord"), "HostID").value_or(std::string());
    }

    bool GetValue(plist_t request, const PhoneConfig& config, plist_t reply) {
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

    void Pair(plist_t request, const PhoneConfig& config, plist_t reply) {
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

    bool StartSession(plist_t request, const PhoneConfig& config, plist_t reply) {
        const std::string hostId = StringMember(request, "HostID").value_or(std::string());
        PlistHolder pairing = config.trusted ? PairingOf(m_phone.dir, hostId) : nullptr;
        const auto identity = pairing ? LoadOrMakeIdentity(m_phone.dir) : std::nullopt;
        if (m_session) {
            SetError(reply, "SessionActive");
            return m_stream.Send(reply);
        }
        if (!identity) {
            SetError(reply, "InvalidHostID");
            return m_stream.Send(reply);
        }
        const std::string id = "RUVO-SESSION-" + std::to_string(++s_sessions);
        plist_dict_set_item(reply, "SessionID", plist_new_string(id.c_str()));
        plist_dict_set_item(reply, "EnableSessionSSL", plist_new_bool(1));
        if (!m_stream.Send(reply)) return false;
        // From here the host speaks TLS with the certificates of its pair record; a host that
        // does not (or is not the host it named) ends the stream.
        auto tls = TlsSession::Accept(m_stream.Fd(), *identity, pairing.get(), kLockdownMessageTimeoutMs);
        if (!tls) return false;
        m_stream.EnterTls(std::move(tls));
        m_session = true;
        return true;
    }

    void StartService(plist_t request, plist_t reply) {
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

    static inline std::atomic<unsigned> s_sessions{0};
    Stream m_stream;
    const LockdownPhone& m_phone;
    bool m_session = false;
};

}  // namespace

bool PhoneOffersService(const std::string& dir, const std::string& service) {
    const auto config = LoadPhone(dir);
    if (!config) return false;
    if (service == "com.apple.afc2" && !config->offersAfc2) return false;
    for (std::string_view offered : kOfferedServices)
        if (offered == service) return true;
    return false;
}

void ServeLockdown(int fd, const LockdownPhone& phone) {
    try {
        Session session(fd, phone);
        while (session.Next()) {
        }
    } catch (...) {
        // Out of memory: only this stream ends.
    }
}

}  // namespace ruvo::phone
