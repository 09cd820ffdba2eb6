#pragma once

// The application's main window over a real store with gated backends, offscreen, for the
// user-interface tests that fill the store first and then look at the window.

#include "MainWindow/MainWindowState.h"
#include "Theme/Theme.h"

#include "QuickWindow.h"
#include "ShellStoreFixture.h"

#include <QtQml/QQmlApplicationEngine>
#include <QtQuick/QQuickWindow>

#include <memory>

namespace kelvane::test {

struct ShellWindow
{
    ShellStoreFixture fixture;
    Theme theme{fixture.settings};
    std::unique_ptr<MainWindowState> state;
    QQmlApplicationEngine engine;
    QQuickWindow *window = nullptr;

    // Made after the store is filled, so the window starts over what is in it.
    bool load(QSize size = QSize(1100, 800))
    {
        state = std::make_unique<MainWindowState>(*fixture.store, std::make_shared<QtDeadlineTimers>(), &theme);
        window = loadMainWindow(engine, *state, size);
        return window != nullptr;
    }
};

} // namespace kelvane::test
