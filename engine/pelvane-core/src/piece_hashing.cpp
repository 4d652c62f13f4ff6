/*
 * Hashes one piece at a time on a helper thread, which the first start() creates and the
 * destructor joins. start() leaves a job, run() turns it into a result, and take() waits for that
 * result and empties the slot, so a start() needs its take() before the next one.
 */
#include "piece_hashing.hpp"

#include <system_error>

#include "pelvane/base/thread_name.hpp"

namespace pelvane::core::detail {

PieceHashing::~PieceHashing() {
  {
    std::lock_guard guard(m_lock);
    m_closing = true;
  }
  m_changed.notify_all();
  if (m_helper.joinable()) m_helper.join();
}

void PieceHashing::start(ByteView piece) {
  if (!m_helper.joinable()) {
    try {
      m_helper = std::thread([this] { run(); });
    } catch (const std::system_error&) {
      // No helper: the caller hashes the piece itself, before its own work.
      m_result = blake3_piece_value(piece, m_values.size());
      return;
    }
  }
  {
    std::lock_guard guard(m_lock);
    m_job = Job{piece, m_values.size()};
  }
  m_changed.notify_all();
}

Blake3PieceValue PieceHashing::take() {
  std::unique_lock guard(m_lock);
  m_changed.wait(guard, [&] { return m_result.has_value(); });
  const auto value = *m_result;
  m_result.reset();
  return value;
}

void PieceHashing::run() {
  set_thread_name("pelvane-hash");
  std::unique_lock guard(m_lock);
  for (;;) {
    m_changed.wait(guard, [&] { return m_closing || m_job.has_value(); });
    // On closing, a job already left is still hashed; the thread ends once none is waiting.
    if (!m_job) return;
    const Job job = *m_job;
    m_job.reset();
    // Hashing runs without the lock, so the owner is not held up by it.
    guard.unlock();
    const auto value = blake3_piece_value(job.piece, job.index);
    guard.lock();
    m_result = value;
    m_changed.notify_all();
  }
}

}  // namespace pelvane::core::detail
