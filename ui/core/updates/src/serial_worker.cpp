/*
 * Runs posted jobs on one thread. post() appends under the mutex, and run() swaps the whole queue
 * out and executes it with the mutex released, so a job may itself call post().
 */
#include "serial_worker.hpp"

#include <cxxabi.h>
#include <pthread.h>

namespace pelvane::ui::updates {

// m_thread is declared last, so the queue, flag and name exist before run() uses them.
SerialWorker::SerialWorker(std::string name) : m_name(std::move(name)), m_thread([this] { run(); }) {}

SerialWorker::~SerialWorker() {
    {
        std::lock_guard lock(m_mutex);
        m_stopping = true;
    }
    m_wake.notify_one();
    m_thread.join();
}

void SerialWorker::post(std::function<void()> job) {
    bool wake = false;
    {
        std::lock_guard lock(m_mutex);
        // Only a job that lands in an empty queue needs a wake-up: the worker rechecks the queue
        // before it sleeps.
        wake = m_jobs.empty();
        m_jobs.push_back(std::move(job));
    }
    if (wake) m_wake.notify_one();
}

void SerialWorker::run() {
    ::pthread_setname_np(::pthread_self(), m_name.substr(0, 15).c_str());
    for (;;) {
        std::deque<std::function<void()>> batch;
        {
            std::unique_lock lock(m_mutex);
            m_wake.wait(lock, [this] { return m_stopping || !m_jobs.empty(); });
            // Stopping counts only once the queue is empty.
            if (m_jobs.empty()) return;
            batch.swap(m_jobs);
        }
        for (auto& job : batch) {
            try {
                job();
            } catch (const abi::__forced_unwind&) {
                throw;  // the thread is being cancelled
            } catch (...) {
                // The chain goes on; each operation reports its own outcome.
            }
        }
    }
}

}  // namespace pelvane::ui::updates
