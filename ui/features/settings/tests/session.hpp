#pragma once
// The session mode of the Settings test program: a private Xvfb for the whole program.

#include <string>

#include <unistd.h>

namespace pelvane::ui::settings::testing {

// PELVANE_SETTINGS_SESSION=1.
bool sessionMode();
// Starts Xvfb once and sets DISPLAY; it stops when the program ends, however it ends.
void startDisplay();
// Why there is no display ("" when there is one).
const std::string& displayProblem();

}  // namespace pelvane::ui::settings::testing
