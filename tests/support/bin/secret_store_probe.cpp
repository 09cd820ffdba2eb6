// Drives the keyring-backed secret store from a process of its own, so that each test can give
// it a fresh session bus. Arguments are steps, run in order; each prints one line:
//   write:SERVICE:ACCOUNT:TEXT   "ok" or "error <kind> <text>"
//   read:SERVICE:ACCOUNT         "value TEXT", "absent" or "error <kind> <text>"
//   remove:SERVICE:ACCOUNT       "ok" or "error <kind> <text>"
//   lock                         locks the default collection; "locked" or "lock failed"
//   search:SERVICE:ACCOUNT       the service's own count of matching items: "unlocked N locked M"
//   identity                     loads the host identity: "<source> <fingerprint>[ error ...]"
//   wait                         waits (up to 10 s) until the service owns its bus name: "ready" or "absent"
#include "Platform/KeychainSecretStore.h"
#include "SyncHost/HostIdentityStore.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QThread>
#include <QtCore/QTimer>
#include <QtDBus/QDBusConnectionInterface>
#include <QtDBus/QDBusConnection>
#include <QtDBus/QDBusMessage>
#include <QtDBus/QDBusMetaType>
#include <QtDBus/QDBusObjectPath>

#include <cstdio>
#include <optional>

using namespace kelvane;

namespace {

const char *kindName(SecretStoreError::Kind kind)
{
    switch (kind) {
    case SecretStoreError::Kind::Locked:
        return "locked";
    case SecretStoreError::Kind::Unavailable:
        return "unavailable";
    case SecretStoreError::Kind::Denied:
        return "denied";
    case SecretStoreError::Kind::Failed:
        return "failed";
    }
    return "?";
}

void print(const QString &line)
{
    std::fputs(qPrintable(line + QLatin1Char('\n')), stdout);
    std::fflush(stdout);
}

QString errorLine(const SecretStoreError &error)
{
    return QStringLiteral("error ") + QLatin1String(kindName(error.kind())) + QLatin1Char(' ') + error.description();
}

bool lockDefaultCollection()
{
    QDBusMessage call = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.secrets"), QStringLiteral("/org/freedesktop/secrets"),
        QStringLiteral("org.freedesktop.Secret.Service"), QStringLiteral("Lock"));
    call << QVariant::fromValue(QList<QDBusObjectPath>{QDBusObjectPath("/org/freedesktop/secrets/aliases/default")});
    return QDBusConnection::sessionBus().call(call).type() == QDBusMessage::ReplyMessage;
}

QString searchLine(const QString &service, const QString &account)
{
    using Attributes = QMap<QString, QString>;
    qDBusRegisterMetaType<Attributes>();
    QDBusMessage call = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.secrets"), QStringLiteral("/org/freedesktop/secrets"),
        QStringLiteral("org.freedesktop.Secret.Service"), QStringLiteral("SearchItems"));
    call << QVariant::fromValue(Attributes{{QStringLiteral("user"), account}, {QStringLiteral("server"), service}});
    const QDBusMessage reply = QDBusConnection::sessionBus().call(call);
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().size() != 2)
        return QStringLiteral("search failed");
    return QStringLiteral("unlocked %1 locked %2")
        .arg(qdbus_cast<QList<QDBusObjectPath>>(reply.arguments().at(0)).size())
        .arg(qdbus_cast<QList<QDBusObjectPath>>(reply.arguments().at(1)).size());
}

QCoro::Task<void> runSteps(QStringList steps)
{
    KeychainSecretStore store;
    for (const QString &step : steps) {
        const QStringList f = step.split(QLatin1Char(':'));
        const QString op = f.value(0);
        if (op == QLatin1String("lock")) {
            print(lockDefaultCollection() ? QStringLiteral("locked") : QStringLiteral("lock failed"));
        } else if (op == QLatin1String("search")) {
            print(searchLine(f.value(1), f.value(2)));
        } else if (op == QLatin1String("wait")) {
            // The keyring daemon may return before its secret component has taken the name.
            bool ready = false;
            for (int i = 0; i < 200 && !ready; ++i) {
                ready = QDBusConnection::sessionBus().interface()->isServiceRegistered(QStringLiteral("org.freedesktop.secrets"));
                if (!ready)
                    QThread::msleep(50);
            }
            print(ready ? QStringLiteral("ready") : QStringLiteral("absent"));
        } else if (op == QLatin1String("identity")) {
            auto loading = HostIdentityStore::loadOrCreate(store);
            const HostIdentityStore::Loaded loaded = co_await loading;
            const char *source = "stored";
            switch (loaded.source) {
            case HostIdentityStore::Loaded::Source::stored:
                break;
            case HostIdentityStore::Loaded::Source::created:
                source = "created";
                break;
            case HostIdentityStore::Loaded::Source::unsaved:
                source = "unsaved";
                break;
            case HostIdentityStore::Loaded::Source::memoryOnly:
                source = "memoryOnly";
                break;
            }
            print(QLatin1String(source) + QLatin1Char(' ') + loaded.identity.fingerprint()
                  + (loaded.error ? QLatin1Char(' ') + errorLine(*loaded.error) : QString()));
        } else if (op == QLatin1String("write")) {
            auto writing = store.write(f.value(1), f.value(2), f.mid(3).join(QLatin1Char(':')).toUtf8());
            const std::optional<SecretStoreError> error = co_await writing;
            print(error ? errorLine(*error) : QStringLiteral("ok"));
        } else if (op == QLatin1String("read")) {
            auto reading = store.read(f.value(1), f.value(2));
            const SecretRead read = co_await reading;
            if (read.error)
                print(errorLine(*read.error));
            else if (read.data)
                print(QStringLiteral("value ") + QString::fromUtf8(*read.data));
            else
                print(QStringLiteral("absent"));
        } else if (op == QLatin1String("remove")) {
            auto removing = store.remove(f.value(1), f.value(2));
            const std::optional<SecretStoreError> error = co_await removing;
            print(error ? errorLine(*error) : QStringLiteral("ok"));
        } else {
            print(QStringLiteral("unknown step ") + step);
        }
    }
    QCoreApplication::quit();
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QStringList steps = app.arguments().mid(1);
    std::optional<QCoro::Task<void>> running;
    QTimer::singleShot(0, &app, [&] { running.emplace(runSteps(steps)); });
    return app.exec();
}
