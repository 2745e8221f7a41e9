pragma Singleton
import QtQuick

// Page navigation of the window: the root sets the stack it shows.
QtObject {
    property var stack: null
    function open(file, properties) {
        return stack.push(Qt.resolvedUrl(file), properties || {})
    }
    function back() {
        stack.pop()
    }
}
