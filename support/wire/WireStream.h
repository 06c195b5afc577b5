// WireStream: exact reads and whole writes on a stream socket within a deadline, and property lists
// framed by a 4-byte big-endian length (lockdown, house_arrest, installation_proxy), read whole
// from a blocking stream or taken piece by piece from a buffer filled by a poll loop.
#pragma once

#include <plist/plist.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "PlistHolder.h"

namespace ruvo::wire {

// Reads exactly length bytes; false at the end of the stream, on an error, or when the whole read
// takes longer than timeoutMs (a negative timeoutMs waits as long as it takes).
bool ReadExact(int fd, char* buffer, size_t length, int timeoutMs);
// Writes every byte, within timeoutMs when it is not negative (a non-blocking descriptor is
// waited on); false when the peer is gone or the time is up (never SIGPIPE).
bool WriteAll(int fd, const char* data, size_t length, int timeoutMs = -1);

// The node as XML; empty when it cannot be written.
std::string ToXml(plist_t node);

enum class FrameRead {
    Message,    // a dictionary arrived
    Closed,     // the stream ended (or timed out) before a message began or while it arrived
    Malformed,  // a length of 0 or over the bound, or a body that is no dictionary
};
// One message framed by a 4-byte big-endian length: the property list (XML or binary) of at most
// maxLength bytes, checked before libplist reads it (XML holding a NUL byte is malformed).
FrameRead ReadFramedPlist(int fd, uint32_t maxLength, int timeoutMs, PlistHolder& message);
// Sends the node as XML framed by its 4-byte big-endian length.
bool SendFramedPlist(int fd, plist_t node);
// The same message as bytes: the length and the XML; empty when the node cannot be written.
std::string FramedXml(plist_t node);
// The body of a framed message (after its length) as ReadFramedPlist checks and reads it.
FrameRead ParseFramedBody(std::string_view body, PlistHolder& message);

// What a buffer holds at its start.
enum class Take {
    Incomplete,  // the beginning of a frame (or nothing): wait for more bytes
    Frame,       // a whole frame
    Malformed,   // a frame no reader may take (a length of 0 or over the bound)
};
// The first 4-byte big-endian framed message of buffer: its body and the bytes it takes in all.
// Nothing is allocated: a length is judged before its body arrives.
Take TakeLengthFramed(std::string_view buffer, uint32_t maxLength, std::string_view* body, size_t* frameBytes);

}  // namespace ruvo::wire
