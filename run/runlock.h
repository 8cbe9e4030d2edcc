// One update at a time: an exclusive lock on a file in /tmp, held for the whole run.
#pragma once

// The lock file. The update that runs holds an exclusive flock on it until its process ends.
inline constexpr const char *UPDATE_LOCK_FILE = "/tmp/update.lock";
// The environment variable that hands the lock's open descriptor on, as "FD:PID" (PID: the
// process that took it): to the same run after its re-execution from the RAM copy, and to the
// updater the run launches (the hand-over and the staging path), which inherit the descriptor.
inline constexpr const char *UPDATE_LOCK_ENV = "UPDATE_RUN_LOCK";

enum class UPDATE_RUN_LOCK_E {
    TAKEN,      // this run holds the lock (taken now, or before its re-execution from RAM)
    HANDED_ON,  // the update that holds the lock launched this run and waits for it
    BUSY,       // another update holds the lock
    NONE,       // the lock file cannot be made; the run goes on without it
};

// Takes the lock without waiting, or recognises it as handed on. The descriptor stays open and
// is inherited by children for the rest of the process, so the lock is released only when every
// process of the run has ended.
UPDATE_RUN_LOCK_E UPDATE_TakeRunLock();
// "Update is running, please wait." on standard output: a second update is refused (the entry
// and the staging path refuse it alike).
void UPDATE_PrintRunning();
