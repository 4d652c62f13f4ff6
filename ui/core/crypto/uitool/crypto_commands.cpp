// pelvane-uitool seal | short-id: the service envelope and the short ids.

#include "command.hpp"

#include <pelvane/ui/crypto/service_cipher.hpp>

#include <nlohmann/json.hpp>

#include <iostream>

namespace {

using pelvane::devtool::Args;

int run_seal(const Args& args) {
    if (args.size() != 1) return pelvane::devtool::usage_error("seal JSON");
    // With exceptions turned off, a syntax error gives a discarded value instead of a throw. The
    // ordered type keeps the keys as typed, so their order survives into the sealed text.
    const auto object = nlohmann::ordered_json::parse(args[0], nullptr, false);
    // Valid JSON of another kind, such as [1], is refused here too.
    if (object.is_discarded() || !object.is_object()) {
        std::cerr << "not a JSON object\n";
        return 1;
    }
    const std::string sealed = pelvane::ui::crypto::encrypt_json_payload(object);
    if (sealed.empty()) return 1;
    std::cout << sealed << "\n";
    return 0;
}

int run_short_id(const Args& args) {
    if (!args.empty()) return pelvane::devtool::usage_error("short-id");
    const std::string id = pelvane::ui::crypto::generate_short_id();
    if (id.empty()) return 1;
    std::cout << id << "\n";
    return 0;
}

// Initialising this constant is what registers both commands, during static initialisation.
// Because of the &&, short-id is registered only after seal's registration has succeeded.
const bool registered =
    pelvane::devtool::register_command(
        {"seal", "seal JSON", "the base64 text of a JSON object sealed for the update service", run_seal}) &&
    pelvane::devtool::register_command({"short-id", "short-id", "one new 12-character service id", run_short_id});

}  // namespace
