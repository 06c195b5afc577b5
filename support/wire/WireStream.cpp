// WireStream: exact reads and whole writes on sockets, and length-framed property-list messages.
#include "WireStream.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <string_view>

#include "Endian.h"
#include "PlistInput.h"

namespace ruvo::wire {

bool ReadExact(int fd, char* buffer, size_t length, int timeoutMs) {
    using Clock = std::chrono::steady_clock;
    // One deadline is fixed for the whole read, so each poll waits only for what is left. A
    // timeoutMs of 0 leaves no time and fails any nonzero read at once.
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
    while (length > 0) {
        int wait = -1;
        if (timeoutMs >= 0) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0) return false;
            wait = static_cast<int>(left);
        }
        pollfd p{fd, POLLIN, 0};
        const int ready = ::poll(&p, 1, wait);
        // An interrupted poll is retried with the remaining time recomputed.
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return false;
        const ssize_t got = ::recv(fd, buffer, length, 0);
        if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        // recv returning 0 is the end of the stream, reported as false like an error.
        if (got <= 0) return false;
        buffer += got;
        length -= static_cast<size_t>(got);
    }
    return true;
}

bool WriteAll(int fd, const char* data, size_t length, int timeoutMs) {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
    while (length > 0) {
        // MSG_DONTWAIT makes each send non-blocking even on a blocking descriptor, so a full
        // socket buffer becomes a timed poll instead of a send that could outlast the deadline.
        // MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE.
        const ssize_t sent = ::send(fd, data, length, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent < 0 && errno == EINTR) continue;
        if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            int wait = -1;
            if (timeoutMs >= 0) {
                const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
                if (left <= 0) return false;
                wait = static_cast<int>(left);
            }
            pollfd p{fd, POLLOUT, 0};
            const int ready = ::poll(&p, 1, wait);
            // A poll interrupted by a signal falls through to continue and sends again.
            if (ready < 0 && errno != EINTR) return false;
            if (ready == 0) return false;
            continue;
        }
        if (sent <= 0) return false;
        data += sent;
        length -= static_cast<size_t>(sent);
    }
    return true;
}

std::string ToXml(plist_t node) {
    char* xml = nullptr;
    uint32_t length = 0;
    plist_to_xml(node, &xml, &length);
    if (!xml) return std::string();
    std::string text(xml, length);
    plist_to_xml_free(xml);
    return text;
}

FrameRead ParseFramedBody(std::string_view body, PlistHolder& message) {
    // XML has no place for a NUL byte, and libplist would copy one into a string.
    if (!body.starts_with("bplist") && body.find('\0') != std::string_view::npos) return FrameRead::Malformed;
    PlistHolder parsed = ParsePlistInput(body, PlistFormats::XmlOrBinary);
    // Only a dictionary is a message; a top-level array or string is Malformed.
    if (!parsed || plist_get_node_type(parsed.get()) != PLIST_DICT) return FrameRead::Malformed;
    // message is replaced only on success, so a failure leaves the caller's holder as it was.
    message = std::move(parsed);
    return FrameRead::Message;
}

FrameRead ReadFramedPlist(int fd, uint32_t maxLength, int timeoutMs, PlistHolder& message) {
    unsigned char header[4];
    if (!ReadExact(fd, reinterpret_cast<char*>(header), sizeof header, timeoutMs)) return FrameRead::Closed;
    const uint32_t length = LoadBigEndian32(header);
    // The bound is checked before the body is allocated, so the peer's length cannot force a large
    // allocation.
    if (length == 0 || length > maxLength) return FrameRead::Malformed;
    std::string body(length, '\0');
    // A stream that ends mid-body is Closed, not Malformed.
    if (!ReadExact(fd, body.data(), body.size(), timeoutMs)) return FrameRead::Closed;
    return ParseFramedBody(body, message);
}

std::string FramedXml(plist_t node) {
    const std::string xml = ToXml(node);
    if (xml.empty()) return {};
    std::string framed(4 + xml.size(), '\0');
    // The prefix counts only the XML, unlike the usbmux length: 100 bytes of XML give a 104-byte
    // frame.
    StoreBigEndian32(reinterpret_cast<unsigned char*>(framed.data()), static_cast<uint32_t>(xml.size()));
    framed.replace(4, xml.size(), xml);
    return framed;
}

bool SendFramedPlist(int fd, plist_t node) {
    const std::string framed = FramedXml(node);
    // An unwritable node sends nothing and reports false; WriteAll runs here without a time limit.
    return !framed.empty() && WriteAll(fd, framed.data(), framed.size());
}

Take TakeLengthFramed(std::string_view buffer, uint32_t maxLength, std::string_view* body, size_t* frameBytes) {
    if (buffer.size() < 4) return Take::Incomplete;
    const uint32_t length = LoadBigEndian32(reinterpret_cast<const unsigned char*>(buffer.data()));
    if (length == 0 || length > maxLength) return Take::Malformed;
    // Comparing the bytes after the prefix with length avoids adding 4 to a 32-bit value. With 10
    // bytes buffered and a length of 8, only 6 are there, so it is Incomplete.
    if (buffer.size() - 4 < length) return Take::Incomplete;
    *body = buffer.substr(4, length);
    *frameBytes = 4 + size_t{length};
    return Take::Frame;
}

}  // namespace ruvo::wire
