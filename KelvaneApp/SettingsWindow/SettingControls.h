#pragma once

#include "Settings/SettingsRegistry.h"
#include "Settings/SettingsStore.h"

#include <QtCore/QObject>
#include <QtCore/QString>
#include <QtCore/QVariantList>
#include <QtQml/qqmlregistration.h>

#include <functional>

namespace kelvane {

// One switch of a settings tab: its title, its caption and its value as the key reads, written
// as soon as the user flips it. A switch bound to something other than a key (the provider
// monitors) is given its own reading and writing.
// What a control tells the accessibility tree it is called: the title, and while it is disabled
// that it is unavailable (the disabled state itself is not reported by the toolkit's tree).
[[nodiscard]] inline QString settingAccessibleName(const QString &title, bool enabled)
{
    return enabled ? title : title + QStringLiteral(" (unavailable)");
}

class SettingToggle final : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by a settings tab")

    Q_PROPERTY(QString title READ title CONSTANT)
    Q_PROPERTY(QString caption READ caption NOTIFY changed)
    Q_PROPERTY(bool checked READ checked NOTIFY changed)
    Q_PROPERTY(bool enabled READ enabled NOTIFY changed)
    // Why it is disabled; empty while enabled.
    Q_PROPERTY(QString disabledReason READ disabledReason NOTIFY changed)
    Q_PROPERTY(QString accessibleName READ accessibleName NOTIFY changed)

public:
    SettingToggle(SettingsStore &store, const QString &key, const QString &title, const QString &caption,
                  QObject *parent = nullptr);
    SettingToggle(std::function<bool()> read, std::function<void(bool)> write, const QString &title,
                  QObject *parent = nullptr);

    [[nodiscard]] const QString &title() const { return m_title; }
    [[nodiscard]] const QString &caption() const { return m_caption; }
    [[nodiscard]] bool checked() const { return m_checked; }
    [[nodiscard]] bool enabled() const { return m_enabled; }
    [[nodiscard]] QString disabledReason() const { return m_enabled ? QString() : m_disabledReason; }
    [[nodiscard]] QString accessibleName() const { return settingAccessibleName(m_title, m_enabled); }

    void setCaption(const QString &caption);
    void setEnabled(bool enabled, const QString &reason = {});
    // Reads the value again, for a toggle whose source tells no change itself.
    void refresh();

    Q_INVOKABLE void set(bool on);

signals:
    void changed();

private:
    std::function<bool()> m_read;
    std::function<void(bool)> m_write;
    QString m_title;
    QString m_caption;
    bool m_checked = false;
    bool m_enabled = true;
    QString m_disabledReason;
};

// One picker of a settings tab. The option shown is the stored value's; a key that is absent or
// holds a value of another type shows its default, and a value of the right type that names no
// option shows none (-1).
class SettingChoice final : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by a settings tab")

    Q_PROPERTY(QString title READ title NOTIFY changed)
    Q_PROPERTY(QString caption READ caption NOTIFY changed)
    // Each option: {label, detail}; the detail is drawn in the secondary colour after the label.
    Q_PROPERTY(QVariantList options READ options NOTIFY changed)
    Q_PROPERTY(QStringList labels READ labels NOTIFY changed)
    // Each option whole, its detail after its label ("Opus 4.8 1M"): what the menu shows
    // chosen and the accessibility tree reads.
    Q_PROPERTY(QStringList texts READ texts NOTIFY changed)
    Q_PROPERTY(int currentIndex READ currentIndex NOTIFY changed)
    Q_PROPERTY(QString currentText READ currentText NOTIFY changed)
    Q_PROPERTY(bool enabled READ enabled NOTIFY changed)
    // Why it is disabled; empty while enabled.
    Q_PROPERTY(QString disabledReason READ disabledReason NOTIFY changed)
    Q_PROPERTY(QString accessibleName READ accessibleName NOTIFY changed)

public:
    struct Option
    {
        SettingsStore::Value value;
        QString label;
        QString detail;

        [[nodiscard]] QString text() const { return detail.isEmpty() ? label : label + QLatin1Char(' ') + detail; }
    };

    // The options are the registry's choices of the key unless given.
    SettingChoice(SettingsStore &store, const QString &key, const QString &title, QObject *parent = nullptr);

    [[nodiscard]] const QString &title() const { return m_title; }
    [[nodiscard]] const QString &caption() const { return m_caption; }
    [[nodiscard]] QVariantList options() const;
    [[nodiscard]] QStringList labels() const;
    [[nodiscard]] QStringList texts() const;
    [[nodiscard]] int currentIndex() const { return m_currentIndex; }
    // Empty while no option is shown.
    [[nodiscard]] QString currentText() const;
    [[nodiscard]] const QList<Option> &optionList() const { return m_options; }
    [[nodiscard]] bool enabled() const { return m_enabled; }
    [[nodiscard]] QString disabledReason() const { return m_enabled ? QString() : m_disabledReason; }
    // The title and the option shown: "Default model: Opus 4.8 1M".
    [[nodiscard]] QString accessibleName() const;

    void setEnabled(bool enabled, const QString &reason = {});
    void setTitle(const QString &title);
    void setCaption(const QString &caption);
    void setOptions(QList<Option> options);

    // Writes the option's value; an index outside the options, or a disabled picker, does nothing.
    Q_INVOKABLE void choose(int index);

signals:
    void changed();

private:
    void refresh();
    [[nodiscard]] int indexOfStored() const;

    SettingsStore &m_store;
    QString m_key;
    QString m_title;
    QString m_caption;
    QList<Option> m_options;
    int m_currentIndex = -1;
    bool m_enabled = true;
    QString m_disabledReason;
};

// One stepper of a settings tab: the number shown is the stored whole number, also outside the
// stepper's range, else the default; the steps stay within the range.
class SettingStepper final : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by a settings tab")

    Q_PROPERTY(QString text READ text NOTIFY changed)
    Q_PROPERTY(int value READ value NOTIFY changed)
    Q_PROPERTY(bool canIncrease READ canIncrease NOTIFY changed)
    Q_PROPERTY(bool canDecrease READ canDecrease NOTIFY changed)

public:
    // The text is the prefix, the number and the suffix: "CPUs: 4", "Memory: 4 GB".
    SettingStepper(SettingsStore &store, const QString &key, const QString &prefix, const QString &suffix,
                   QObject *parent = nullptr);

    [[nodiscard]] QString text() const;
    [[nodiscard]] int value() const { return static_cast<int>(m_value); }
    [[nodiscard]] bool canIncrease() const;
    [[nodiscard]] bool canDecrease() const;

    Q_INVOKABLE void increase();
    Q_INVOKABLE void decrease();

signals:
    void changed();

private:
    void refresh();
    void step(qint64 by);

    SettingsStore &m_store;
    QString m_key;
    QString m_prefix;
    QString m_suffix;
    qint64 m_value = 0;
};

} // namespace kelvane
