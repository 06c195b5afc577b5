// LockdownServer: the virtual phone's lockdown service (device port 62078) for a client that reached it through the usbmux stand-in.
#pragma once

#include <plist/plist.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace ruvo::phone {

class TlsSession;
struct PhoneConfig;

// What lockdown needs of the phone and of the stand-in that serves it.
struct LockdownPhone {
    std::string dir;  // the phone's folder: its values, trust and pairings, read on each request
    // Opens a port for one connection to the service; 0 when none could be opened.
    std::function<uint16_t(const std::string& service)> openServicePort;
};

// Whether the phone in dir offers the service (the services of PhoneServices).
bool PhoneOffersService(const std::string& dir, const std::string& service);

// A message (or the TLS handshake) that has begun must arrive whole within this long; the
// connection's owner keeps the time.
inline constexpr int kLockdownMessageTimeoutMs = 30000;

// One lockdown stream, on bytes its owner moves (a poll loop serves many at once): what the client
// sent goes in through Receive, the answers wait in Output. Messages are XML property lists framed
// by a 4-byte big-endian length, and every reply repeats "Request": QueryType, GetValue (one value
// with "Key", the whole global domain as a dictionary without it; an unknown key or a domain
// answers "MissingValue"; the phone's own values from its folder, DevicePublicKey its own key, the
// host's clock and time zone as the phone's, and values made from them or fixed for what a
// virtual phone cannot have, such as SerialNumber and WiFiAddress), Pair (a trusted phone checks the host's record and keeps it, answering an EscrowBag; an
// untrusted one answers "PairingDialogResponsePending"), Unpair (forgets the host), ValidatePair
// and StartSession (only for a host the trusted phone has paired with; a session answers
// EnableSessionSSL and the stream continues in TLS, the phone presenting its certificate and the
// host its record's), StopSession (the stream leaves TLS; the host's close_notify is taken, none
// is sent), StartService (needs a session; plain services), Goodbye; anything else
// "InvalidRequest".
class LockdownConnection {
public:
    explicit LockdownConnection(LockdownPhone phone);
    ~LockdownConnection();
    LockdownConnection(const LockdownConnection&) = delete;
    LockdownConnection& operator=(const LockdownConnection&) = delete;

    // Takes what the client sent and answers every whole message in it. False when the stream is
    // to end once Output is sent: Goodbye, a malformed or oversized message, a failed handshake or
    // a host that is not the paired one, plain text inside a session, the phone gone.
    bool Receive(std::string_view bytes);
    // The bytes waiting to go to the client; the owner sends them and erases what it sent.
    std::string& Output() { return m_output; }
    // Whether a message, the handshake or a record has begun and not yet ended.
    bool MidMessage() const;

private:
    enum class State {
        Plain,
        Tls,
        Leaving,  // after StopSession inside TLS: the host's close_notify comes first
    };

    bool Ingest(std::string_view bytes);
    bool TakeCloseNotify();
    bool Process();
    bool Send(plist_t message);
    bool Answer(plist_t request);
    bool GetValue(plist_t request, const PhoneConfig& config, plist_t reply);
    void Pair(plist_t request, const PhoneConfig& config, plist_t reply);
    bool StartSession(plist_t request, const PhoneConfig& config, plist_t reply);
    bool StopSession(plist_t reply);
    void StartService(plist_t request, plist_t reply);

    const LockdownPhone m_phone;
    State m_state = State::Plain;
    bool m_session = false;
    std::unique_ptr<TlsSession> m_tls;
    std::string m_plain;   // plain text not yet taken as messages (decrypted inside a session)
    std::string m_raw;     // while leaving: what the host sent after the session
    std::string m_output;  // to the client
};

}  // namespace ruvo::phone
