// CommandJournal: the companion app's changing commands under way, kept on disk so that a stop between the phone's sync and the answer never makes one run twice.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

// An "addring" or "delring" is entered before it first changes the phone and leaves once its
// answer is in the app's response file. A request found unanswered at a later start (or when the
// phone's app is found again) whose entry is still here was cut short somewhere in between: an
// add whose chosen persistent id is in the phone's catalogue went through and is answered as done
// instead of being carried out again; anything else is carried out.
//
// The journal is one small text file, "journal" in the user's state folder, replaced whole
// (written beside it, flushed, renamed, the folder flushed) at every change. It is bounded:
// entries older than a week go (a phone never seen again leaves its entries that long at most),
// and beyond kMaxEntries the oldest go. A file that cannot be read as a journal (damaged, not a
// regular file, too large) is set aside as "journal.damaged" and the journal starts empty: it is
// never a reason not to start. One assistant runs per user, so one process writes the file.
// Every member may be called from any thread.
class CommandJournal {
public:
    struct Entry {
        std::string device;   // the phone's unique identifier
        std::string app;      // the companion app's bundle identifier
        std::string sign;     // the request's Sign, as the request's text gives it (UTF-8)
        std::string command;  // "addring" or "delring"
        long long pid = 0;    // an add's chosen persistent id, 0 for a delete
        std::string fileName; // an add's chosen file name in the ringtone folder
        int64_t time = 0;     // when it was entered, seconds since the epoch
    };

    static constexpr size_t kMaxEntries = 512;
    static constexpr int64_t kMaxAgeSeconds = 7 * 24 * 3600;
    static constexpr size_t kMaxFileBytes = 1024 * 1024;
    static constexpr char kFileName[] = "journal";
    static constexpr char kDamagedName[] = "journal.damaged";

    // The journal in folder (made private when missing); an empty folder keeps it in memory only.
    // Nothing is read before the first use.
    explicit CommandJournal(std::string folder);

    // The assistant's journal: in the user's state folder (UserFolders.h).
    static CommandJournal& Assistant();

    // Enters the entry (its time set to now), replacing one of the same phone, app and Sign, and
    // writes the journal. False when the file could not be written (the entry is kept in memory).
    bool Enter(Entry entry);
    std::optional<Entry> Find(const std::string& device, const std::string& app, const std::string& sign);
    // Removes the entry of the phone, app and Sign, writing the journal when there was one.
    void Remove(const std::string& device, const std::string& app, const std::string& sign);
    // Reads the file now (once; later calls do nothing): a damaged one is set aside here.
    void Load();
    // The entries in memory, oldest first (for tests).
    std::vector<Entry> Entries();

    // Replaces the clock (seconds since the epoch), for tests; null restores the system's.
    static void SetClockForTest(std::function<int64_t()> clock);

private:
    void LoadLocked();
    bool SaveLocked();
    void DropExpiredLocked();

    const std::string m_folder;
    std::mutex m_lock;
    bool m_loaded = false;         // under m_lock
    std::vector<Entry> m_entries;  // under m_lock, oldest first
};
