import QtQuick
import QtQuick.Controls

Item {
    objectName: "pelvaneApp"
}
