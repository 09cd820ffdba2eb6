#pragma once

#include "Domain/CoreIdentifiers.h"

#include <QtCore/QList>
#include <QtCore/QString>

#include <QCoro/QCoroTask>

#include <functional>

namespace kelvane {

class ProcessHost;

// Whether one agent tool is installed and signed in.
struct ProviderStatus final
{
    BackendID backend = BackendID::claudeCode;
    QString name;       // display name
    QString executable; // the command name that was run
    bool installed = false;
    bool authenticated = false;

    [[nodiscard]] QString id() const { return toRawValue(backend); }
    [[nodiscard]] bool isConnected() const { return installed && authenticated; }
    // "Not installed", "Installed and authenticated" or "Installed, but not signed in".
    [[nodiscard]] QString detail() const;

    friend bool operator==(const ProviderStatus &, const ProviderStatus &) = default;
};

// What asks for the agent tools' state; tests hand in their own.
using ProviderProbe = std::function<QCoro::Task<QList<ProviderStatus>>()>;

namespace ProviderAvailability {

// Claude Code, Codex and Grok Build, in that order. Each tool is run once with "--version"
// (standard input closed, in the temporary folder, output drained); it counts as installed
// unless that ends with 126 or 127. Signed in: a non-blank API key variable, else the tool's
// stored login or credential file. Nobody is contacted; never fails; no time limit.
[[nodiscard]] QCoro::Task<QList<ProviderStatus>> probeAll(ProcessHost &processHost);
// probeAll on a new process host for each call.
[[nodiscard]] ProviderProbe newHostProbe();

} // namespace ProviderAvailability
} // namespace kelvane
