// RingtoneTurn: a line of tickets per phone; the first ticket of a line holds the phone's turn.
#include "RingtoneTurn.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "UserFolders.h"

namespace {

struct Lines {
    std::mutex mutex;
    std::condition_variable changed;
    // Per phone, the tickets in the order they were asked for; the front one holds the turn. A
    // phone with nobody in line has no entry.
    std::map<std::string, std::deque<uint64_t>> lines;
    uint64_t lastTicket = 0;
};

// Never destroyed: a command thread may still hold a turn while the process ends.
Lines& TheLines() {
    static auto* lines = new Lines;
    return *lines;
}

// The phone's identifier as a file name: letters, digits, '-' and '_' stay, anything else is %XX.
std::string LockFileName(const std::string& device) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string name = "phone-";
    for (const unsigned char c : device) {
        if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-' || c == '_') {
            name += static_cast<char>(c);
        } else {
            name += '%';
            name += kHex[c >> 4];
            name += kHex[c & 15];
        }
    }
    return name + ".lock";
}

// Locks the phone's lock file within the deadline: the locked descriptor; kNoLockFile when there
// is no runtime folder or lock file to be had; -1 when another process kept it past the deadline.
constexpr int kNoLockFile = -2;
int LockPhone(const std::string& device, std::chrono::steady_clock::time_point deadline) {
    const std::string folder = ruvo::RuntimeFolder();
    if (folder.empty() || device.empty()) return kNoLockFile;
    const std::string path = folder + "/" + LockFileName(device);
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
    if (fd < 0) return kNoLockFile;
    // flock has no timed wait: it is tried again and again, more slowly as the wait grows (the
    // operation ahead lasts a sync session, seconds).
    auto pause = std::chrono::milliseconds(5);
    for (;;) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return fd;
        if (errno != EWOULDBLOCK && errno != EINTR) {
            ::close(fd);
            return kNoLockFile;
        }
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) break;
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(pause, deadline - now));
        pause = std::min(pause * 2, std::chrono::milliseconds(50));
    }
    ::close(fd);
    return -1;
}

}  // namespace

RingtoneTurn::RingtoneTurn(std::string deviceIdentifier, std::chrono::milliseconds bound)
    : m_device(std::move(deviceIdentifier)) {
    Lines& all = TheLines();
    std::unique_lock lock(all.mutex);
    // Map entries stay where they are while others come and go, and this one keeps its entry
    // alive by standing in it.
    std::deque<uint64_t>& line = all.lines[m_device];
    m_ticket = ++all.lastTicket;
    line.push_back(m_ticket);
    const auto deadline = std::chrono::steady_clock::now() + bound;
    m_held = all.changed.wait_until(lock, deadline, [&] { return line.front() == m_ticket; });
    if (!m_held) {
        // Out of line: the ones behind move up.
        line.erase(std::find(line.begin(), line.end(), m_ticket));
        if (line.empty()) all.lines.erase(m_device);
        return;
    }
    lock.unlock();
    // The process's turn is held: now the other processes'.
    m_phoneLock = LockPhone(m_device, deadline);
    if (m_phoneLock != -1) return;
    HandOn();
    m_held = false;
}

RingtoneTurn::~RingtoneTurn() {
    if (!m_held) return;
    // The other processes first: the next in this process then takes the phone's lock at once.
    if (m_phoneLock >= 0) ::close(m_phoneLock);
    HandOn();
}

void RingtoneTurn::HandOn() {
    Lines& all = TheLines();
    {
        std::scoped_lock lock(all.mutex);
        auto entry = all.lines.find(m_device);
        entry->second.pop_front();
        if (entry->second.empty()) all.lines.erase(entry);
    }
    all.changed.notify_all();
}
