import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material

// A screen with an app bar; leaving it goes through requestBack so a page can refuse to be popped.
Page {
    id: page
    property string barTitle
    property bool canGoBack: true
    property alias bar: appBar
    property alias barLeading: appBar.leading
    property alias barActions: appBar.actions
    default property alias body: content.data
    signal requestBack()

    background: Rectangle { color: Theme.backdrop }
    header: AppBar {
        id: appBar
        title: page.barTitle
        canGoBack: page.canGoBack
        onBack: page.requestBack()
    }
    // A page that must do something before it goes (saving) sets this false and pops itself.
    property bool popsItself: true
    onRequestBack: if (popsItself && StackView.view) StackView.view.pop()
    Keys.onBackPressed: requestBack()
    Keys.onEscapePressed: requestBack()

    Item {
        id: content
        anchors.fill: parent
    }
}
