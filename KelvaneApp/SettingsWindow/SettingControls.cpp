/*
 * Keeps the switches, pickers and steppers of the settings tabs in step with their stored values.
 * A user's action goes to the store first, and what is shown is then read back from there rather
 * than taken from the action. Changes made elsewhere arrive through the store's observer for the
 * key and take the same path through refresh(). That emits changed() only when the value shown
 * differs, so a repeated notification is silent.
 */
#include "SettingControls.h"

#include <QtCore/QVariantMap>

#include <algorithm>

namespace kelvane {

// The closures hold the store by reference, so it must outlive the toggle, while the key is
// copied. The caption is set in the body because a delegating constructor can't initialise members
// itself.
SettingToggle::SettingToggle(SettingsStore &store, const QString &key, const QString &title, const QString &caption,
                             QObject *parent)
    : SettingToggle([&store, key] { return SettingsRegistry::readBool(store, key); },
                    [&store, key](bool on) { (void)store.setBool(key, on); }, title, parent)
{
    m_caption = caption;
    store.observe(key, this, [this] { refresh(); });
}

// The first reading goes through m_read, since the parameter has been moved from by then; this
// relies on m_read being declared before m_checked. Nothing is observed here, so the owner calls
// refresh() when the source changes.
SettingToggle::SettingToggle(std::function<bool()> read, std::function<void(bool)> write, const QString &title,
                             QObject *parent)
    : QObject(parent)
    , m_read(std::move(read))
    , m_write(std::move(write))
    , m_title(title)
    , m_checked(m_read())
{
}

void SettingToggle::setCaption(const QString &caption)
{
    if (caption == m_caption)
        return;
    m_caption = caption;
    emit changed();
}

// A new reason alone is announced too, as the text can change while the control stays disabled.
void SettingToggle::setEnabled(bool enabled, const QString &reason)
{
    if (enabled == m_enabled && reason == m_disabledReason)
        return;
    m_enabled = enabled;
    m_disabledReason = reason;
    emit changed();
}

void SettingToggle::refresh()
{
    const bool now = m_read();
    if (now == m_checked)
        return;
    m_checked = now;
    emit changed();
}

void SettingToggle::set(bool on)
{
    if (!m_enabled)
        return;
    m_write(on);
    // If the observer has already refreshed during the write, this finds no difference and emits
    // nothing.
    refresh();
}

SettingChoice::SettingChoice(SettingsStore &store, const QString &key, const QString &title, QObject *parent)
    : QObject(parent)
    , m_store(store)
    , m_key(key)
    , m_title(title)
{
    for (const SettingsRegistry::Choice &choice : SettingsRegistry::entry(key).choices)
        m_options.append({choice.value, choice.label, QString()});
    // Needs the options filled in above; with an empty list the index would be -1.
    m_currentIndex = indexOfStored();
    store.observe(key, this, [this] { refresh(); });
}

QVariantList SettingChoice::options() const
{
    QVariantList list;
    for (const Option &option : m_options)
        list.append(QVariantMap{{QStringLiteral("label"), option.label}, {QStringLiteral("detail"), option.detail}});
    return list;
}

QStringList SettingChoice::labels() const
{
    QStringList list;
    for (const Option &option : m_options)
        list.append(option.label);
    return list;
}

QStringList SettingChoice::texts() const
{
    QStringList list;
    for (const Option &option : m_options)
        list.append(option.text());
    return list;
}

QString SettingChoice::currentText() const
{
    return m_currentIndex < 0 ? QString() : m_options.at(m_currentIndex).text();
}

QString SettingChoice::accessibleName() const
{
    const QString shown = currentText();
    return settingAccessibleName(shown.isEmpty() ? m_title : m_title + QStringLiteral(": ") + shown, m_enabled);
}

void SettingChoice::setTitle(const QString &title)
{
    if (title == m_title)
        return;
    m_title = title;
    emit changed();
}

void SettingChoice::setCaption(const QString &caption)
{
    if (caption == m_caption)
        return;
    m_caption = caption;
    emit changed();
}

// The same stored value may sit at another position in the new list, say 0 instead of 2, so the
// index is looked up again. The signal is sent even if the index stays the same, because the
// labels may have changed.
void SettingChoice::setOptions(QList<Option> options)
{
    m_options = std::move(options);
    m_currentIndex = indexOfStored();
    emit changed();
}

void SettingChoice::setEnabled(bool enabled, const QString &reason)
{
    if (enabled == m_enabled && reason == m_disabledReason)
        return;
    m_enabled = enabled;
    m_disabledReason = reason;
    emit changed();
}

void SettingChoice::choose(int index)
{
    if (!m_enabled || index < 0 || index >= m_options.size())
        return;
    (void)m_store.setValue(m_key, m_options.at(index).value);
    refresh();
}

void SettingChoice::refresh()
{
    const int index = indexOfStored();
    if (index == m_currentIndex)
        return;
    m_currentIndex = index;
    emit changed();
}

// A stored value of the registry's type is compared as it is, so one that matches no option gives
// -1 instead of passing for the default. Only an absent or wrongly typed value goes through the
// registry's reading. With duplicate options the first match wins.
int SettingChoice::indexOfStored() const
{
    const SettingsRegistry::Entry &entry = SettingsRegistry::entry(m_key);
    const std::optional<SettingsStore::Value> stored = m_store.value(m_key);
    const bool ownType = stored && m_store.type(m_key) == entry.type;
    const std::optional<SettingsStore::Value> shown = ownType ? stored : SettingsRegistry::read(m_store, m_key);
    if (!shown)
        return -1;
    for (qsizetype i = 0; i < m_options.size(); ++i) {
        if (m_options.at(i).value == *shown)
            return static_cast<int>(i);
    }
    return -1;
}

SettingStepper::SettingStepper(SettingsStore &store, const QString &key, const QString &prefix, const QString &suffix,
                               QObject *parent)
    : QObject(parent)
    , m_store(store)
    , m_key(key)
    , m_prefix(prefix)
    , m_suffix(suffix)
{
    refresh();
    store.observe(key, this, [this] { refresh(); });
}

QString SettingStepper::text() const
{
    return m_prefix + QString::number(m_value) + m_suffix;
}

// A key without a maximum can be raised without limit. A stored value already above the maximum
// can't be raised, only lowered.
bool SettingStepper::canIncrease() const
{
    const auto maximum = SettingsRegistry::entry(m_key).maximum;
    return !maximum || m_value < *maximum;
}

bool SettingStepper::canDecrease() const
{
    const auto minimum = SettingsRegistry::entry(m_key).minimum;
    return !minimum || m_value > *minimum;
}

void SettingStepper::increase()
{
    step(1);
}

void SettingStepper::decrease()
{
    step(-1);
}

// Clamps the new number to the range and writes only if it differs. With a maximum of 8, a stored
// 12 steps down to 11 and is cut to 8, while 8 stepped up comes back to 8 and writes nothing.
// m_value is left alone here; it follows through the observer set up in the constructor.
void SettingStepper::step(qint64 by)
{
    const SettingsRegistry::Entry &entry = SettingsRegistry::entry(m_key);
    qint64 next = m_value + by;
    if (entry.minimum)
        next = std::max(next, *entry.minimum);
    if (entry.maximum)
        next = std::min(next, *entry.maximum);
    if (next != m_value)
        (void)m_store.setInteger(m_key, next);
}

void SettingStepper::refresh()
{
    const std::optional<qint64> stored = m_store.integerValue(m_key);
    const qint64 now = stored ? *stored : SettingsRegistry::readInteger(m_store, m_key);
    if (now == m_value)
        return;
    m_value = now;
    emit changed();
}

} // namespace kelvane
