#pragma once

// Tuning of the document methods' hand-off to the main thread.

#include <chrono>

namespace nv::haulix {

// How long "Haulix.queue" waits for the main thread to show a menu or preview. Work that
// has not started by then never runs: a main thread that has stopped turning (the app
// exiting) cannot hold the queue. A preview request then resolves, an open request
// rejects "document is not supported". Default 5 s.
void setDocumentMainThreadWaitLimit(std::chrono::milliseconds);
std::chrono::milliseconds documentMainThreadWaitLimit();

// The extended attribute that marks a file as excluded from backups.
inline constexpr const char* kExcludedFromBackupAttribute = "user.nuvarel.excluded-from-backup";

}
