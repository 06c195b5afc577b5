// SyncChannel: framing, bounded receives and sends of the AirTraffic messages on the phone side.
#include "SyncChannel.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

#include "PlistInput.h"

namespace ruvo::phone {

using namespace ruvo::wire;
namespace {

// Each frame is a four-byte little-endian length followed by that many bytes of property list.
constexpr size_t kHeaderSize = 4;
constexpr size_t kReadChunk = 64 * 1024;

// Reads the first four bytes of the buffer, starting from the last so that byte 0 ends up least
// significant: the bytes 10 00 00 00 give 16. The caller must supply at least kHeaderSize bytes.
uint32_t ReadLittleEndian32(const std::string& bytes) {
    uint32_t value = 0;
    for (size_t i = kHeaderSize; i-- > 0;) value = (value << 8) | static_cast<unsigned char>(bytes[i]);
    return value;
}

// The time left is clamped to between 0 and 1,000,000 ms so that it fits poll's int. A deadline
// already past gives 0, so poll only checks for data and does not wait.
int MillisecondsLeft(SyncChannel::Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SyncChannel::Clock::now());
    return static_cast<int>(std::clamp<long long>(left.count(), 0, 1'000'000));
}

}  // namespace

// Returns Message once any bytes have been appended, not once a whole frame is in. A poll error or
// a zero-byte recv (the host has closed) counts as Closed.
Received SyncChannel::Fill(Clock::time_point deadline) {
    for (;;) {
        pollfd p{m_fd, POLLIN, 0};
        const int ready = ::poll(&p, 1, MillisecondsLeft(deadline));
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) return Received::Closed;
        if (ready == 0) return Received::TimedOut;
        char chunk[kReadChunk];
        const ssize_t got = ::recv(m_fd, chunk, sizeof chunk, 0);
        // After an EAGAIN the loop polls again with whatever time remains before the deadline.
        if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (got <= 0) return Received::Closed;
        m_buffer.append(chunk, static_cast<size_t>(got));
        return Received::Message;
    }
}

// Whole frames already in the buffer are handed out before any wait. One deadline covers every
// read that the frame needs.
Received SyncChannel::Receive(PlistHolder& message, Clock::time_point deadline) {
    for (;;) {
        if (m_buffer.size() >= kHeaderSize) {
            const uint32_t length = ReadLittleEndian32(m_buffer);
            // A zero or oversized length returns Garbage and leaves the buffer as it is.
            if (length == 0 || length > kMaxSyncMessage) return Received::Garbage;
            if (m_buffer.size() >= kHeaderSize + length) {
                PlistHolder body =
                    ParsePlistInput(std::string_view(m_buffer).substr(kHeaderSize, length), PlistFormats::XmlOrBinary);
                // Only this frame is dropped. Bytes that arrived after it stay in the buffer for
                // the next call.
                m_buffer.erase(0, kHeaderSize + length);
                // A frame that parses to something other than a dictionary has already been
                // consumed, and is reported as Garbage.
                if (!body || plist_get_node_type(body.get()) != PLIST_DICT) return Received::Garbage;
                message = std::move(body);
                return Received::Message;
            }
        }
        if (const Received got = Fill(deadline); got != Received::Message) return got;
    }
}

bool SyncChannel::Send(plist_t message) {
    const std::string body = ToBinary(message);
    // A body that cannot be written out is a failed send, and nothing is put on the wire.
    if (body.empty()) return false;
    std::string frame;
    const auto length = static_cast<uint32_t>(body.size());
    for (size_t i = 0; i < kHeaderSize; ++i) frame.push_back(static_cast<char>((length >> (8 * i)) & 0xFF));
    frame += body;
    size_t done = 0;
    while (done < frame.size()) {
        // MSG_NOSIGNAL: a host that went away must not take the whole process down with SIGPIPE.
        const ssize_t sent = ::send(m_fd, frame.data() + done, frame.size() - done, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) continue;
        // A send that returns zero or fails ends the attempt; partial sends repeat from where they
        // stopped.
        if (sent <= 0) return false;
        done += static_cast<size_t>(sent);
    }
    return true;
}

void SyncChannel::DrainUntilClosed(Clock::time_point deadline) {
    while (Fill(deadline) == Received::Message) m_buffer.clear();
}

bool SyncChannel::PeerHungUp(int timeoutMs) {
    // POLLRDHUP alone: data the host sent meanwhile does not end the wait, a hang-up does.
    pollfd p{m_fd, POLLRDHUP, 0};
    const int ready = ::poll(&p, 1, timeoutMs);
    // False when the timeout passes or poll fails; POLLHUP and POLLERR come back even though they
    // were not requested.
    return ready > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

}  // namespace ruvo::phone
