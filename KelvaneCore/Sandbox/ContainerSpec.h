#pragma once

#include <QtCore/QList>
#include <QtCore/QMap>
#include <QtCore/QString>
#include <QtCore/QStringList>
#include <QtCore/QStringView>

#include <optional>

namespace kelvane {

// How an agent runs inside the Linux sandbox. CPUs and memory are never below 1.
class ContainerSpec final
{
public:
    struct Mount final
    {
        QString host;
        QString container;
        bool readOnly = false;

        friend bool operator==(const Mount &, const Mount &) = default;
    };

    // Every field, for building a spec with designated initialisers.
    struct Fields final
    {
        QString name; // logical; shared containers are mapped to a physical name by renamed()
        QString image;
        QList<Mount> mounts;
        QString workdir;
        QMap<QString, QString> env;
        double idleTimeout = 0; // seconds without a running agent process before the stop
        QString claudeHomeStaging;  // guest path of the staged agent-home material
        QString claudeHomeWritable; // host path of the chat's own agent home
        // Host path of a folder only this process writes, bound read-only at kRunFilesGuestPath:
        // what a run's agent must read and no guest may change or swap for a link (its MCP
        // configuration). One per container, so that the chats of a shared one agree on it.
        QString runFilesHost;
        bool installGitInterceptor = false;
        qint64 cpus = 1;
        qint64 memoryGiB = 1;
        std::optional<qint64> runAsUID;
        std::optional<qint64> runAsGID;
        std::optional<QString> controlSocketHostPath;

        friend bool operator==(const Fields &, const Fields &) = default;
    };

    // The control socket inside the guest, and the guest's loopback port bridged to it.
    static constexpr QStringView kControlSocketGuestPath = u"/run/kelvane/control.sock";
    static constexpr quint16 kControlBridgePort = 9099;
    static constexpr QStringView kRunFilesGuestPath = u"/kelvane/run";

    explicit ContainerSpec(Fields fields);

    [[nodiscard]] const Fields &fields() const { return m_fields; }
    [[nodiscard]] const QString &name() const { return m_fields.name; }
    [[nodiscard]] const QString &image() const { return m_fields.image; }
    [[nodiscard]] const QList<Mount> &mounts() const { return m_fields.mounts; }
    // The host folders of the writable mounts but those within another of them: a folder made
    // a mount point in a writable one (a submodule's) brings the guest nothing new to write.
    [[nodiscard]] static QStringList writableFolders(const QList<Mount> &mounts);
    [[nodiscard]] const QString &workdir() const { return m_fields.workdir; }
    [[nodiscard]] const QMap<QString, QString> &env() const { return m_fields.env; }
    [[nodiscard]] double idleTimeout() const { return m_fields.idleTimeout; }
    [[nodiscard]] const QString &claudeHomeStaging() const { return m_fields.claudeHomeStaging; }
    [[nodiscard]] const QString &claudeHomeWritable() const { return m_fields.claudeHomeWritable; }
    [[nodiscard]] const QString &runFilesHost() const { return m_fields.runFilesHost; }
    [[nodiscard]] bool installGitInterceptor() const { return m_fields.installGitInterceptor; }
    [[nodiscard]] qint64 cpus() const { return m_fields.cpus; }
    [[nodiscard]] qint64 memoryGiB() const { return m_fields.memoryGiB; }
    [[nodiscard]] const std::optional<qint64> &runAsUID() const { return m_fields.runAsUID; }
    [[nodiscard]] const std::optional<qint64> &runAsGID() const { return m_fields.runAsGID; }
    [[nodiscard]] const std::optional<QString> &controlSocketHostPath() const
    {
        return m_fields.controlSocketHostPath;
    }

    // The same spec under another name.
    [[nodiscard]] ContainerSpec renamed(QString name) const;

    friend bool operator==(const ContainerSpec &, const ContainerSpec &) = default;

private:
    Fields m_fields;
};

} // namespace kelvane
