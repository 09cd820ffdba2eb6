#pragma once

// Metatypes that several test files put in their data tables or signal spies, declared once and
// ahead of every test source (it is part of the tests' precompiled header): the test files of a
// folder compile together in batches, where a type used by one file and declared by a later one
// fails, as does a second declaration.

#include "Coding/Coding.h"
#include "Domain/AgentEvent.h"
#include "Domain/Approval.h"
#include "Domain/CoreIdentifiers.h"
#include "Domain/JSONValue.h"
#include "Domain/SessionStatus.h"
#include "ProviderStatus/StatusProvider.h"
#include "Records/Session.h"

#include <QtCore/QList>
#include <QtCore/QMetaType>
#include <QtCore/QString>

#include <optional>

Q_DECLARE_METATYPE(std::optional<QString>)
Q_DECLARE_METATYPE(kelvane::SessionStatus)
Q_DECLARE_METATYPE(std::optional<kelvane::TurnDisposition>)
Q_DECLARE_METATYPE(std::optional<kelvane::Session>)
Q_DECLARE_METATYPE(kelvane::Decision)
Q_DECLARE_METATYPE(kelvane::JSONValue)
Q_DECLARE_METATYPE(kelvane::BackendID)
Q_DECLARE_METATYPE(QList<kelvane::AgentEvent>)
Q_DECLARE_METATYPE(QList<kelvane::ApprovalRequest>)
Q_DECLARE_METATYPE(kelvane::StatusProvider)
Q_DECLARE_METATYPE(kelvane::DecodingError::Kind)
