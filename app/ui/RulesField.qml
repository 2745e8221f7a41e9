import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts

// A labelled multi-line field of sites and addresses (two to eight lines tall).
Item {
    id: box
    property string label
    property string hint
    property string text
    signal edited(string value)
    width: parent ? parent.width : 0
    implicitHeight: area.height + 12

    TextArea {
        id: area
        objectName: box.objectName + ":area"
        x: 16
        y: 6
        width: box.width - 32
        height: Math.min(Math.max(implicitHeight, 2 * 19 + 36), 8 * 19 + 36)
        text: box.text
        placeholderText: box.hint
        wrapMode: TextEdit.Wrap
        font.pixelSize: 14
        color: Theme.text
        topPadding: 26
        leftPadding: 12
        rightPadding: 12
        onTextChanged: if (text !== box.text) box.edited(text)
        background: Rectangle {
            radius: 8
            color: "transparent"
            border.color: area.activeFocus ? Theme.accent : Theme.line
            border.width: area.activeFocus ? 2 : 1
        }
        Label {
            text: box.label
            textFormat: Text.PlainText
            x: 12
            y: 6
            color: area.activeFocus ? Theme.accent : Theme.muted
            font.pixelSize: 12
        }
    }
}
