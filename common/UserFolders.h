// UserFolders: the user's private folders of Ruvo: the state folder (what outlives a run) and the runtime folder (locks).
#pragma once

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

namespace ruvo {

// The user's home: HOME, else the password database's; empty when there is none.
inline std::string HomeFolder() {
    if (const char* home = std::getenv("HOME"); home && *home) return home;
    const passwd* user = ::getpwuid(::getuid());
    return user && user->pw_dir ? user->pw_dir : std::string();
}

// $XDG_STATE_HOME/ruvo, else ~/.local/state/ruvo; empty without a home (a shared place, /tmp say,
// would let another user plant state of theirs on us). Not made here.
inline std::string StateFolder() {
    if (const char* state = std::getenv("XDG_STATE_HOME"); state && *state == '/') return std::string(state) + "/ruvo";
    const std::string home = HomeFolder();
    return home.empty() ? std::string() : home + "/.local/state/ruvo";
}

// Makes the folder and any missing one above it (mode 0700 for those it makes) and checks that the
// folder itself is a directory, not a link, owned by the user and writable by nobody else. False
// (errno set) otherwise.
inline bool MakePrivateFolder(const std::string& path) {
    if (path.empty() || path[0] != '/') {
        errno = EINVAL;
        return false;
    }
    for (size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
        const std::string partial = path.substr(0, slash);
        if (!partial.empty() && ::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) return false;
        if (slash == std::string::npos) break;
    }
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return false;
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid() || (st.st_mode & 022) != 0) {
        errno = EACCES;
        return false;
    }
    return true;
}

// Where the user's locks live: $XDG_RUNTIME_DIR/ruvo when the runtime folder is the user's own
// (it is emptied at logout and on a reboot, so no lock file outlives the session), else the state
// folder. Made private when missing; empty when neither can be had.
inline std::string RuntimeFolder() {
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime == '/') {
        struct stat st {};
        if (::stat(runtime, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::getuid()) {
            const std::string folder = std::string(runtime) + "/ruvo";
            if (MakePrivateFolder(folder)) return folder;
        }
    }
    const std::string state = StateFolder();
    return !state.empty() && MakePrivateFolder(state) ? state : std::string();
}

}  // namespace ruvo
