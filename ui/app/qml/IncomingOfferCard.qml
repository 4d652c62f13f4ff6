import QtQuick
import Pelvane.Runtime

// An offer waiting for the user: what it is, its size and sender, and accept, reject, block.
// In the prompt dialog the identifiers carry the prefix "prompt-".
PromptSurface {
    id: card
    property var offer
    property string keyPrefix: ""
    property bool inPrompt: false
    readonly property string offerId: offer ? offer.transferId : ""
    objectName: keyPrefix + "incoming-" + offerId
    dialog: inPrompt
    iconName: offer ? Presentation.current.fileTypeIcon(offer.primaryName, offer.itemCount, offer.isClipboard, offer.isText) : ""
    badgeRadius: inPrompt ? 16 : 12
    title: offerTitle(offer, false)
    accessibleTitle: offerTitle(offer, true)
    titleMaxLines: 2
    lines: {
        if (!offer) return []
        const out = []
        if (offer.textPreview !== undefined && offer.textPreview !== null)
            out.push({text: Presentation.current.displayText(offer.textPreview), key: keyPrefix + "incoming-text-preview-" + offerId,
                      maxLines: 1, color: Theme.textPrimary, fontSize: 14})
        out.push({text: Presentation.isolated(Presentation.current.bytes(offer.totalBytes)) + " · "
                        + AppStrings.current.offerFrom(Presentation.isolated(Presentation.current.resolvedPeerName(offer.peerId, offer.peerName))),
                  key: keyPrefix + "incoming-meta-" + offerId, fontSize: 13})
        return out
    }
    actions: [
        {key: keyPrefix + "accept-" + offerId, label: AppStrings.accept, style: "filled",
         run: function() { Shell.acceptIncoming(card.offerId, card.inPrompt) }},
        {key: keyPrefix + "reject-" + offerId, label: AppStrings.reject, style: "outlined",
         run: function() { Shell.rejectIncoming(card.offerId, card.inPrompt) }},
        {key: keyPrefix + "block-" + offerId, label: AppStrings.blockDevice, style: "text",
         run: function() { card.confirmBlock() }}
    ]

    // `whole`: with the name as it is, not shortened in its middle.
    function offerTitle(o, whole) {
        if (!o) return ""
        if (o.isClipboard) return o.isText ? AppStrings.clipboardText : AppStrings.clipboardImage
        if (o.isText) return AppStrings.textTransfer
        const shown = Presentation.current.displayText(o.primaryName)
        const name = whole ? shown : Presentation.current.middleEllipsis(shown)
        if (o.itemCount <= 1) return name
        return AppStrings.current.transferFilesWithName(Presentation.isolated(name), o.itemCount)
    }

    function confirmBlock() {
        const dialog = blockDialog.createObject(card.Window.contentItem || card)
        dialog.destroyOnClose = true
        dialog.open()
    }

    Component {
        id: blockDialog
        ConfirmDialog {
            title: AppStrings.blockDeviceTitle
            message: AppStrings.current.blockDeviceMessage(Presentation.isolated(Presentation.current.resolvedPeerName(card.offer.peerId, card.offer.peerName)))
            cancelText: AppStrings.cancel
            confirmText: AppStrings.blockDevice
            confirmKey: card.keyPrefix + "confirm-block-" + card.offerId
            destructive: true
            onConfirmed: Shell.blockIncoming(card.offerId, card.inPrompt)
        }
    }
}
