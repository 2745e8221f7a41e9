import QtQuick

Rectangle {
    colour: "red"
}
