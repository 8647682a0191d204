// The temporary job files that carry a label's data to `lp`.
//
// Job files live in a private folder of the user (see jobFolder), which is used only when it is a
// real folder of this user that nobody else may enter. Each file is removed 120 s after it was
// written, or earlier when the host ends normally, by one timer thread for all files. Job files
// older than that, left behind by earlier runs, are swept away when a job is written and the
// folder was not swept within the last 120 s, and when the host ends normally.
#pragma once

#include <string>
#include <string_view>

#include "error.h"

// The folder job files go to when it is fit: when TMPDIR is set and not empty, "label-helper" in
// it if it is a folder of this user's that nobody else may write to (used as it stands or not at
// all; on macOS TMPDIR is the user's own), else "label-helper-<uid>" in it (TMPDIR=/tmp, shared
// by all users); without TMPDIR, "label-helper" in the user's runtime folder (XDG_RUNTIME_DIR on
// Linux) when that is a private folder of this user (not one inherited from another user); else
// "/tmp/label-helper-<uid>". A folder other than the first kind that is taken by someone else (not
// a private folder of this user) is passed over for "label-helper-<uid>" in the shared folder
// (TMPDIR's, or /tmp), then for a private "label-helper-<uid>-XXXXXX" there, found again or made
// by mkdtemp.
std::string jobFolder();

// Writes the data to a new job file "job-<random digits><suffix>" (mode 0600) in the job folder,
// creating the folder (mode 0700) when missing; returns the file's path. Fails when the folder in
// a TMPDIR of this user's own is not a private folder of this user.
[[nodiscard]] Result<std::string> tempFile(std::string_view suffix, std::string_view data);

// Removes the file 120 s from now. One timer thread, started with the first file and never
// waited for, serves every file of the process.
void cleanupLater(const std::string& path);

// Removes at once every job file whose removal cleanupLater has scheduled and not yet done.
// cupsBackend calls it when the process ends normally: by then `lp` has handed every label to
// CUPS.
void removePendingJobFiles();

// Removes the job files older than 120 s that earlier runs left in this user's job folders: the
// one jobFolder() names and this user's other folders in the shared folder (TMPDIR when others
// may write to it, /tmp when TMPDIR is unset). Creates nothing.
// cupsBackend calls it when the process ends normally, so that the files of a run that was
// killed go with the next run's end at the latest, whether or not that run printed.
void sweepJobFolders();
