// LockdownServer: the virtual phone's lockdown service (device port 62078) for a client that reached it through the usbmux stand-in.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace ruvo::phone {

// What lockdown needs of the phone and of the stand-in that serves it.
struct LockdownPhone {
    std::string dir;  // the phone's folder: its values, trust and pairings, read on each request
    // Opens a port for one connection to the service; 0 when none could be opened.
    std::function<uint16_t(const std::string& service)> openServicePort;
};

// Whether the phone in dir offers the service (the services of PhoneServices).
bool PhoneOffersService(const std::string& dir, const std::string& service);

// A message that has begun must arrive whole within this long.
inline constexpr int kLockdownMessageTimeoutMs = 30000;

// Serves lockdown on fd (borrowed) until the client ends the stream, says Goodbye, or sends a
// malformed, oversized or unfinished message. Messages are XML property lists framed by a 4-byte
// big-endian length, and every reply repeats "Request": QueryType, GetValue (with or without
// "Key"; an unknown key or a domain answers "MissingValue"; DevicePublicKey is the phone's own
// key), Pair (a trusted phone checks the host's record and keeps it, answering an EscrowBag; an
// untrusted one answers "PairingDialogResponsePending"), Unpair (forgets the host), ValidatePair
// and StartSession (only for a host the trusted phone has paired with; a session answers
// EnableSessionSSL and the stream continues in TLS, the phone presenting its certificate and the
// host its record's), StopSession (the stream leaves TLS), StartService (needs a session; plain
// services), Goodbye; anything else "InvalidRequest".
void ServeLockdown(int fd, const LockdownPhone& phone);

}  // namespace ruvo::phone
