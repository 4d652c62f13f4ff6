#pragma once
// The repository behind the engine's storage lock, as the pipeline's tasks use it: the lock
// is held for one repository call at a time, never across file-system work.

#include <mutex>

#include "pelvane/storage/repository.hpp"

namespace pelvane::core {

class SharedStorage {
 public:
  explicit SharedStorage(storage::Repository& repository) : m_lock(m_own_lock), m_repository(repository) {}
  // Shares a lock that other users of the same connection already hold for their calls.
  SharedStorage(storage::Repository& repository, std::mutex& lock) : m_lock(lock), m_repository(repository) {}

  // Runs `call(repository)` under the storage lock and returns its result.
  template <class F>
  auto with(F&& call) {
    std::lock_guard lock(m_lock);
    return call(m_repository);
  }

 private:
  std::mutex m_own_lock;
  std::mutex& m_lock;
  storage::Repository& m_repository;
};

// The current wall-clock time in ms; INT64_MAX when the clock is before the epoch.
std::int64_t storage_now_ms();

}  // namespace pelvane::core
