/*
 * Tracks whether the desktop prefers a dark look. The settings portal's colour scheme decides when
 * it states a preference, and the lightness of the application's window colour decides otherwise.
 * The constructor judges by the palette alone; start() then subscribes to changes and asks the
 * portal without waiting. Portal answers, portal signals and palette changes all end in
 * recompute(), which emits changed() only when the result flips.
 */
#include "SystemPrefs.h"

#include <QtCore/QCoreApplication>
#include <QtDBus/QDBusArgument>
#include <QtDBus/QDBusMessage>
#include <QtDBus/QDBusPendingCallWatcher>
#include <QtDBus/QDBusPendingReply>
#include <QtDBus/QDBusVariant>
#include <QtGui/QGuiApplication>
#include <QtGui/QPalette>

namespace kelvane {

namespace {

const QString kAppearanceNamespace = QStringLiteral("org.freedesktop.appearance");
const QString kColorSchemeKey = QStringLiteral("color-scheme");

// Read wraps the value in one more variant than ReadOne; take off every layer.
std::optional<uint> schemeFromVariant(QVariant value)
{
    for (int depth = 0; depth < 4 && value.canConvert<QDBusVariant>(); ++depth)
        value = qvariant_cast<QDBusVariant>(value).variant();
    // A value that Qt left undecoded arrives as a QDBusArgument and has to be read out by hand.
    if (value.userType() == qMetaTypeId<QDBusArgument>()) {
        const auto argument = qvariant_cast<QDBusArgument>(value);
        if (argument.currentType() == QDBusArgument::VariantType) {
            QDBusVariant inner;
            argument >> inner;
            value = inner.variant();
        }
    }
    bool ok = false;
    const uint scheme = value.toUInt(&ok);
    // An unknown number counts as no answer, which leaves the decision to the window colour.
    if (!ok || scheme > 2)
        return std::nullopt;
    return scheme;
}

QColor applicationWindowColour()
{
    // Without a GUI application there is no palette to ask; white makes the result light.
    if (!qobject_cast<QGuiApplication *>(QCoreApplication::instance()))
        return QColor(Qt::white);
    return QGuiApplication::palette().color(QPalette::Window);
}

} // namespace

SystemPrefs::SystemPrefs(QObject *parent)
    : SystemPrefs(QDBusConnection::sessionBus(), parent)
{
}

SystemPrefs::SystemPrefs(const QDBusConnection &bus, QObject *parent)
    : QObject(parent)
    , m_bus(bus)
{
    m_dark = darkFrom(std::nullopt, applicationWindowColour());
}

// Only 1 and 2 settle it; 0 and an absent scheme fall through to the window colour. A grey of 43
// is dark, one of 239 is light.
bool SystemPrefs::darkFrom(std::optional<uint> colorScheme, const QColor &windowColour)
{
    if (colorScheme == 1u)
        return true;
    if (colorScheme == 2u)
        return false;
    return windowColour.lightness() < 128;
}

void SystemPrefs::start()
{
    // Installed before the bus check, so palette changes are followed even without a session bus.
    if (QCoreApplication::instance())
        QCoreApplication::instance()->installEventFilter(this);
    if (!m_bus.isConnected())
        return;
    // The slot is looked up by its parameter types, which must be known by then.
    qRegisterMetaType<QDBusVariant>();
    // Subscribing comes before reading, so a change made between the two isn't missed.
    m_bus.connect(QString::fromLatin1(kPortalService), QString::fromLatin1(kPortalPath),
                  QString::fromLatin1(kSettingsInterface), QStringLiteral("SettingChanged"), this,
                  SLOT(settingChanged(QString,QString,QDBusVariant)));
    readScheme("ReadOne");
}

void SystemPrefs::readScheme(const char *method)
{
    QDBusMessage call = QDBusMessage::createMethodCall(QString::fromLatin1(kPortalService), QString::fromLatin1(kPortalPath),
                                                       QString::fromLatin1(kSettingsInterface), QString::fromLatin1(method));
    call << kAppearanceNamespace << kColorSchemeKey;
    auto *watcher = new QDBusPendingCallWatcher(m_bus.asyncCall(call), this);
    // Limits the retry to one: an unknown "Read" ends the attempt. Any other error leaves the
    // scheme as it was.
    const bool readOne = qstrcmp(method, "ReadOne") == 0;
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, watcher, readOne] {
        watcher->deleteLater();
        const QDBusMessage reply = watcher->reply();
        if (reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty()) {
            setScheme(schemeFromVariant(reply.arguments().constFirst()));
            return;
        }
        // Portals older than version 2 know only Read.
        if (readOne && reply.errorName() == QLatin1String("org.freedesktop.DBus.Error.UnknownMethod"))
            readScheme("Read");
    });
}

void SystemPrefs::settingChanged(const QString &ns, const QString &key, const QDBusVariant &value)
{
    // The signal reports other settings too, so both names must match.
    if (ns != kAppearanceNamespace || key != kColorSchemeKey)
        return;
    setScheme(schemeFromVariant(value.variant()));
}

void SystemPrefs::setScheme(std::optional<uint> scheme)
{
    // Kept so that a later palette change is still weighed against the portal's preference.
    m_scheme = scheme;
    recompute();
}

void SystemPrefs::recompute()
{
    const bool dark = darkFrom(m_scheme, applicationWindowColour());
    if (dark == m_dark)
        return;
    // Stored before the signal, so that listeners already see the new value.
    m_dark = dark;
    emit changed();
}

bool SystemPrefs::eventFilter(QObject *watched, QEvent *event)
{
    // A filter on the application object sees the events of other objects as well, hence the check
    // of the receiver. The event is passed on, not consumed.
    if (watched == QCoreApplication::instance() && event->type() == QEvent::ApplicationPaletteChange)
        recompute();
    return QObject::eventFilter(watched, event);
}

} // namespace kelvane
