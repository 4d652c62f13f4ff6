// Runs the Xvfb-labelled tests on a private X server started here (a free display chosen by
// the server itself), so that parallel runs never collide. Without Xvfb or xdotool every test
// is skipped, and fails under CI=true.

#include "xvfb_environment.hpp"

#include <QApplication>

#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace pelvane::host::screenshot::testing {

std::string& xvfbUnavailableReason() {
    static std::string reason;
    return reason;
}

namespace {

bool onPath(const char* program) {
    const char* path = std::getenv("PATH");
    if (!path)
        return false;
    std::string paths(path);
    size_t start = 0;
    while (start <= paths.size()) {
        const size_t end = paths.find(':', start);
        const std::string dir = paths.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (!dir.empty() && access((dir + "/" + program).c_str(), X_OK) == 0)
            return true;
        if (end == std::string::npos)
            break;
        start = end + 1;
    }
    return false;
}

}  // namespace

// Starts Xvfb on a display it picks; returns its pid and sets `display` (":N"), or 0.
pid_t startXvfb(const char* screen, std::string& display) {
    int fds[2];
    if (pipe(fds) != 0)
        return 0;
    const pid_t pid = fork();
    if (pid < 0)
        return 0;
    if (pid == 0) {
        close(fds[0]);
        // The server's chatter about displays it probed is no test output.
        if (const int null = ::open("/dev/null", O_WRONLY); null >= 0)
            dup2(null, STDERR_FILENO);
        const std::string fd = std::to_string(fds[1]);
        execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", screen, "-nolisten", "tcp", "-noreset",
               static_cast<char*>(nullptr));
        _exit(127);
    }
    close(fds[1]);
    std::string number;
    pollfd p{fds[0], POLLIN, 0};
    // Generous: a loaded CI machine may take seconds to start the server.
    while (poll(&p, 1, 30000) > 0) {
        char c;
        if (read(fds[0], &c, 1) != 1 || c == '\n')
            break;
        number += c;
    }
    close(fds[0]);
    if (number.empty()) {
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
        return 0;
    }
    display = ":" + number;
    return pid;
}

void stopXvfb(pid_t server) {
    if (server <= 0)
        return;
    kill(server, SIGTERM);
    waitpid(server, nullptr, 0);
}

}  // namespace pelvane::host::screenshot::testing

int main(int argc, char** argv) {
    using namespace pelvane::host::screenshot::testing;
    ::testing::InitGoogleTest(&argc, argv);
    if (GTEST_FLAG_GET(list_tests))
        return RUN_ALL_TESTS();

    const bool ci = std::getenv("CI") && std::strcmp(std::getenv("CI"), "true") == 0;
    pid_t server = 0;
    if (!onPath("Xvfb"))
        xvfbUnavailableReason() = "Xvfb is not installed";
    else if (!onPath("xdotool"))
        xvfbUnavailableReason() = "xdotool is not installed";
    else if (std::string display; !(server = startXvfb("1280x800x24", display)))
        xvfbUnavailableReason() = "Xvfb did not start";
    else
        setenv("DISPLAY", display.c_str(), 1);
    if (!xvfbUnavailableReason().empty()) {
        std::fprintf(stderr, "xvfb tests: %s\n", xvfbUnavailableReason().c_str());
        if (ci)
            return 1;
        return RUN_ALL_TESTS();  // each test skips
    }

    setenv("QT_QPA_PLATFORM", "xcb", 1);
    int result = 0;
    {
        QApplication app(argc, argv);
        result = RUN_ALL_TESTS();
    }
    stopXvfb(server);
    return result;
}
