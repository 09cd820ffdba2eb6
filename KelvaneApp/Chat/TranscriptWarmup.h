#pragma once

#include <QtCore/QObject>
#include <QtCore/QPointer>
#include <QtCore/QStringList>
#include <QtCore/QTimer>
#include <QtQml/QQmlComponent>
#include <QtQml/QQmlParserStatus>
#include <QtQml/qqmlregistration.h>

namespace kelvane {

class ChatScreenModel;
class TranscriptListModel;

// Makes one transcript row of each common kind off-screen, a row at a time while the window is
// idle, and drops it. The first row of a kind in a session loads its views' code into the engine
// and lays out its fonts for the first time, which would otherwise all fall in the frame that
// shows the first streamed turn.
// Not final: QML derives its element wrapper from a creatable type.
class TranscriptWarmup : public QObject, public QQmlParserStatus
{
    Q_OBJECT
    QML_ELEMENT
    Q_INTERFACES(QQmlParserStatus)
    Q_PROPERTY(kelvane::ChatScreenModel *screen READ screen WRITE setScreen NOTIFY screenChanged FINAL)
    // The row delegate, as the transcript's list makes it.
    Q_PROPERTY(QQmlComponent *row READ row WRITE setRow NOTIFY rowChanged FINAL)
    Q_PROPERTY(bool done READ done NOTIFY doneChanged FINAL)

public:
    // From the screen's start to the first row, and between rows: a frame's time, so that no
    // frame has more than one row's making in it.
    static constexpr int kStartDelayMs = 250;
    static constexpr int kSpacingMs = 16;

    explicit TranscriptWarmup(QObject *parent = nullptr);
    ~TranscriptWarmup() override;

    [[nodiscard]] ChatScreenModel *screen() const { return m_screen; }
    void setScreen(ChatScreenModel *screen);
    [[nodiscard]] QQmlComponent *row() const { return m_row; }
    void setRow(QQmlComponent *row);
    [[nodiscard]] bool done() const { return m_done; }
    // The kinds of the rows made so far, in order.
    [[nodiscard]] const QStringList &madeKinds() const { return m_made; }

    void classBegin() override {}
    void componentComplete() override;

signals:
    void screenChanged();
    void rowChanged();
    void doneChanged();

private:
    void schedule();
    void makeNext();
    void finish();

    QPointer<ChatScreenModel> m_screen;
    QPointer<QQmlComponent> m_row;
    TranscriptListModel *m_samples = nullptr;
    QTimer m_timer;
    QStringList m_made;
    int m_next = 0;
    bool m_complete = false;
    bool m_done = false;
};

} // namespace kelvane
