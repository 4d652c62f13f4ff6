// pelvane-update: the update installer. A failure prints only its code on standard error and
// exits 1; a success prints one line on standard output and exits 0.

#include <unistd.h>

#include <exception>
#include <string>
#include <vector>

#include "program.hpp"

namespace {

void print(int fd, std::string line) {
  line.push_back('\n');
  std::size_t done = 0;
  while (done < line.size()) {
    const ssize_t put = ::write(fd, line.data() + done, line.size() - done);
    if (put <= 0) return;
    done += static_cast<std::size_t>(put);
  }
}

}  // namespace

int main(int argc, char** argv) {
  using namespace pelvane::updater;
  try {
    auto result = run(std::vector<std::string>(argv + 1, argv + argc), install::process_environment(),
                      install::system_clock());
    if (!result) {
      print(STDERR_FILENO, std::string(result.error().code()));
      return 1;
    }
    print(STDOUT_FILENO, std::move(*result));
    return 0;
  } catch (...) {
    // Memory exhaustion is the only exception that can come this far.
    print(STDERR_FILENO, std::string(code_text(UpdateCode::Io)));
    return 1;
  }
}
