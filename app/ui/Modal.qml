import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material

// A modal dialog that a tap outside cancels.
Dialog {
    id: modal
    parent: Overlay.overlay
    anchors.centerIn: parent
    width: Math.min(parent ? parent.width - 48 : 360, 400)
    modal: true
    focus: true
    closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside
    Material.background: Theme.card
    // The dialog is found by name through its drawn part (a popup itself is not an item).
    Component.onCompleted: background.objectName = objectName
    // Popups live in the window's overlay, outside the root: they take the theme here.
    Material.theme: Theme.dark ? Material.Dark : Material.Light
    Material.accent: Theme.accent
    Material.primary: Theme.accent
    Material.foreground: Theme.text
    font.capitalization: Font.MixedCase
    Overlay.modal: Rectangle { color: "#80000000" }
    // The style's own title would take markup in a name as rich text.
    header: Label {
        text: modal.title
        textFormat: Text.PlainText
        visible: modal.title.length > 0
        elide: Label.ElideRight
        font.bold: true
        font.pixelSize: 16
        padding: 24
        bottomPadding: 0
    }
}
