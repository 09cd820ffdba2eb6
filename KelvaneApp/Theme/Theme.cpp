/*
 * Resolves the stored settings, the system preference and the controlled flag into a dark flag, a
 * text size and a palette. Every input leads to refresh(), which recomputes all three and emits
 * one signal if any of them differs. The colour getters derive their values from that state on
 * each call, so nothing else has to be kept in step.
 */
#include "Theme.h"

#include "Settings/SettingsKeys.h"
#include "Settings/SettingsRegistry.h"
#include "Settings/SettingsStore.h"

#include <QtCore/QCoreApplication>
#include <QtQml/QQmlEngine>

namespace kelvane {

namespace {

// The first Theme constructed while this is null claims it, and only that one clears it on
// destruction; further themes leave it alone.
Theme *g_instance = nullptr;

QString stored(const SettingsStore &settings, QLatin1StringView key)
{
    return SettingsRegistry::readString(settings, key);
}

} // namespace

Theme::Theme(SettingsStore &settings, QObject *parent)
    : QObject(parent)
    , m_settings(settings)
    , m_palette(AppPalette::standard())
{
    if (!g_instance)
        g_instance = this;
    for (QLatin1StringView key : {SettingsKeys::kAppearance, SettingsKeys::kTextSize, SettingsKeys::kColorVision})
        m_settings.observe(key, this, [this] { refresh(); });
    // The members hold defaults until this call, which takes in the settings as they stand now.
    refresh();
}

Theme::~Theme()
{
    if (g_instance == this)
        g_instance = nullptr;
}

Theme *Theme::instance()
{
    // The result of new can be dropped: the constructor sets g_instance, and the application
    // object owns the theme as its parent.
    if (!g_instance)
        new Theme(SettingsStore::shared(), QCoreApplication::instance()); // becomes the instance
    return g_instance;
}

Theme *Theme::create(QQmlEngine *, QJSEngine *)
{
    Theme *theme = instance();
    // Otherwise the QML engine would own the object returned by the factory and delete it with
    // itself, while C++ still uses it.
    QQmlEngine::setObjectOwnership(theme, QQmlEngine::CppOwnership);
    return theme;
}

void Theme::setSystemDark(bool dark)
{
    if (m_systemDark == dark)
        return;
    m_systemDark = dark;
    refresh();
}

void Theme::setControlled(bool controlled)
{
    if (m_controlled == controlled)
        return;
    m_controlled = controlled;
    refresh();
}

qreal Theme::bodyPointSize() const
{
    return Look::bodyPointSize(Look::dynamicTypeSize(m_textSize));
}

QColor Theme::secondaryText() const
{
    QColor c = primaryText();
    c.setAlphaF(AppTheme::secondaryAlpha(m_dark));
    return c;
}

QColor Theme::tertiaryText() const
{
    QColor c = primaryText();
    c.setAlphaF(AppTheme::tertiaryAlpha(m_dark));
    return c;
}

QColor Theme::placeholderText() const
{
    QColor c = primaryText();
    c.setAlphaF(AppTheme::placeholderAlpha(m_dark));
    return c;
}

QColor Theme::selectedSecondaryText() const
{
    QColor c = selectedText();
    c.setAlphaF(0.88f);
    return c;
}

QColor Theme::bannerFill() const
{
    QColor red = m_dark ? QColor::fromRgbF(0.80f, 0.15f, 0.12f) : QColor::fromRgbF(0.75f, 0.12f, 0.10f);
    red.setAlphaF(0.85f);
    return red;
}

void Theme::refresh()
{
    // A forced appearance wins, and only without one does the system preference count.
    const bool dark = Look::forcedDark(stored(m_settings, SettingsKeys::kAppearance)).value_or(m_systemDark);
    const AppTextSize size = Look::textSize(stored(m_settings, SettingsKeys::kTextSize));
    const AppPalette palette =
        AppPalette::make(Look::colorVision(stored(m_settings, SettingsKeys::kColorVision)), m_controlled);
    // Results are compared, not inputs: a system switch to dark under a forced light appearance
    // ends here without a signal.
    if (dark == m_dark && size == m_textSize && palette == m_palette)
        return;
    m_dark = dark;
    m_textSize = size;
    m_palette = palette;
    emit changed();
}

} // namespace kelvane
