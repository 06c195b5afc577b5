// Usbmux: the messages between usbmuxd and its clients: a 16-byte little-endian header (length of
// the whole message, version 1, type 8 = property list, tag) and an XML property list; replies
// repeat the request's tag, notices carry tag 0.
#pragma once

#include <plist/plist.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "PlistHolder.h"
#include "WireStream.h"

namespace ruvo::wire::usbmux {

inline constexpr uint32_t kHeaderBytes = 16;
inline constexpr uint32_t kVersion = 1;
inline constexpr uint32_t kPlistMessage = 8;
// The device port of lockdown, as a Connect names it (in network byte order inside the number).
inline constexpr uint16_t kLockdownPort = 62078;

// The "Number" of a "Result" reply. SavePairRecord, ReadPairRecord and DeletePairRecord answer
// errno values in its place (0, ENOENT, EINVAL), as usbmuxd does.
enum class Result : uint64_t {
    Ok = 0,
    BadCommand = 1,         // a message type the server does not know
    BadDevice = 2,          // no such device
    ConnectionRefused = 3,  // nothing listens on the port
    BadVersion = 6,
};

struct Header {
    uint32_t length = 0;  // the whole message, header included
    uint32_t version = 0;
    uint32_t type = 0;
    uint32_t tag = 0;
};

// The message as bytes: header and XML; empty when the node cannot be written.
std::string Encode(uint32_t tag, plist_t message);
// A Result reply.
std::string EncodeResult(uint32_t tag, uint64_t number);

// The first message of buffer: its header, its body and the bytes it takes in all. Malformed: a
// length under the header's, a body of nothing or over maxBody, another version or type.
Take TakeMessage(std::string_view buffer, uint32_t maxBody, Header* header, std::string_view* body, size_t* messageBytes);

// The next message on a blocking stream, whole before the deadline, a dictionary (checked as input
// from outside), with its tag; null for anything else.
PlistHolder ReadMessage(int fd, uint32_t maxBody, std::chrono::steady_clock::time_point deadline, uint32_t* tag);

}  // namespace ruvo::wire::usbmux
