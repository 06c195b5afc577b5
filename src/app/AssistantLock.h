// AssistantLock: one assistant per user: a lock the system drops when its process ends, and who holds it.
#pragma once

#include <sys/types.h>

#include <string>

// Every start of the assistant that would serve phones takes the lock before it touches one; a
// second assistant of the same user would carry out every request of the companion app a second
// time. The lock is a write lock (fcntl) on "assistant.lock" in the user's runtime folder
// (UserFolders.h); the system drops it however the process ends, so a crashed assistant never
// blocks the next one. The holder's process id is asked of the system, and also written into the
// file for people who look.
struct AssistantLock {
    enum class Outcome {
        Taken,          // this process holds the lock until it ends
        HeldElsewhere,  // another process holds it: holder says which (0 when it cannot be told)
        Unavailable,    // no private folder or lock file: error says why
    };
    Outcome outcome = Outcome::Unavailable;
    pid_t holder = 0;
    std::string error;

    // Takes the lock without waiting; once taken it is kept for the life of the process (a second
    // call in the same process finds it taken).
    static AssistantLock Take();
    // Whether another process holds the lock, without taking it: HeldElsewhere or Taken (free).
    static AssistantLock Probe();

    // "ruvo: Ruvo is already running (pid N)".
    std::string RunningLine() const;
};
