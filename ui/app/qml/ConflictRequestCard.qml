import QtQuick
import Pelvane.Runtime

// A received entry whose name is taken: overwrite (only when the existing file is readable),
// keep both, skip; all disabled while a command runs.
PromptSurface {
    id: card
    property var request
    property string keyPrefix: ""
    property bool inPrompt: false
    readonly property string requestId: request ? request.conflictId : ""
    readonly property bool unreadable: request ? request.conflictKind === 1 : false
    readonly property bool busy: Shell.controller.busy
    objectName: keyPrefix + "conflict-request-" + requestId
    dialog: inPrompt
    iconName: "difference"
    accent: Theme.error
    badgeColor: Theme.alpha(Theme.error, 0.10)
    badgeRadius: -1
    title: request ? Presentation.current.displayText(request.relativePath) : ""
    titleMaxLines: inPrompt ? 2 : 1
    lines: [{text: unreadable ? AppStrings.conflictHelpUnreadable : AppStrings.conflictHelp, fontSize: 14}]
    actions: {
        const out = []
        if (!unreadable)
            out.push({key: keyPrefix + "overwrite-conflict-" + requestId, label: AppStrings.overwrite, style: "filled",
                      enabled: !busy, run: function() { Shell.decideConflict(card.requestId, 0, card.inPrompt) }})
        out.push({key: keyPrefix + "rename-conflict-" + requestId, label: AppStrings.keepBothConflict, style: "outlined",
                  enabled: !busy, run: function() { Shell.decideConflict(card.requestId, 2, card.inPrompt) }})
        out.push({key: keyPrefix + "skip-conflict-" + requestId, label: AppStrings.skip, style: "text",
                  enabled: !busy, run: function() { Shell.decideConflict(card.requestId, 1, card.inPrompt) }})
        return out
    }
}
