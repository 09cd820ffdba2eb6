#pragma once

#include <QtCore/QObject>
#include <QtCore/QString>
#include <QtDBus/QDBusConnection>
#include <QtDBus/QDBusVariant>
#include <QtGui/QColor>

#include <optional>



namespace kelvane {

// Whether the desktop prefers a dark appearance: the xdg-desktop-portal setting
// org.freedesktop.appearance color-scheme (1 dark, 2 light, 0 no preference), and without a
// portal or a preference the lightness of the application palette's window colour. Reads the
// portal asynchronously and follows its SettingChanged signal.
class SystemPrefs final : public QObject
{
    Q_OBJECT

public:
    static constexpr const char *kPortalService = "org.freedesktop.portal.Desktop";
    static constexpr const char *kPortalPath = "/org/freedesktop/portal/desktop";
    static constexpr const char *kSettingsInterface = "org.freedesktop.portal.Settings";

    // The session bus, unless another connection is given.
    explicit SystemPrefs(QObject *parent = nullptr);
    SystemPrefs(const QDBusConnection &bus, QObject *parent);

    // Starts reading the portal; until the answer comes the palette decides.
    void start();

    [[nodiscard]] bool prefersDark() const { return m_dark; }

    // The decision: a portal preference wins; otherwise a window colour darker than middle grey.
    [[nodiscard]] static bool darkFrom(std::optional<uint> colorScheme, const QColor &windowColour);

signals:
    void changed();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private slots:
    void settingChanged(const QString &ns, const QString &key, const QDBusVariant &value);

private:
    void readScheme(const char *method);
    void setScheme(std::optional<uint> scheme);
    void recompute();

    QDBusConnection m_bus;
    std::optional<uint> m_scheme;
    bool m_dark = false;
};

} // namespace kelvane
