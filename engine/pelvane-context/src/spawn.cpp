/*
 * Runs a body on a detached, named thread and turns an exception that escapes it into one log
 * line. Failure to create the thread is returned as false.
 */
#include "pelvane/context/spawn.hpp"

#include <cxxabi.h>

#include <cstdio>
#include <system_error>
#include <thread>

#include "pelvane/base/thread_name.hpp"

namespace pelvane::ffi {

std::string spawn_failure_line(std::string_view kind, std::string_view label, std::exception_ptr error) {
  std::string what = "unknown";
  try {
    // Rethrowing gives access to the message, so error must not be null. Types outside
    // std::exception keep "unknown".
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
  }
  std::string line(kind);
  line += " failed label=";
  line += label;
  line += " error=";
  line += what;
  return line;
}

void log_to_stderr(std::string_view line) {
  // A view need not end in a null byte, so its length is passed as the precision.
  std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());
}

bool start_thread(std::string label, std::function<void()> body, SpawnLog log) {
  try {
    std::thread([label = std::move(label), body = std::move(body), log = std::move(log)] {
      set_thread_name(label);
      std::exception_ptr error;
      try {
        body();
        return;
      } catch (const abi::__forced_unwind&) {
        throw;  // the thread is being cancelled: stopping the unwind aborts the process
      } catch (...) {
        // Kept for the logging below, which has its own try because an exception leaving a thread
        // ends the process.
        error = std::current_exception();
      }
      try {
        if (log) log(spawn_failure_line("THREAD", label, error));
      } catch (const abi::__forced_unwind&) {
        throw;
      } catch (...) {
        // Nothing left to report to.
      }
    }).detach();
  } catch (const std::system_error&) {
    return false;
  }
  return true;
}

}  // namespace pelvane::ffi
