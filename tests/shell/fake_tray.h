#pragma once

#include <vector>

#include "shell/tray_icon.h"

namespace tovra::test {

// A tray icon that records what the window shows on it, with or without a notification area.
class FakeTray final : public shell::TrayIcon
{
public:
    struct Balloon
    {
        QString title;
        QString text;
        bool operator==(const Balloon&) const = default;
    };

    explicit FakeTray(bool available) : _available(available) {}

    bool available() const override { return _available; }
    void show() override
    {
        ++shows;
        shown = true;
    }
    void remove() override { shown = false; }
    void setConnected(bool value) override { connected = value; }
    void setState(shell::TrayState value) override { state = value; }
    void showBalloon(const QString& title, const QString& text) override
    {
        balloons.push_back({title, text});
    }

    int shows = 0;
    bool shown = false;
    bool connected = false;
    shell::TrayState state = shell::TrayState::off;
    std::vector<Balloon> balloons;

private:
    bool _available;
};

}  // namespace tovra::test
