#pragma once

#include "Theme/AppTheme.h"

#include <QtCore/QObject>
#include <QtGui/QColor>
#include <QtQml/qqmlregistration.h>

class QQmlEngine;
class QJSEngine;

namespace kelvane {

class SettingsStore;

// The colours and text size every view draws with, resolved for the current appearance. It
// follows kelvane.appearance, kelvane.textSize and kelvane.colorVision in the settings, the
// system's light or dark preference (for the appearance "system") and whether the window's
// context project lies in the Control folder. One instance for the application.
class Theme final : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON

    Q_PROPERTY(bool dark READ dark NOTIFY changed)
    Q_PROPERTY(qreal bodyPointSize READ bodyPointSize NOTIFY changed)
    Q_PROPERTY(qreal captionPointSize READ captionPointSize NOTIFY changed)

    Q_PROPERTY(QColor background READ background NOTIFY changed)
    Q_PROPERTY(QColor sidebar READ sidebar NOTIFY changed)
    Q_PROPERTY(QColor surface READ surface NOTIFY changed)
    Q_PROPERTY(QColor selection READ selection NOTIFY changed)
    Q_PROPERTY(QColor hairline READ hairline NOTIFY changed)
    Q_PROPERTY(QColor usageBar READ usageBar NOTIFY changed)
    Q_PROPERTY(QColor primaryText READ primaryText NOTIFY changed)
    Q_PROPERTY(QColor secondaryText READ secondaryText NOTIFY changed)
    // For icons, chevrons and other marks that need 3:1, not for words.
    Q_PROPERTY(QColor tertiaryText READ tertiaryText NOTIFY changed)
    Q_PROPERTY(QColor placeholderText READ placeholderText NOTIFY changed)
    Q_PROPERTY(QColor swipeFavouriteFill READ swipeFavouriteFill CONSTANT)
    Q_PROPERTY(QColor swipeNeutralFill READ swipeNeutralFill CONSTANT)
    Q_PROPERTY(QColor selectedText READ selectedText NOTIFY changed)
    Q_PROPERTY(QColor selectedSecondaryText READ selectedSecondaryText NOTIFY changed)
    Q_PROPERTY(QColor orchestra READ orchestra NOTIFY changed)

    Q_PROPERTY(QColor accent READ accent NOTIFY changed)
    Q_PROPERTY(QColor neutral READ neutral NOTIFY changed)
    Q_PROPERTY(QColor active READ active NOTIFY changed)
    Q_PROPERTY(QColor attention READ attention NOTIFY changed)
    Q_PROPERTY(QColor success READ success NOTIFY changed)
    Q_PROPERTY(QColor paused READ paused NOTIFY changed)
    Q_PROPERTY(QColor danger READ danger NOTIFY changed)
    Q_PROPERTY(QColor frozen READ frozen NOTIFY changed)
    Q_PROPERTY(QColor activityBase READ activityBase NOTIFY changed)
    // Text and icons on an accent fill (buttons, highlighted items).
    Q_PROPERTY(QColor onAccent READ onAccent NOTIFY changed)
    Q_PROPERTY(QColor disabledText READ disabledText NOTIFY changed)
    // The error banner's fill: a deep red at 0.85 opacity, dark enough for white text.
    Q_PROPERTY(QColor bannerFill READ bannerFill NOTIFY changed)

public:
    explicit Theme(SettingsStore &settings, QObject *parent = nullptr);
    ~Theme() override;

    // The application's theme; the QML singleton is this instance.
    [[nodiscard]] static Theme *instance();
    static Theme *create(QQmlEngine *, QJSEngine *);

    // What the system prefers when the appearance is "system".
    void setSystemDark(bool dark);
    // Whether the context project lies in the managed Control folder.
    void setControlled(bool controlled);

    [[nodiscard]] bool dark() const { return m_dark; }
    [[nodiscard]] const AppPalette &appPalette() const { return m_palette; }
    [[nodiscard]] AppTextSize textSize() const { return m_textSize; }
    [[nodiscard]] qreal bodyPointSize() const;
    [[nodiscard]] qreal captionPointSize() const { return bodyPointSize() - 1; }

    [[nodiscard]] QColor background() const { return AppTheme::background().resolved(m_dark); }
    [[nodiscard]] QColor sidebar() const { return AppTheme::sidebar().resolved(m_dark); }
    [[nodiscard]] QColor surface() const { return AppTheme::surface().resolved(m_dark); }
    [[nodiscard]] QColor selection() const { return AppTheme::selection().resolved(m_dark); }
    [[nodiscard]] QColor hairline() const { return AppTheme::hairline().resolved(m_dark); }
    [[nodiscard]] QColor usageBar() const { return AppTheme::usageBar().resolved(m_dark); }
    [[nodiscard]] QColor primaryText() const { return AppTheme::primaryText().resolved(m_dark); }
    [[nodiscard]] QColor secondaryText() const;
    [[nodiscard]] QColor tertiaryText() const;
    [[nodiscard]] QColor placeholderText() const;
    [[nodiscard]] static QColor swipeFavouriteFill() { return AppTheme::swipeFavouriteFill(); }
    [[nodiscard]] static QColor swipeNeutralFill() { return AppTheme::swipeNeutralFill(); }
    [[nodiscard]] QColor selectedText() const { return AppTheme::selectedText().resolved(m_dark); }
    [[nodiscard]] QColor selectedSecondaryText() const;
    [[nodiscard]] QColor orchestra() const { return AppTheme::orchestra().resolved(m_dark); }

    [[nodiscard]] QColor accent() const { return m_palette.accent.resolved(m_dark); }
    [[nodiscard]] QColor neutral() const { return m_palette.neutral.resolved(m_dark); }
    [[nodiscard]] QColor active() const { return m_palette.active.resolved(m_dark); }
    [[nodiscard]] QColor attention() const { return m_palette.attention.resolved(m_dark); }
    [[nodiscard]] QColor success() const { return m_palette.success.resolved(m_dark); }
    [[nodiscard]] QColor paused() const { return m_palette.paused.resolved(m_dark); }
    [[nodiscard]] QColor danger() const { return m_palette.danger.resolved(m_dark); }
    [[nodiscard]] QColor frozen() const { return m_palette.frozen.resolved(m_dark); }
    [[nodiscard]] QColor activityBase() const { return m_palette.activityBase.resolved(m_dark); }
    [[nodiscard]] QColor bannerFill() const;
    [[nodiscard]] QColor onAccent() const { return AppTheme::onAccent().resolved(m_dark); }
    [[nodiscard]] QColor disabledText() const { return AppTheme::disabledText().resolved(m_dark); }

signals:
    void changed();

private:
    void refresh();

    SettingsStore &m_settings;
    bool m_systemDark = false;
    bool m_controlled = false;
    bool m_dark = true;
    AppTextSize m_textSize = AppTextSize::medium;
    AppPalette m_palette;
};

} // namespace kelvane
