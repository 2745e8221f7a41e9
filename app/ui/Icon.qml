import QtQuick

// A line icon drawn on a 24-unit grid (the fonts have no such symbols), rendered as SVG at its
// pixel size so that curves stay smooth.
Image {
    id: icon
    property string name
    property color color: Theme.text
    property real size: 24
    property real stroke: 2
    property bool filled: name === "play"

    width: size
    height: size
    sourceSize: Qt.size(size, size)
    smooth: true
    cache: false
    source: "data:image/svg+xml;utf8," + encodeURIComponent(
        '<svg xmlns="http://www.w3.org/2000/svg" width="24" height="24" viewBox="0 0 24 24">'
        + '<path d="' + (paths[name] || "") + '" fill="' + (filled ? color : "none") + '" stroke="'
        + (filled ? "none" : color) + '" stroke-width="' + stroke
        + '" stroke-linecap="round" stroke-linejoin="round"/></svg>')

    readonly property var paths: ({
        "plus": "M12 5v14M5 12h14",
        "chevronRight": "M9 6l6 6-6 6",
        "chevronDown": "M6 9l6 6 6-6",
        "back": "M19 12H5M11 6l-6 6 6 6",
        "power": "M12 3v9M6.3 6.3a8 8 0 1 0 11.4 0",
        "link": "M10 14a4 4 0 0 0 5.66 0l3-3a4 4 0 0 0-5.66-5.66l-1.5 1.5M14 10a4 4 0 0 0-5.66 0l-3 3a4 4 0 0 0 5.66 5.66l1.5-1.5",
        "tune": "M4 7h9M17 7h3M15 5v4M4 17h3M11 17h9M9 15v4",
        "globe": "M3 12a9 9 0 1 0 18 0a9 9 0 1 0-18 0M3 12h18M12 3c3 3 3 15 0 18M12 3c-3 3-3 15 0 18",
        "refresh": "M20 12a8 8 0 1 1-2.34-5.66M20 4v5h-5",
        "delete": "M4 7h16M9 7V4h6v3M6 7l1 13h10l1-13M10 11v6M14 11v6",
        "checkCircle": "M3 12a9 9 0 1 0 18 0a9 9 0 1 0-18 0M8 12l3 3 5-6",
        "speed": "M4 17a8 8 0 1 1 16 0M12 17l4-5",
        "send": "M21 3L10 14M21 3l-7 18-4-7-7-4z",
        "clipboard": "M9 3h6v3H9zM8 5H5v16h14V5h-3",
        "clipboardIn": "M9 3h6v3H9zM8 5H5v16h14V5h-3M12 10v7M9 14l3 3 3-3",
        "update": "M12 4v10M8 10l4 4 4-4M5 19h14",
        "qr": "M4 4h6v6H4zM14 4h6v6h-6zM4 14h6v6H4zM14 14h2v2h-2zM18 18h2v2h-2zM18 14h2M14 19h2",
        "network": "M5 20v-3M9.5 20v-6M14 20v-9M18.5 20V5",
        "play": "M8 5l11 7-11 7z",
        "code": "M8 7l-5 5 5 5M16 7l5 5-5 5M14 4l-4 16",
        "chip": "M7 7h10v10H7zM10 3v4M14 3v4M10 17v4M14 17v4M3 10h4M3 14h4M17 10h4M17 14h4",
        "split": "M6 3v5a6 6 0 0 0 6 6v7M18 3v5a6 6 0 0 1-6 6",
        "sliders": "M12 8a4 4 0 1 0 0 8a4 4 0 1 0 0-8M12 2v3M12 19v3M2 12h3M19 12h3M4.9 4.9l2.1 2.1M17 17l2.1 2.1M4.9 19.1L7 17M17 7l2.1-2.1",
        "report": "M4 4h16v12H9l-5 4zM12 7v4M12 13v.5",
        "info": "M3 12a9 9 0 1 0 18 0a9 9 0 1 0-18 0M12 11v5M12 8v.5",
        "search": "M10.5 4a6.5 6.5 0 1 0 0 13a6.5 6.5 0 1 0 0-13M15.5 15.5L20 20",
        "copy": "M9 9h11v11H9zM5 15H4V4h11v1",
        "journal": "M5 4h14v16H5zM8 9h8M8 13h8M8 17h5",
        "palette": "M12 3a9 9 0 1 0 0 18c1 0 1.5-.8 1.5-1.5 0-1.6 1-2.5 2.5-2.5H18a3 3 0 0 0 3-3c0-6-4-11-9-11z",
        "login": "M14 4h5v16h-5M10 8l4 4-4 4M14 12H3",
        "eye": "M2 12s4-7 10-7 10 7 10 7-4 7-10 7S2 12 2 12zM12 9a3 3 0 1 0 0 6a3 3 0 1 0 0-6",
        "hide": "M3 3l18 18M10.6 5.1A10 10 0 0 1 12 5c6 0 10 7 10 7a17 17 0 0 1-3 3.7M6.6 6.6C3.8 8.4 2 12 2 12s4 7 10 7a9.6 9.6 0 0 0 4.4-1.1",
        "fps": "M4 19V5M4 19h16M7 15l4-5 3 3 5-7",
        "bolt": "M13 3L5 14h6l-1 7 8-11h-6z",
        "route": "M6 17a2 2 0 1 0 0 4a2 2 0 1 0 0-4M18 3a2 2 0 1 0 0 4a2 2 0 1 0 0-4M6 17V10a4 4 0 0 1 4-4h6M18 7v7a4 4 0 0 1-4 4H8",
        "fragment": "M3 7h7M13 7h8M3 12h4M10 12h4M17 12h4M3 17h10M16 17h5",
        "layers": "M12 3l9 5-9 5-9-5zM3 13l9 5 9-5",
        "timer": "M12 21a8 8 0 1 0 0-16a8 8 0 1 0 0 16M12 9v4l2.5 2M9 2h6",
        "braces": "M8 4H7a2 2 0 0 0-2 2v4l-2 2 2 2v4a2 2 0 0 0 2 2h1M16 4h1a2 2 0 0 1 2 2v4l2 2-2 2v4a2 2 0 0 1-2 2h-1",
        "apps": "M4 4h6v6H4zM14 4h6v6h-6zM4 14h6v6H4zM14 14h6v6h-6z"
    })
}
