// AssistantLock: a write lock on a file of the user's runtime folder, and the process that holds it.
#include "AssistantLock.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "UserFolders.h"

namespace {

constexpr const char* kLockName = "assistant.lock";

// The lock file, open; -1 with the reason in error.
int OpenLockFile(std::string& error) {
    const std::string folder = ruvo::RuntimeFolder();
    if (folder.empty()) {
        error = "no private folder for the lock (neither XDG_RUNTIME_DIR nor a home)";
        return -1;
    }
    const std::string path = folder + "/" + kLockName;
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
    if (fd < 0) error = path + ": " + std::strerror(errno);
    return fd;
}

struct flock WholeFile(short type) {
    struct flock range {};
    range.l_type = type;
    range.l_whence = SEEK_SET;
    return range;
}

// The process id written in the lock file, 0 when there is none.
pid_t WrittenPid(int fd) {
    char text[32] = {};
    const ssize_t got = ::pread(fd, text, sizeof text - 1, 0);
    if (got <= 0) return 0;
    const long pid = std::strtol(text, nullptr, 10);
    return pid > 0 && pid < (1L << 30) ? static_cast<pid_t>(pid) : 0;
}

// The process that holds a lock on the file (0 when it cannot be told: a holder in another pid
// namespace is reported as 0), or -1 when nobody does.
pid_t Holder(int fd) {
    struct flock range = WholeFile(F_WRLCK);
    if (::fcntl(fd, F_GETLK, &range) != 0 || range.l_type == F_UNLCK) return -1;
    return range.l_pid > 0 ? range.l_pid : WrittenPid(fd);
}

std::mutex g_lock;
int g_heldFd = -1;  // under g_lock; kept open for the life of the process

}  // namespace

AssistantLock AssistantLock::Take() {
    std::scoped_lock guard(g_lock);
    AssistantLock result;
    if (g_heldFd >= 0) {
        result.outcome = Outcome::Taken;
        return result;
    }
    const int fd = OpenLockFile(result.error);
    if (fd < 0) return result;
    struct flock range = WholeFile(F_WRLCK);
    while (::fcntl(fd, F_SETLK, &range) != 0) {
        if (errno == EINTR) continue;
        if (errno == EACCES || errno == EAGAIN) {
            const pid_t holder = Holder(fd);
            // Released meanwhile: try again.
            if (holder < 0) continue;
            result.outcome = Outcome::HeldElsewhere;
            result.holder = holder;
        } else {
            result.error = std::string("cannot lock: ") + std::strerror(errno);
        }
        ::close(fd);
        return result;
    }
    // Only the holder writes the file, so the pid in it is always the last holder's.
    const std::string pid = std::to_string(::getpid()) + "\n";
    if (::ftruncate(fd, 0) == 0) (void)!::pwrite(fd, pid.data(), pid.size(), 0);
    g_heldFd = fd;
    result.outcome = Outcome::Taken;
    return result;
}

AssistantLock AssistantLock::Probe() {
    {
        std::scoped_lock guard(g_lock);
        if (g_heldFd >= 0) return AssistantLock{Outcome::Taken, 0, {}};
    }
    AssistantLock result;
    const int fd = OpenLockFile(result.error);
    if (fd < 0) return result;
    const pid_t holder = Holder(fd);
    ::close(fd);
    if (holder < 0) {
        result.outcome = Outcome::Taken;
    } else {
        result.outcome = Outcome::HeldElsewhere;
        result.holder = holder;
    }
    return result;
}

std::string AssistantLock::RunningLine() const {
    return "ruvo: Ruvo is already running (pid " + (holder > 0 ? std::to_string(holder) : std::string("unknown")) +
           ")";
}
