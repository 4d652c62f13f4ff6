#pragma once
// The program entry of pelvane-update: obtains the arguments (from the command line or, when
// there are none, from the hand-off file), parses the flags and runs the subcommand:
//   apply           install an update package (flags of install::Plan)
//   digest          --package P: size and BLAKE3 of a package
//   sign            sign a release record (flags of sign_command)
//   sign-bundle     --key K --bundle D: seal a bundle folder
//   verify-bundle   --bundle D [--installed A]: check a bundle's seal, against A's when given

#include <string>
#include <vector>

#include "install/handoff.hpp"
#include "install/process.hpp"
#include "lib/update_error.hpp"

namespace pelvane::updater {

// Returns the one line the subcommand prints on success (without its line feed).
UpdateResult<std::string> run(std::vector<std::string> arguments, const install::Environment& environment,
                              install::Clock& clock);

}  // namespace pelvane::updater
