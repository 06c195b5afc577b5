// PhonePairing: a phone's own key and certificate, the hosts it has paired with, the pair records
// hosts keep, and the TLS a lockdown session continues in.
#pragma once

#include <openssl/types.h>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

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

// One TLS session on a stream, the phone being the server. The descriptor is borrowed.
class TlsSession {
public:
    ~TlsSession();
    TlsSession(const TlsSession&) = delete;
    TlsSession& operator=(const TlsSession&) = delete;

    // The handshake, within timeoutMs: the phone presents its certificate and asks for the
    // host's, which must be the root or host certificate of the host's pairing. Nothing when the
    // handshake fails (a client still speaking plain text included) or the host is not that host.
    static std::unique_ptr<TlsSession> Accept(int fd, const PhoneIdentity& phone, plist_t pairing, int timeoutMs);

    // Bytes already decrypted and waiting.
    bool HasPending() const;
    // Reads exactly length bytes (false at the end, on an error or past the deadline given as a
    // poll timeout in ms; negative waits for the first byte as long as it takes).
    bool ReadExact(char* buffer, size_t length, int timeoutMs);
    bool WriteAll(const char* data, size_t length);
    // Leaves TLS as a phone does after StopSession: the host's close_notify, when it sends one
    // first, is taken; none is sent back, and the stream continues in plain text.
    void Leave(int timeoutMs);

private:
    TlsSession(int fd, SSL_CTX* context, SSL* ssl) : m_fd(fd), m_context(context), m_ssl(ssl) {}
    int m_fd;
    SSL_CTX* m_context;
    SSL* m_ssl;
};

}  // namespace ruvo::phone
