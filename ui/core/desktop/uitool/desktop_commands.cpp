// pelvane-uitool stage-text | text-title | drop-metadata | hotkey: the window's desktop
// services from the command line.

#include "command.hpp"

#include <pelvane/ui/desktop/drop_metadata.hpp>
#include <pelvane/ui/desktop/hotkey_binding.hpp>
#include <pelvane/ui/desktop/text_draft.hpp>

#include <iostream>
#include <iterator>

namespace {

using namespace pelvane::ui::desktop;
using pelvane::devtool::Args;

QString q(const std::string& s) { return QString::fromStdString(s); }

int run_stage_text(const Args& args) {
    constexpr std::string_view usage = "stage-text DIR TEXT|-";
    if (args.size() != 2) return pelvane::devtool::usage_error(usage);
    std::string text = args[1];
    // Reads standard input to its end and keeps line breaks, including a final one. A lone dash
    // therefore cannot be staged as text through the argument itself.
    if (text == "-") text.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
    // The length is passed explicitly, so a zero byte in the input does not end the text early.
    const auto result = stageTextTransferDraft(q(args[0]), QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())));
    // The result holds either an error or an entry. An error prints its code to standard output
    // and exits with 1, so scripts can read the code the same way as a success.
    if (const auto* error = std::get_if<SelectionError>(&result)) {
        std::cout << error->code.toStdString() << "\n";
        return 1;
    }
    const auto& entry = std::get<SelectionEntry>(result);
    std::cout << "path=" << entry.path.toStdString() << "\n"
              << "title=" << (entry.textSourceTitle ? entry.textSourceTitle->toStdString() : std::string("none")) << "\n";
    return 0;
}

// A missing title is a normal outcome: it prints none and still exits with 0, unlike an unreadable
// hotkey below.
int run_text_title(const Args& args) {
    if (args.size() != 1) return pelvane::devtool::usage_error("text-title PATH");
    const auto title = textSourceTitle(q(args[0]));
    std::cout << (title ? title->toStdString() : std::string("none")) << "\n";
    return 0;
}

int run_drop_metadata(const Args& args) {
    QStringList paths;
    for (const auto& a : args) paths << q(a);
    // All paths are judged in one call that returns either one error or the whole list, so a
    // failure prints no partial entries.
    const auto result = loadDesktopDropMetadata(paths);
    if (const auto* error = std::get_if<SelectionError>(&result)) {
        std::cout << error->code.toStdString() << "\n";
        return 1;
    }
    for (const auto& entry : std::get<std::vector<SelectionEntry>>(result))
        std::cout << entry.displayName.toStdString() << "\t" << entry.size << "\t"
                  << (entry.isDirectory ? "dir" : "file") << "\n";
    return 0;
}

int run_hotkey(const Args& args) {
    constexpr std::string_view usage = "hotkey parse|label TEXT";
    // Past this check the mode is either parse or label, so the choice at the end needs no third
    // case.
    if (args.size() != 2 || (args[0] != "parse" && args[0] != "label")) return pelvane::devtool::usage_error(usage);
    const auto binding = HotkeyBinding::parseStorageString(q(args[1]));
    if (!binding) {
        std::cout << "none\n";
        return 1;
    }
    std::cout << (args[0] == "parse" ? binding->toStorageString() : binding->formatLabel(false)).toStdString() << "\n";
    return 0;
}

// The constant exists for its initialiser, which registers the commands during static
// initialisation. The && chain stops at the first registration that returns false, leaving the
// ones after it unregistered.
const bool registered =
    pelvane::devtool::register_command({"stage-text", "stage-text DIR TEXT|-",
                                        "stages a text draft in DIR/outgoing-text ('-' reads standard input)",
                                        run_stage_text}) &&
    pelvane::devtool::register_command({"text-title", "text-title PATH", "the title of a staged text", run_text_title}) &&
    pelvane::devtool::register_command({"drop-metadata", "drop-metadata PATH...",
                                        "dropped paths as selection entries: name, size, file|dir", run_drop_metadata}) &&
    pelvane::devtool::register_command({"hotkey", "hotkey parse|label TEXT",
                                        "a stored hotkey text normalised, or its label", run_hotkey});

}  // namespace
