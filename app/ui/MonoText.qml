import QtQuick

// Selectable monospaced text: logs, reports, configurations.
TextEdit {
    readOnly: true
    selectByMouse: true
    color: Theme.text
    selectionColor: Theme.accent
    selectedTextColor: Theme.backdrop
    font.family: Theme.mono
    font.pixelSize: 12
    wrapMode: TextEdit.Wrap
    textFormat: TextEdit.PlainText
}
