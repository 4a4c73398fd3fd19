#pragma once

// Part files. A transfer to a file target writes the bytes to TARGET.part-PID-N beside the
// target (PID the writing process, N counting from 1 in it) and renames it into place at the
// end, or removes it. A process that is killed cannot remove its own, and a script's "path"
// may point anywhere, so each part file is noted in a journal while it exists: in the home's
// Library/Application Support/Haulix/parts/, an entry "PID-N" that is a symbolic link to the
// part file.
//
// Start-up removes the part files of processes that no longer run:
//   - those the journal names, when the file the entry points to is a regular file whose
//     name ends in exactly ".part-PID-N" of the entry; the entry goes too;
//   - those in the module's temporary folder (Documents/Haulix_tmp) whose name ends in
//     ".part-PID-N", for part files the journal does not name (left before it existed).
// A process runs while signal 0 can reach it (or it lacks the permission); this process's
// own part files and those of every running process are kept. Nothing else is searched:
// part files in other folders that no journal entry names are left alone.

#include <string>

namespace nv::HaulixPartFiles {

// The path of a new part file for `target`, noted in the journal (a journal that cannot be
// written only loses the note). The caller creates the file. Any thread.
std::string begin(const std::string& target);
// The part file at `partPath` is gone (renamed into place or removed): drops its note.
void end(const std::string& partPath);
// Removes what the processes that no longer run left (above); once per home and process.
void sweepStale();

}
