// NotificationLog: posts appended under a lock, the log cut to its newest half, and followers that read what is new.
#include "NotificationLog.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <thread>
#include <utility>

#include "ReplaceFile.h"

namespace ruvo::phone {
namespace {

// How long a writer waits for another writer's lock; the lock is held for one write (and now and
// then a cut), so only a stopped process makes this wait run out.
constexpr auto kLockWait = std::chrono::seconds(5);
// A line longer than this is no post (a post is a time stamp and at most kMaxName bytes).
constexpr size_t kMaxLine = 1024;
// A log this large was not written by the phone (it cuts at kMaxBytes): it is not read whole.
constexpr off_t kMaxReadBytes = off_t{16} << 20;
constexpr size_t kChunk = 64 * 1024;

// Now, in UTC with milliseconds.
std::string NowUtc() {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    tm parts{};
    ::gmtime_r(&now.tv_sec, &parts);
    char text[128];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03ldZ", parts.tm_year + 1900, parts.tm_mon + 1,
                  parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec, now.tv_nsec / 1000000);
    return text;
}

bool LockWithin(int fd) {
    const auto deadline = std::chrono::steady_clock::now() + kLockWait;
    for (;;) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
        if (errno != EWOULDBLOCK && errno != EINTR) return false;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

bool SameFile(const struct stat& a, const struct stat& b) { return a.st_ino == b.st_ino && a.st_dev == b.st_dev; }

// Reads length bytes at offset; false on an error or a file that ends before.
bool ReadAt(int fd, off_t offset, char* buffer, size_t length) {
    while (length > 0) {
        const ssize_t n = ::pread(fd, buffer, length, offset);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        buffer += n;
        length -= static_cast<size_t>(n);
        offset += n;
    }
    return true;
}

// Whether length bytes of a at aOffset equal those of b at bOffset.
bool SameBytes(int a, off_t aOffset, int b, off_t bOffset, off_t length) {
    std::string left(kChunk, '\0');
    std::string right(kChunk, '\0');
    while (length > 0) {
        const size_t n = static_cast<size_t>(std::min<off_t>(length, static_cast<off_t>(kChunk)));
        if (!ReadAt(a, aOffset, left.data(), n) || !ReadAt(b, bOffset, right.data(), n)) return false;
        if (left.compare(0, n, right, 0, n) != 0) return false;
        aOffset += static_cast<off_t>(n);
        bOffset += static_cast<off_t>(n);
        length -= static_cast<off_t>(n);
    }
    return true;
}

// The post a line holds: the time before its first tab, the name after it; nothing for a line
// without a tab or time.
std::optional<LoggedPost> PostOfLine(std::string_view line) {
    const size_t tab = line.find('\t');
    if (tab == std::string_view::npos || tab == 0) return std::nullopt;
    return LoggedPost{std::string(line.substr(0, tab)), std::string(line.substr(tab + 1))};
}

// Cuts the log (held open and locked as fd, size bytes long) to its newest whole lines, by
// atomic replacement of the file at path.
void Cut(const std::string& path, int fd, off_t size) {
    const auto from = NotificationLog::KeptFrom(fd, size);
    if (!from) return;
    std::string kept(static_cast<size_t>(size - *from), '\0');
    if (!ReadAt(fd, *from, kept.data(), kept.size())) return;
    // A failed cut leaves the log as it was; the next post tries again.
    ReplaceFileAt(AT_FDCWD, path, kept, 0644);
}

}  // namespace

std::string NotificationLog::Path(const std::string& phoneDir) { return phoneDir + "/notifications.log"; }

bool NotificationLog::ValidName(std::string_view name) {
    if (name.empty() || name.size() > kMaxName) return false;
    for (size_t i = 0; i < name.size(); ++i) {
        const auto c = static_cast<unsigned char>(name[i]);
        if (c < 0x20 || c == 0x7F) return false;
        if (c == 0xC2 && i + 1 < name.size() && static_cast<unsigned char>(name[i + 1]) >= 0x80 &&
            static_cast<unsigned char>(name[i + 1]) < 0xA0)
            return false;
    }
    return true;
}

bool NotificationLog::Append(const std::string& phoneDir, std::string_view name) {
    if (!ValidName(name)) return false;
    const std::string path = Path(phoneDir);
    const std::string line = NowUtc() + '\t' + std::string(name) + '\n';
    // A writer that cut the log between our open and our lock has put another file in its
    // place: the line goes into the file that is the log now.
    for (int attempt = 0; attempt < 16; ++attempt) {
        UniqueFd log(::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0644));
        if (!log.Valid() || !LockWithin(log.Get())) return false;
        struct stat opened {};
        struct stat named {};
        if (::fstat(log.Get(), &opened) != 0 || !S_ISREG(opened.st_mode)) return false;
        if (::lstat(path.c_str(), &named) != 0 || !SameFile(opened, named)) continue;
        const ssize_t written = ::write(log.Get(), line.data(), line.size());
        if (written != static_cast<ssize_t>(line.size())) return false;
        struct stat after {};
        if (::fstat(log.Get(), &after) == 0 && static_cast<size_t>(after.st_size) > kMaxBytes)
            Cut(path, log.Get(), after.st_size);
        return true;  // closing the log releases the lock
    }
    return false;
}

std::optional<std::vector<LoggedPost>> NotificationLog::ReadAll(const std::string& phoneDir) {
    std::vector<LoggedPost> posts;
    UniqueFd log(::open(Path(phoneDir).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (!log.Valid()) {
        if (errno == ENOENT) return posts;
        return std::nullopt;
    }
    struct stat st {};
    if (::fstat(log.Get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > kMaxReadBytes) return std::nullopt;
    std::string bytes(static_cast<size_t>(st.st_size), '\0');
    // A log that shrank meanwhile was cut: what was read is still its posts.
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::pread(log.Get(), bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        if (n == 0) break;
        done += static_cast<size_t>(n);
    }
    std::string_view text(bytes.data(), done);
    for (size_t end; (end = text.find('\n')) != std::string_view::npos; text.remove_prefix(end + 1))
        if (auto post = PostOfLine(text.substr(0, end))) posts.push_back(std::move(*post));
    return posts;
}

std::optional<off_t> NotificationLog::KeptFrom(int fd, off_t size) {
    const off_t start = size - static_cast<off_t>(kMaxBytes / 2);
    if (start <= 0) return 0;
    // The line that holds the byte before start ends at the first line feed from there on.
    char chunk[4096];
    for (off_t at = start - 1; at < size;) {
        const size_t n = static_cast<size_t>(std::min<off_t>(size - at, static_cast<off_t>(sizeof chunk)));
        if (!ReadAt(fd, at, chunk, n)) return std::nullopt;
        const std::string_view bytes(chunk, n);
        const size_t feed = bytes.find('\n');
        if (feed != std::string_view::npos) return at + static_cast<off_t>(feed) + 1;
        at += static_cast<off_t>(n);
    }
    return size;
}

NotificationFollower::NotificationFollower(std::string phoneDir) : m_path(NotificationLog::Path(phoneDir)) {
    m_log = OpenLog();
    struct stat st {};
    if (m_log.Valid() && ::fstat(m_log.Get(), &st) == 0) StartAt(st.st_size);
}

UniqueFd NotificationFollower::OpenLog() const {
    UniqueFd log(::open(m_path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    struct stat st {};
    if (!log.Valid() || ::fstat(log.Get(), &st) != 0 || !S_ISREG(st.st_mode)) return UniqueFd();
    return log;
}

void NotificationFollower::StartAt(off_t offset) {
    m_offset = offset;
    m_partial.clear();
    // In the middle of a line (one being written as the follower began): its rest is no post.
    char before = '\n';
    m_skipping = offset > 0 && (!ReadAt(m_log.Get(), offset - 1, &before, 1) || before != '\n');
}

void NotificationFollower::ReadLines(std::vector<std::string>& names) {
    std::string chunk(kChunk, '\0');
    for (;;) {
        const ssize_t n = ::pread(m_log.Get(), chunk.data(), chunk.size(), m_offset);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        m_offset += n;
        std::string_view data(chunk.data(), static_cast<size_t>(n));
        while (!data.empty()) {
            const size_t feed = data.find('\n');
            if (feed == std::string_view::npos) {
                if (!m_skipping) m_partial.append(data);
                if (m_partial.size() > kMaxLine) {
                    m_partial.clear();
                    m_skipping = true;
                }
                break;
            }
            if (!m_skipping) {
                m_partial.append(data.substr(0, feed));
                const auto post = PostOfLine(m_partial);
                if (post && NotificationLog::ValidName(post->name)) names.push_back(post->name);
            }
            m_partial.clear();
            m_skipping = false;
            data.remove_prefix(feed + 1);
        }
    }
}

std::vector<std::string> NotificationFollower::TakeNew() {
    std::vector<std::string> names;
    if (!m_log.Valid()) {
        // No log when the follower began: everything in the first one is new.
        m_log = OpenLog();
        if (!m_log.Valid()) return names;
        StartAt(0);
    }
    ReadLines(names);
    struct stat opened {};
    struct stat named {};
    if (::stat(m_path.c_str(), &named) != 0 || ::fstat(m_log.Get(), &opened) != 0 || SameFile(opened, named))
        return names;
    // Cut: nothing is written to the old log after its replacement took its name, so its rest is
    // read first; the new log begins with the old one's kept lines, already read.
    UniqueFd next = OpenLog();
    if (!next.Valid()) return names;
    ReadLines(names);
    struct stat nextStat {};
    if (::fstat(m_log.Get(), &opened) != 0 || ::fstat(next.Get(), &nextStat) != 0) return names;
    off_t carried = nextStat.st_size;
    if (const auto cut = NotificationLog::KeptFrom(m_log.Get(), opened.st_size)) {
        const off_t shared = opened.st_size - *cut;
        // Anything else (cut twice since the last look, or put there by hand) is followed from its end.
        if (shared <= nextStat.st_size && SameBytes(m_log.Get(), *cut, next.Get(), 0, shared)) carried = shared;
    }
    m_log = std::move(next);
    StartAt(carried);
    ReadLines(names);
    return names;
}

}  // namespace ruvo::phone
