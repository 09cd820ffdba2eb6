#pragma once

#include "ProviderStatus/StatusFeed.h"
#include "ProviderStatus/StatusIndicatorSettings.h"
#include "Settings/SettingsStore.h"

#include <QtCore/QObject>
#include <QtCore/QPointer>
#include <QtCore/QVariant>
#include <QtQml/qqmlregistration.h>

#include <chrono>
#include <functional>

namespace kelvane {

class ProviderStatusMonitor;

// The service-status button and its popover, over the monitor's feeds. Colours are roles the
// view maps onto the theme: "attention", "success", "secondary".
class StatusIndicatorModel final : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by the window")

    Q_PROPERTY(bool shown READ shown NOTIFY changed)
    Q_PROPERTY(bool monochrome READ monochrome WRITE setMonochrome NOTIFY changed)
    Q_PROPERTY(QString title READ title NOTIFY changed)
    Q_PROPERTY(QString icon READ icon NOTIFY changed)
    Q_PROPERTY(QString role READ role NOTIFY changed)
    Q_PROPERTY(QString headerTitle READ headerTitle NOTIFY changed)
    Q_PROPERTY(QString headerIcon READ headerIcon NOTIFY changed)
    Q_PROPERTY(QString headerRole READ headerRole NOTIFY changed)
    Q_PROPERTY(QString note READ note NOTIFY changed) // the popover's line when nothing is down
    Q_PROPERTY(bool canRetry READ canRetry NOTIFY changed)
    Q_PROPERTY(QVariantList groups READ groups NOTIFY changed)
    Q_PROPERTY(bool popoverOpen READ popoverOpen WRITE setPopoverOpen NOTIFY popoverOpenChanged)
    // In a chat: the chat's model, and whether the settings place the indicator there.
    Q_PROPERTY(QString chatModel READ chatModel WRITE setChatModel NOTIFY changed)
    Q_PROPERTY(bool shownInChat READ shownInChat NOTIFY changed)

public:
    static constexpr std::chrono::milliseconds kHoverDelay{450};
    // Runs the callback once after the delay; the real one is a timer on the event loop.
    using Scheduler = std::function<void(std::chrono::milliseconds, std::function<void()>)>;
    using RelativeTime = std::function<QString(Timestamp)>;

    struct Label
    {
        QString title;
        QString icon;
        QString role;
        friend bool operator==(const Label &, const Label &) = default;
    };

    // The settings decide the placement in chats; without them a chat shows it always.
    explicit StatusIndicatorModel(ProviderStatusMonitor *monitor, const SettingsStore *settings = nullptr,
                                  QObject *parent = nullptr);

    [[nodiscard]] static Label label(const QList<StatusFeed> &feeds, bool monochrome);
    [[nodiscard]] static Label header(const QList<StatusFeed> &feeds);
    // components, state and the relative time, joined by " · ".
    [[nodiscard]] static QString metaLine(const StatusIncident &incident, const RelativeTime &relative);
    // Only web addresses are offered for opening.
    [[nodiscard]] static bool isOpenableLink(const QUrl &url);
    // Whether a chat shows the indicator, by the settings and its model's provider.
    [[nodiscard]] static bool showsInChat(StatusIndicatorVisibility visibility, bool incidentOverride,
                                          const QList<StatusFeed> &feeds, const QString &chatModel);

    void setScheduler(Scheduler scheduler) { m_schedule = std::move(scheduler); }
    void setRelativeTime(RelativeTime relative) { m_relative = std::move(relative); }

    [[nodiscard]] bool shown() const;
    [[nodiscard]] bool monochrome() const { return m_monochrome; }
    void setMonochrome(bool on);
    [[nodiscard]] QString title() const { return currentLabel().title; }
    [[nodiscard]] QString icon() const { return currentLabel().icon; }
    [[nodiscard]] QString role() const { return currentLabel().role; }
    [[nodiscard]] QString headerTitle() const { return header(feeds()).title; }
    [[nodiscard]] QString headerIcon() const { return header(feeds()).icon; }
    [[nodiscard]] QString headerRole() const { return header(feeds()).role; }
    [[nodiscard]] QString note() const;
    // No feed is known because every read failed: the popover offers to read again.
    [[nodiscard]] bool canRetry() const;
    Q_INVOKABLE void retry();
    [[nodiscard]] QVariantList groups() const;
    [[nodiscard]] const QString &chatModel() const { return m_chatModel; }
    void setChatModel(const QString &model);
    [[nodiscard]] bool shownInChat() const;
    [[nodiscard]] bool popoverOpen() const { return m_popoverOpen; }
    void setPopoverOpen(bool open);

    Q_INVOKABLE void toggle() { setPopoverOpen(!m_popoverOpen); }
    // Resting on the button opens the popover after the delay; leaving never closes it.
    Q_INVOKABLE void setHovering(bool hovering);
    // Opens an incident's address with the desktop's handler, web addresses only.
    Q_INVOKABLE bool openLink(const QString &url);

signals:
    void changed();
    void popoverOpenChanged();

private:
    [[nodiscard]] QList<StatusFeed> feeds() const;
    [[nodiscard]] Label currentLabel() const { return label(feeds(), m_monochrome); }

    QPointer<ProviderStatusMonitor> m_monitor;
    const SettingsStore *m_settings = nullptr;
    QString m_chatModel;
    Scheduler m_schedule;
    RelativeTime m_relative;
    bool m_monochrome = false;
    bool m_popoverOpen = false;
    bool m_hovering = false;
    quint64 m_hoverGeneration = 0;
};

} // namespace kelvane
