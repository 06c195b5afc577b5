// NotificationLog: the phone's notifications log (DIR/notifications.log), the bus that carries posts between the connections of its notification_proxy.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "UniqueFd.h"

namespace ruvo::phone {

// One post as the log keeps it.
struct LoggedPost {
    std::string time;  // UTC with milliseconds, e.g. 2026-12-14T01:02:03.456Z
    std::string name;
};

// The log holds one line per post, "time<TAB>name\n". Each line is appended with one write()
// under O_APPEND while the writer holds an exclusive flock on the log, so posts of several
// processes serving the same phone (the assistant's virtual driver, `ruvo-phone serve-usbmux`)
// never mix. When the log grows over kMaxBytes, the writer that crossed the bound replaces it
// atomically with its newest whole lines (about half of it), still holding the lock.
class NotificationLog {
public:
    static constexpr size_t kMaxBytes = size_t{1} << 20;
    static constexpr size_t kMaxName = 256;

    static std::string Path(const std::string& phoneDir);
    // A name the phone takes: 1 to kMaxName bytes without control characters (C0, DEL, and C1
    // in UTF-8), so that each post stays one line of the log.
    static bool ValidName(std::string_view name);
    // Appends a post of name, stamped now; false when the name is not valid or the log cannot be
    // written. Waits at most a few seconds for another writer's lock.
    static bool Append(const std::string& phoneDir, std::string_view name);
    // The posts in the log, oldest first (a missing log has none); nothing when it cannot be
    // read. Lines that are not posts, and a last line still being written, are left out.
    static std::optional<std::vector<LoggedPost>> ReadAll(const std::string& phoneDir);
    // Where the kept part of a log of size bytes begins when it is cut: the first line that
    // starts in its newest kMaxBytes / 2 bytes. The writer that cuts and every follower compute
    // it from the same bytes, so a follower knows how much of a replacement it has read already.
    static std::optional<off_t> KeptFrom(int fd, off_t size);
};

// Follows the log of one phone from where it ends when the follower is made (from its start
// when there is none yet): each call of TakeNew gives the names posted since the call before.
// A replacement of the log (cut by a writer) is noticed by its inode; the follower reads the
// rest of the old log and carries on in the new one after the lines the two share. Not shared
// between threads.
class NotificationFollower {
public:
    explicit NotificationFollower(std::string phoneDir);

    // The names of the whole lines posted since the last call, oldest first.
    std::vector<std::string> TakeNew();

private:
    // Reads m_log from m_offset to its end, adding the names of whole lines to names.
    void ReadLines(std::vector<std::string>& names);
    // Goes on reading m_log at offset (skipping the rest of a line begun before it).
    void StartAt(off_t offset);
    // Opens the log at m_path; invalid when there is none.
    UniqueFd OpenLog() const;

    std::string m_path;
    UniqueFd m_log;         // the log as opened; invalid while there is none
    off_t m_offset = 0;     // how far m_log has been read
    std::string m_partial;  // the start of a line whose end has not been read yet
    bool m_skipping = false;  // inside a line too long to be a post, dropped up to its end
};

}  // namespace ruvo::phone
