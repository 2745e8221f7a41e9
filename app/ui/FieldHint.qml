import QtQuick
import QtQuick.Controls

// A text field's hint that wraps onto more lines where the style's own hint would be cut; a child of
// its field, which gives it a name and grows to hold it.
Label {
    readonly property Item field: parent
    objectName: field.objectName + ":hint"
    x: field.leftPadding
    y: field.topPadding
    width: field.width - field.leftPadding - field.rightPadding
    wrapMode: Text.Wrap
    textFormat: Text.PlainText
    font: field.font
    color: Theme.muted
    visible: field.length === 0 && field.preeditText.length === 0
}
