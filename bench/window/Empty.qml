import QtQuick

// Nothing: the window start benchmark's reference.
Item {}
