#pragma once

#include "Platform/SecretStore.h"
#include "Transport/DeviceIdentity.h"

#include <QCoro/QCoroTask>

#include <optional>

namespace kelvane {

// The host's remote-access identity, kept in the secret store so that its static key and
// fingerprint stay the same across launches and paired phones keep recognising it.
namespace HostIdentityStore {

inline constexpr const char *kService = "Kelvane";
inline constexpr const char *kAccount = "com.kelvane.host.identity";

struct Loaded
{
    enum class Source {
        stored,     // read from the store
        created,    // none was stored (or the stored blob was unusable): a new one was stored
        unsaved,    // a new one that the store refused to keep; the next start makes another
        memoryOnly, // the store could not be read: a new one for this run, nothing written
    };

    DeviceIdentity identity;
    Source source;
    // The store's error for unsaved and memoryOnly.
    std::optional<SecretStoreError> error;
};

// Never fails. Only an item that is really not there is replaced: a locked or unreachable store
// gives an identity for this run alone and leaves the stored one as it is, so a phone paired with
// it is not orphaned by a passing failure.
[[nodiscard]] QCoro::Task<Loaded> loadOrCreate(SecretStore &store);

} // namespace HostIdentityStore

} // namespace kelvane
