#pragma once
// One thread that runs posted jobs one after the other, in the order posted: the serial chain
// of a store or of the update controller's file work. A job that throws is dropped and the
// chain goes on. The destructor runs what is still queued, then joins.

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace pelvane::ui::updates {

class SerialWorker {
public:
    // `name`: the thread's full name; the kernel keeps its first 15 bytes.
    explicit SerialWorker(std::string name);
    ~SerialWorker();
    SerialWorker(const SerialWorker&) = delete;
    SerialWorker& operator=(const SerialWorker&) = delete;

    void post(std::function<void()> job);

private:
    void run();

    std::mutex m_mutex;  // guards the queue and the stop flag
    std::condition_variable m_wake;
    std::deque<std::function<void()>> m_jobs;
    bool m_stopping = false;
    std::string m_name;
    std::thread m_thread;
};

}  // namespace pelvane::ui::updates
