// The temporary job files that carry a label's data to `lp`.
//
// Job files live in a private folder of the user (see jobFolder), which is used only when it is a
// real folder of this user that nobody else may enter. A JobFiles object, which the CUPS backend
// owns, writes them and removes each 120 s after it was written, by one timer thread for all its
// files, or earlier when it is stopped (the host ends). Job files older than that, left behind by
// earlier runs, are swept away when a job is written and the folder was not swept within the last
// 120 s, and when the object is stopped. The 120 s are read from a clock that the owner hands in
// (clock.h): a test moves its own and calls removeDue, and nothing waits.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "clock.h"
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

// The job files of one backend: the files whose removal is still to come, the timer that removes
// them, the folder found or made for them, when each folder was last swept, and the generator of
// their names. Every member function may be called from any thread.
class JobFiles {
 public:
  // now: the clock by which each file's 120 s and each folder's last sweep are measured.
  explicit JobFiles(SteadyClock now = std::chrono::steady_clock::now);
  // Ends the timer. Files whose removal is not yet due stay, for a later sweep: only stop()
  // knows that `lp` is done with them.
  ~JobFiles();
  JobFiles(const JobFiles&) = delete;
  JobFiles& operator=(const JobFiles&) = delete;

  // Writes the data to a new job file "job-<random digits><suffix>" (mode 0600) in the job
  // folder, creating the folder (mode 0700) when missing, and schedules the file's removal 120 s
  // later; returns the file's path. Fails when the folder in a TMPDIR of this user's own is not a
  // private folder of this user, and after stop() ("the helper is stopping"), creating nothing.
  [[nodiscard]] Result<std::string> write(std::string_view suffix, std::string_view data);

  // Takes a job file's bytes in order, a piece at a time.
  using Sink = std::function<Done(std::string_view bytes)>;

  // write, with the data made by fill as it goes: fill hands each piece to the sink it is given,
  // which gathers small pieces into larger writes. The file is made as by write, before fill
  // runs; when fill fails, or the sink does (a failed write, or a stop that came meanwhile:
  // "the helper is stopping"), the file is removed and that error returned.
  [[nodiscard]] Result<std::string> writeWith(std::string_view suffix,
                                              const std::function<Done(const Sink&)>& fill);

  // For the process's end, also while a write is under way on another thread: removes at once
  // every file of this object whose removal is still to come (by then `lp` has handed every label
  // to CUPS, or was stopped), and the job files older than 120 s that earlier runs left in this
  // user's job folders: the one jobFolder() names and this user's other folders in the
  // shared folder (TMPDIR when others may write to it, /tmp when TMPDIR is unset). From its start
  // on, write makes no file: a write under way loses its file, which it registered when it created
  // it.
  void stop();

  // Removes every file whose 120 s are over by the clock. The timer does this each time it wakes;
  // a test that moves a clock of its own calls it in the timer's place.
  void removeDue();

 private:
  struct State;
  void removeWhenDue();

  std::unique_ptr<State> state_;
};
