pragma Singleton
import QtQuick

// The palette of every screen, by the theme in force; colours change over 200 ms.
Item {
    property bool dark: true

    // The light value is a shade deeper than the seed's, so small text on the cream reads at 4.5:1.
    property color accent: dark ? "#D4AF37" : "#85690E"
    readonly property color gold: "#D4AF37"
    readonly property color goldInk: "#0B0B0B"
    property color backdrop: dark ? "#0B0B0B" : "#FAF7EF"
    property color card: dark ? "#161616" : "#FFFFFF"
    property color text: dark ? "#F5F0E1" : "#1C1A14"
    property color muted: dark ? "#8A8576" : "#6F6A5C"
    property color line: dark ? "#2A2A2A" : "#E3DCC8"
    // The idle power button: a ring at 3:1 against the backdrop, a fill a step off it.
    property color idleRing: dark ? "#6B6656" : "#958E7B"
    property color idleFill: dark ? "#242424" : "#FFFFFF"
    property color pingSlow: dark ? "#BDB6A3" : "#4F4B40"
    property color error: dark ? "#F2B8B5" : "#B3261E"
    readonly property color success: "#4CAF50"

    readonly property string mono: "DejaVu Sans Mono"

    Behavior on accent { ColorAnimation { duration: 200 } }
    Behavior on backdrop { ColorAnimation { duration: 200 } }
    Behavior on card { ColorAnimation { duration: 200 } }
    Behavior on text { ColorAnimation { duration: 200 } }
    Behavior on muted { ColorAnimation { duration: 200 } }
    Behavior on line { ColorAnimation { duration: 200 } }
    Behavior on idleRing { ColorAnimation { duration: 200 } }
    Behavior on idleFill { ColorAnimation { duration: 200 } }
    Behavior on pingSlow { ColorAnimation { duration: 200 } }
    Behavior on error { ColorAnimation { duration: 200 } }
}
