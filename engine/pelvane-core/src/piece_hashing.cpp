#include "piece_hashing.hpp"

#include <algorithm>
#include <system_error>

#include "pelvane/base/thread_name.hpp"

namespace pelvane::core::detail {

PieceHashing::PieceHashing(unsigned helpers) : m_helpers(helpers == 0 ? 1 : helpers) {}

PieceHashing::~PieceHashing() {
  {
    std::lock_guard guard(m_lock);
    m_closing = true;
    m_jobs.clear();  // their bytes may be gone once this returns
  }
  m_changed.notify_all();
  for (auto& thread : m_threads) thread.join();
}

void PieceHashing::add(ByteView piece) {
  {
    std::lock_guard guard(m_lock);
    m_jobs.push_back({piece, m_added});
    m_values.emplace_back();
    m_done.push_back(false);
    ++m_added;
  }
  // Helpers start with the first pieces that would wait for one.
  if (m_threads.size() < m_helpers && m_threads.size() < m_added) {
    try {
      m_threads.emplace_back([this] { run(); });
    } catch (const std::system_error&) {
      if (m_threads.empty()) return hash_here();  // no helper: the caller hashes its own pieces
    }
  }
  m_changed.notify_all();
}

void PieceHashing::hash_here() {
  std::unique_lock guard(m_lock);
  while (!m_jobs.empty()) {
    const Job job = m_jobs.front();
    m_jobs.pop_front();
    m_values[job.index] = blake3_piece_value(job.piece, job.index);
    m_done[job.index] = true;
  }
}

void PieceHashing::wait(std::uint64_t index) {
  std::unique_lock guard(m_lock);
  m_changed.wait(guard, [&] { return index >= m_added || m_done[index]; });
}

void PieceHashing::drop_last() {
  std::unique_lock guard(m_lock);
  if (m_added == 0) return;
  m_changed.wait(guard, [&] { return m_done[m_added - 1]; });
  --m_added;
  m_values.pop_back();
  m_done.pop_back();
}

Digest PieceHashing::finish(ByteView last) {
  std::unique_lock guard(m_lock);
  m_changed.wait(guard, [&] { return m_jobs.empty() && std::all_of(m_done.begin(), m_done.end(), [](bool d) { return d; }); });
  return blake3_from_pieces(m_values, last);
}

void PieceHashing::run() {
  set_thread_name("pelvane-hash");
  std::unique_lock guard(m_lock);
  for (;;) {
    m_changed.wait(guard, [&] { return m_closing || !m_jobs.empty(); });
    if (m_jobs.empty()) return;
    const Job job = m_jobs.front();
    m_jobs.pop_front();
    guard.unlock();
    const auto value = blake3_piece_value(job.piece, job.index);
    guard.lock();
    m_values[job.index] = value;
    m_done[job.index] = true;
    m_changed.notify_all();
  }
}

}  // namespace pelvane::core::detail
