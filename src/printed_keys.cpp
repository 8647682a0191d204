/*
 * Looks up and remembers printed keys under one mutex, keeping the map and the age queue in step.
 */
#include "printed_keys.h"

std::optional<std::string> PrintedKeys::alreadyPrinted(const std::string& key) const {
  MutexLock lock(&mu_);
  auto it = jobs_.find(key);
  if (it == jobs_.end()) return std::nullopt;
  return it->second;
}

void PrintedKeys::rememberPrinted(const std::string& key, const std::string& jobId) {
  MutexLock lock(&mu_);
  auto [it, inserted] = jobs_.try_emplace(key, jobId);
  if (!inserted) return;
  order_.push_back(&it->first);
  if (order_.size() > kCapacity) {
    // Erased through an iterator, because the key that the queue points at lives inside the erased
    // node.
    jobs_.erase(jobs_.find(*order_.front()));
    order_.pop_front();
  }
}
