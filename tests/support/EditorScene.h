#pragma once

// The window's file selection and editor over a worktree in a temporary folder, drawn by a scene
// of code editors written inline: what the editor view tests and the editor benchmark share.
// Header only: its users link the application's user-interface library.

#include "Settings/SettingsStore.h"
#include "Workspace/EditorModel.h"
#include "Workspace/FileSelectionStore.h"

#include "QuickWindow.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>
#include <QtQml/QQmlEngine>
#include <QtQuick/QQuickWindow>

#include <memory>

namespace kelvane::test {

struct EditorScene
{
    QTemporaryDir dir;
    SettingsStore settings;
    FileSelectionStore selection{nullptr};
    EditorModel editor{&settings};
    QQmlEngine engine;
    std::unique_ptr<QQuickWindow> window;

    // `qml` is a Window with an `editor` property; it is placed in the module's Workspace folder,
    // so its code editors need no import.
    bool load(const QByteArray &qml)
    {
        editor.setSelection(&selection);
        editor.setWorktree(dir.path());
        window = createWindow(engine, qml, QUrl(QStringLiteral("qrc:/qt/qml/Kelvane/qml/Workspace/editorScene.qml")),
                              {{QStringLiteral("editor"), QVariant::fromValue(&editor)}});
        return window != nullptr;
    }
    QString write(const QString &name, const QByteArray &bytes) const
    {
        QFile file(dir.filePath(name));
        if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size())
            qFatal("cannot write the fixture");
        return dir.filePath(name);
    }
    // Selects the file and waits, bounded, until the editor has it.
    bool open(const QString &name)
    {
        selection.setSelected(dir.filePath(name));
        return QTest::qWaitFor([&] { return !editor.busy() && editor.path() == dir.filePath(name); }, 5000);
    }
};

} // namespace kelvane::test
