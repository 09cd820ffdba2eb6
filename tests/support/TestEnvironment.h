#pragma once

#include <QtCore/QByteArray>
#include <QtCore/QHash>
#include <QtCore/QString>
#include <QtCore/QTemporaryDir>

#include <memory>
#include <optional>

namespace kelvane::test {

// Points HOME and the XDG folders at a fresh temporary tree for the lifetime of the object,
// and restores the previous values afterwards.
class TestEnvironment final
{
public:
    TestEnvironment();
    ~TestEnvironment();
    TestEnvironment(const TestEnvironment &) = delete;
    TestEnvironment &operator=(const TestEnvironment &) = delete;

    [[nodiscard]] QString root() const { return m_dir.path(); }
    [[nodiscard]] QString home() const { return m_dir.path() + QStringLiteral("/home"); }
    [[nodiscard]] QString path(const QString &relative) const { return m_dir.path() + QLatin1Char('/') + relative; }

    // Sets (or, with nullopt, removes) a variable until destruction.
    void setVariable(const char *name, const std::optional<QByteArray> &value);

private:
    QTemporaryDir m_dir;
    QHash<QByteArray, std::optional<QByteArray>> m_saved;
};

// A folder of executables put first on PATH until destruction.
class FakeExecutables final
{
public:
    FakeExecutables();
    ~FakeExecutables();
    FakeExecutables(const FakeExecutables &) = delete;
    FakeExecutables &operator=(const FakeExecutables &) = delete;

    [[nodiscard]] QString directory() const { return m_dir.path(); }
    // Writes an executable script (a "#!" line is added when missing: /bin/sh).
    QString addScript(const QString &name, const QString &body);
    // Links an existing executable under another name.
    QString addLink(const QString &name, const QString &target);

private:
    QTemporaryDir m_dir;
    QByteArray m_previousPath;
};

// Path of a helper executable built from tests/support/bin.
[[nodiscard]] QString helperPath(const QString &name);
// Path of a file in tests/fixtures.
[[nodiscard]] QString fixturePath(const QString &name);
[[nodiscard]] QByteArray readFixture(const QString &name);

} // namespace kelvane::test
