#include "KeychainSecretStore.h"

#include "Async/AsyncLatch.h"

#include <QtCore/QMap>
#include <QtDBus/QDBusArgument>
#include <QtDBus/QDBusConnection>
#include <QtDBus/QDBusMessage>
#include <QtDBus/QDBusMetaType>
#include <QtDBus/QDBusObjectPath>
#include <QtDBus/QDBusPendingCallWatcher>
#include <qt6keychain/keychain.h>

#include <memory>

namespace kelvane {

namespace {

struct JobOutcome
{
    QKeychain::Error error = QKeychain::NoError;
    QString errorText;
    QByteArray data;
};

SecretStoreError storeError(const JobOutcome &outcome)
{
    using Kind = SecretStoreError::Kind;
    switch (outcome.error) {
    case QKeychain::AccessDenied:
    case QKeychain::AccessDeniedByUser:
        return {Kind::Denied, outcome.errorText};
    case QKeychain::NoBackendAvailable:
    case QKeychain::NotImplemented:
        return {Kind::Unavailable, outcome.errorText};
    default:
        break;
    }
    // A missing service shows up as a D-Bus error of the bus itself.
    if (outcome.errorText.contains(QLatin1String("org.freedesktop.secrets"))
        || outcome.errorText.contains(QLatin1String("org.freedesktop.DBus")))
        return {Kind::Unavailable, outcome.errorText};
    return {Kind::Failed, outcome.errorText};
}

// Starts the job and waits for it on the event loop. The job is ours and goes afterwards.
QCoro::Task<JobOutcome> run(QKeychain::Job *job, QString account)
{
    job->setAutoDelete(false);
    job->setInsecureFallback(false);
    job->setKey(account);
    AsyncLatch<JobOutcome> done;
    QObject::connect(job, &QKeychain::Job::finished, job, [done](QKeychain::Job *finished) {
        JobOutcome outcome{finished->error(), finished->errorString(), {}};
        if (auto *reader = qobject_cast<QKeychain::ReadPasswordJob *>(finished))
            outcome.data = reader->binaryData();
        done.set(std::move(outcome));
    });
    job->start();
    auto waiting = done.wait();
    JobOutcome outcome = co_await waiting;
    job->deleteLater();
    co_return outcome;
}

// Whether the service holds a matching item that is locked: qtkeychain's lookup skips those.
// The attributes are the ones qtkeychain stores its items under.
QCoro::Task<bool> lockedItemExists(QString service, QString account)
{
    using Attributes = QMap<QString, QString>;
    static const QMetaType registered = qDBusRegisterMetaType<Attributes>();
    Q_UNUSED(registered);
    QDBusMessage call = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.secrets"), QStringLiteral("/org/freedesktop/secrets"),
        QStringLiteral("org.freedesktop.Secret.Service"), QStringLiteral("SearchItems"));
    call.setAutoStartService(false);
    call << QVariant::fromValue(Attributes{{QStringLiteral("user"), account}, {QStringLiteral("server"), service}});
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected())
        co_return false;
    AsyncLatch<QDBusMessage> replied;
    auto *watcher = new QDBusPendingCallWatcher(bus.asyncCall(call));
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, watcher, [replied](QDBusPendingCallWatcher *w) {
        replied.set(w->reply());
        w->deleteLater();
    });
    auto waiting = replied.wait();
    const QDBusMessage reply = co_await waiting;
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().size() != 2)
        co_return false;
    const auto locked = qdbus_cast<QList<QDBusObjectPath>>(reply.arguments().at(1));
    co_return !locked.isEmpty();
}

SecretStoreError lockedError()
{
    return {SecretStoreError::Kind::Locked, QStringLiteral("unlock the keyring and try again")};
}

} // namespace

QCoro::Task<SecretRead> KeychainSecretStore::read(QString service, QString account)
{
    auto job = run(new QKeychain::ReadPasswordJob(service), account);
    const JobOutcome outcome = co_await job;
    if (outcome.error == QKeychain::NoError)
        co_return SecretRead{outcome.data, std::nullopt};
    if (outcome.error != QKeychain::EntryNotFound)
        co_return SecretRead{std::nullopt, storeError(outcome)};
    auto check = lockedItemExists(service, account);
    const bool locked = co_await check;
    co_return locked ? SecretRead{std::nullopt, lockedError()} : SecretRead{};
}

QCoro::Task<std::optional<SecretStoreError>> KeychainSecretStore::write(QString service, QString account,
                                                                        QByteArray data)
{
    auto *writer = new QKeychain::WritePasswordJob(service);
    writer->setBinaryData(data);
    auto job = run(writer, account);
    const JobOutcome outcome = co_await job;
    if (outcome.error == QKeychain::NoError)
        co_return std::nullopt;
    co_return storeError(outcome);
}

QCoro::Task<std::optional<SecretStoreError>> KeychainSecretStore::remove(QString service, QString account)
{
    auto job = run(new QKeychain::DeletePasswordJob(service), account);
    const JobOutcome outcome = co_await job;
    if (outcome.error != QKeychain::NoError && outcome.error != QKeychain::EntryNotFound)
        co_return storeError(outcome);
    // A locked item may be skipped without an error: it is only gone when the service says so.
    auto check = lockedItemExists(service, account);
    const bool locked = co_await check;
    if (locked)
        co_return lockedError();
    co_return std::nullopt;
}

} // namespace kelvane
