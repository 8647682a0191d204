// The duplicate-print memory: which idempotency keys have already printed, and under which job
// ID. A bounded table (2000 keys) that forgets the key remembered first when it overflows; a
// lookup or a second remembering never makes a key younger. The request loop owns one for its
// session; tests make their own.
#pragma once

#include <cstddef>
#include <deque>
#include <optional>
#include <string>
#include <unordered_map>

#include "mutex.h"

class PrintedKeys {
 public:
  static constexpr size_t kCapacity = 2000;

  PrintedKeys() = default;
  PrintedKeys(const PrintedKeys&) = delete;
  PrintedKeys& operator=(const PrintedKeys&) = delete;

  // The job ID remembered for key (possibly empty), or std::nullopt when the key is not held.
  std::optional<std::string> alreadyPrinted(const std::string& key) const;
  // Remembers key → jobId. A key already held keeps its first job ID and its place in the order.
  void rememberPrinted(const std::string& key, const std::string& jobId);

 private:
  mutable Mutex mu_;
  std::unordered_map<std::string, std::string> jobs_ GUARDED_BY(mu_);
  // Keys in the order of first remembering, oldest first. Each points at its key inside jobs_,
  // whose nodes never move.
  std::deque<const std::string*> order_ GUARDED_BY(mu_);
};
