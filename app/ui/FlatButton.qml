import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material

// A text button in the accent colour, its label as written (not upper-cased).
Button {
    flat: true
    font.capitalization: Font.MixedCase
    font.pixelSize: 15
    Material.foreground: Theme.accent
    Accessible.name: text
}
