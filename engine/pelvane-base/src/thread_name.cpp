/*
 * Shortens thread names to what the Linux kernel accepts and applies them to the calling thread.
 */
#include "pelvane/base/thread_name.hpp"

#include <pthread.h>

namespace pelvane {

std::string kernel_thread_name(std::string_view full_name) {
  constexpr std::size_t limit = 15;
  std::string name(full_name);
  if (name.size() <= limit) return name;
  for (std::string_view prefix : {"pelvane-", "pelvane."}) {
    if (full_name.starts_with(prefix)) {
      // The separator is kept: "pelvane-refresh-verify" becomes "pv-refresh-verify", then the cut
      // to 15 bytes leaves "pv-refresh-veri".
      name = "pv" + std::string(1, prefix.back()) + std::string(full_name.substr(prefix.size()));
      break;
    }
  }
  name.resize(std::min(name.size(), limit));
  return name;
}

void set_thread_name(std::string_view full_name) {
  pthread_setname_np(pthread_self(), kernel_thread_name(full_name).c_str());
}

}  // namespace pelvane
