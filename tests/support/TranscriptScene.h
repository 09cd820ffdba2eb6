#pragma once

// The transcript list drawn offscreen over a fixture transcript: the events of a JSON-lines
// file folded by the list model, rows from the presenter, delegates from the application's QML.
// Header only: its users link the application's user-interface library.

#include "Chat/TranscriptListModel.h"
#include "Coding/JSONCoding.h"
#include "Settings/SettingsKeys.h"
#include "Settings/SettingsStore.h"
#include "Theme/Theme.h"
#include "TranscriptView/TranscriptRowPresenter.h"

#include "QuickWindow.h"

#include <QtCore/QFile>
#include <QtQml/QQmlApplicationEngine>
#include <QtQuick/QQuickItem>
#include <QtQuick/QQuickWindow>

#include <memory>
#include <vector>

namespace kelvane::test {

inline std::vector<AgentEvent> loadFixtureEvents(const QString &path)
{
    std::vector<AgentEvent> events;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return events;
    for (const QByteArray &line : file.readAll().split('\n')) {
        if (!line.trimmed().isEmpty())
            events.push_back(JSON::decode<AgentEvent>(line));
    }
    return events;
}

class TranscriptScene final
{
public:
    // The list keeps delegates far outside the window when `cacheBuffer` is large, so that tests
    // and pictures see every row; the application's list keeps only what is near the view.
    explicit TranscriptScene(bool dark = false, int width = 760, int height = 4000, int cacheBuffer = 100000)
    {
        setAppearance(settings, dark ? Appearance::dark : Appearance::light);
        theme = std::make_unique<Theme>(settings);
        presenter = new TranscriptRowPresenter(nullptr, &settings, &model);
        presenter->setWorktreeRoot(QStringLiteral("/work/repo"));
        model.setPresenter(presenter);
        model.setFilters({true, true});
        engine.setInitialProperties({{QStringLiteral("transcript"), QVariant::fromValue(&model)},
                                     {QStringLiteral("width"), width},
                                     {QStringLiteral("height"), height},
                                     {QStringLiteral("cacheBuffer"), cacheBuffer}});
        engine.loadData(QByteArrayLiteral(R"(
import QtQuick
import QtQuick.Window
import Kelvane
import "qrc:/qt/qml/Kelvane/qml/TranscriptView"
Window {
    id: scene
    required property var transcript
    required property int cacheBuffer
    visible: true
    color: Theme.background
    ListView {
        objectName: "transcriptList"
        anchors.fill: parent
        anchors.margins: 24
        spacing: 6
        cacheBuffer: scene.cacheBuffer
        model: transcript
        delegate: TranscriptRow { width: ListView.view.width }
    }
}
)"),
                        QUrl(QStringLiteral("qrc:/transcript-scene.qml")));
        if (!engine.rootObjects().isEmpty())
            window = qobject_cast<QQuickWindow *>(engine.rootObjects().first());
    }

    void show(const std::vector<AgentEvent> &events)
    {
        history = events;
        model.reproject(history, QStringLiteral("/work/repo"));
    }
    void append(const AgentEvent &event)
    {
        history.push_back(event);
        model.extend(history);
    }

    // Items by object name, through the visual tree (list delegates have no object parent).
    [[nodiscard]] QList<QQuickItem *> all(const QString &objectName) const
    {
        return window ? itemsNamed(window->contentItem(), objectName) : QList<QQuickItem *>();
    }
    [[nodiscard]] QQuickItem *row(const QString &itemId) const
    {
        const QList<QQuickItem *> rows = all(QStringLiteral("transcriptRow-") + itemId);
        return rows.isEmpty() ? nullptr : rows.first();
    }

    SettingsStore settings;
    std::unique_ptr<Theme> theme;
    TranscriptListModel model{nullptr};
    TranscriptRowPresenter *presenter = nullptr;
    QQmlApplicationEngine engine;
    QQuickWindow *window = nullptr;
    std::vector<AgentEvent> history;
};

} // namespace kelvane::test
