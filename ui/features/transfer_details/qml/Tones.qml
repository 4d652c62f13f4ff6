pragma Singleton
import QtQuick
import Pelvane.Runtime

// The palette colour of a tone the page's state names (brand, success, warning, error,
// secondary text, muted text, subtle fill).
QtObject {
    function color(tone) {
        switch (tone) {
        case 1: return Theme.success
        case 2: return Theme.warning
        case 3: return Theme.error
        case 4: return Theme.textSecondary
        case 5: return Theme.textMuted
        case 6: return Theme.surfaceMuted
        default: return Theme.brand
        }
    }
}
