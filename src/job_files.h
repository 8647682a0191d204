// The temporary job files that carry a label's data to `lp`.
//
// Job files live in the private folder "label-helper" under TMPDIR (or /tmp), which is used only
// when it is a real folder of this user that nobody else may enter. Each file is removed 120 s
// after it was written, or earlier when the host ends normally; each new file first sweeps away
// job files older than that left behind by earlier runs.
#pragma once

#include <string>
#include <string_view>

#include "error.h"

// The temporary job folder: "label-helper" in TMPDIR, or in /tmp when TMPDIR is unset or empty.
std::string jobFolder();

// Writes the data to a new job file "job-<random digits><suffix>" (mode 0600) in the job folder,
// creating the folder (mode 0700) when missing; returns the file's path.
[[nodiscard]] Result<std::string> tempFile(std::string_view suffix, std::string_view data);

// Removes the file 120 s from now on a background thread that nobody waits for.
void cleanupLater(const std::string& path);

// Removes at once every job file whose removal cleanupLater has scheduled and not yet done.
// cupsBackend calls it when the process ends normally: by then `lp` has handed every label to
// CUPS.
void removePendingJobFiles();
