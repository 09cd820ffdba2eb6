/*
 * Reads the host's identity from the secret store, or generates and saves a new one when no usable
 * blob is there. The result carries an identity on each path, with its source and any store error.
 */
#include "HostIdentityStore.h"

#include "Base/KelvaneLog.h"

namespace kelvane::HostIdentityStore {

QCoro::Task<Loaded> loadOrCreate(SecretStore &store)
{
    const QString service = QString::fromLatin1(kService);
    const QString account = QString::fromLatin1(kAccount);
    auto reading = store.read(service, account);
    const SecretRead read = co_await reading;
    // A failed read does not show whether an item exists, so this returns before the write that
    // could replace it.
    if (read.error) {
        qCWarning(lcKelvane) << "host identity unreadable; using one for this run only:" << read.error->description();
        co_return Loaded{DeviceIdentity::generate(), Loaded::Source::memoryOnly, read.error};
    }
    // The size is checked before importing; a blob of another length falls through and is
    // overwritten below.
    if (read.data && read.data->size() == DeviceIdentity::kBlobSize)
        co_return Loaded{DeviceIdentity::importRaw(*read.data), Loaded::Source::stored, std::nullopt};
    if (read.data)
        qCWarning(lcKelvane) << "stored host identity has" << read.data->size() << "bytes; replacing it";

    DeviceIdentity identity = DeviceIdentity::generate();
    auto writing = store.write(service, account, identity.exportRaw().toByteArray());
    const std::optional<SecretStoreError> error = co_await writing;
    if (error) {
        qCWarning(lcKelvane) << "host identity not stored:" << error->description();
        co_return Loaded{std::move(identity), Loaded::Source::unsaved, error};
    }
    co_return Loaded{std::move(identity), Loaded::Source::created, std::nullopt};
}

} // namespace kelvane::HostIdentityStore
