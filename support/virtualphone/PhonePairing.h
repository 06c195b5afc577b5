// PhonePairing: a phone's own key and certificate, the hosts it has paired with, the pair records
// hosts keep, and the TLS a lockdown session continues in.
#pragma once

#include <openssl/types.h>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "PlistHolder.h"

// Layout added to a phone directory DIR:
//   DIR/lockdown/identity.pem          the phone's RSA key and its certificate (mode 0600)
//   DIR/lockdown/pairings/<HostID>     the pair record of each host the phone has paired with
namespace ruvo::phone {

struct PhoneIdentity {
    std::string keyPem;        // the private key (PEM)
    std::string certPem;       // the phone's certificate, self-signed (PEM)
    std::string publicKeyPem;  // the public key as lockdown's DevicePublicKey: PKCS#1, PEM
};

// The phone's identity, made on first use and kept in DIR; two processes making it at once end up
// with the same one. Nothing when the phone's folder cannot hold it.
std::optional<PhoneIdentity> LoadOrMakeIdentity(const std::string& dir);

// The whole regular file name of dirFd, not followed if a link, of at most maxBytes; nothing for
// anything else (a FIFO, a device, a folder, a larger file) or when it cannot be read whole.
std::optional<std::string> ReadSmallFile(int dirFd, const char* name, size_t maxBytes);

// A host's pair record as a pairing client makes it for a phone whose DevicePublicKey it read:
// a root key and certificate, a host key and certificate signed by the root, the phone's
// certificate signed by the root, HostID and SystemBUID (all keys and certificates PEM data).
// Null when hostId is empty or the key cannot be read.
PlistHolder MakePairRecord(const std::string& devicePublicKeyPem, const std::string& hostId,
                           const std::string& systemBuid);

// A phone-side check of the record a host sends with Pair: HostID and SystemBUID present,
// the three certificates readable, host's and phone's certificates signed by the root, and the
// phone's certificate made for this phone's key. Nothing when it holds, else lockdown's error.
std::optional<std::string> CheckPairRecord(plist_t record, const PhoneIdentity& phone);

// A HostID a phone keeps a pairing under: letters, digits and "-", at most 64.
bool IsValidHostId(const std::string& hostId);

// The phone's pairings: Pair accepts the record (checked first), Unpair forgets the host.
std::optional<std::string> AcceptPairing(const std::string& dir, plist_t record);
bool IsPairedHost(const std::string& dir, const std::string& hostId);
PlistHolder PairingOf(const std::string& dir, const std::string& hostId);
void ForgetPairing(const std::string& dir, const std::string& hostId);

// One TLS session of a lockdown stream, the phone being the server, on bytes its caller moves: what
// the host sent goes in through Receive, what the phone sends comes out of TakeOutput. The phone
// presents its certificate and asks for the host's, which must be the root or host certificate of
// the host's pairing.
class TlsSession {
public:
    // Nothing when the phone's identity cannot be read.
    static std::unique_ptr<TlsSession> Make(const PhoneIdentity& phone, plist_t pairing);
    ~TlsSession();
    TlsSession(const TlsSession&) = delete;
    TlsSession& operator=(const TlsSession&) = delete;

    // Takes the host's bytes: the handshake goes on, and what the records hold is appended to
    // plain. False for good when the handshake fails (a client still speaking plain text
    // included), the host is not the paired host, or a record is broken or closes the session.
    bool Receive(std::string_view cipher, std::string* plain);
    // Encrypts plain for the host (after the handshake); false when the session failed.
    bool Send(std::string_view plain);
    // Appends what waits to be sent to the host: handshake messages and records.
    void TakeOutput(std::string* cipher);
    // Whether the handshake or a record has begun and not yet ended.
    bool Busy() const;
    // Whether the host closed the session (its close_notify); what it sent after waits for Leave.
    bool HostClosed() const { return m_hostClosed; }
    // Leaves TLS as a phone does after StopSession (no close_notify is sent back): the bytes the
    // host sent after the last whole record, which belong to what follows.
    std::string Leave();

private:
    TlsSession(SSL_CTX* context, SSL* ssl, BIO* in, BIO* out) : m_context(context), m_ssl(ssl), m_in(in), m_out(out) {}
    bool PeerIsPairedHost() const;

    SSL_CTX* m_context;
    SSL* m_ssl;
    BIO* m_in;   // owned by m_ssl
    BIO* m_out;  // owned by m_ssl
    std::vector<std::string> m_hostCertificates;  // PEM
    bool m_failed = false;
    bool m_hostClosed = false;
    std::string m_afterClose;  // bytes after the host's close_notify
};

}  // namespace ruvo::phone
