/*
 * Lets the user choose and configure the language model: which route is used, the address and
 * model name of each, the remote API key, and whether tool calls are summarized. Edits go into the
 * settings store, and observers set up in the constructor turn setting changes into the changed
 * signal. Coming on screen, a changed address or model name, and a saved or cleared key lead to
 * checkAgain, which asks both endpoints anew. The check and the key operations are coroutines that
 * hold the model through a QPointer and test it after each wait. A generation counter makes an
 * overtaken check stop without writing its result.
 */
#include "IntelligenceTabModel.h"

#include "Base/TextRules.h"
#include "Intelligence/ModelEndpoints.h"
#include "Settings/SettingsKeys.h"
#include "Settings/SettingsRegistry.h"
#include "SettingsWindow/SettingsActions.h"
#include "Util/ErrorText.h"

#include <QtCore/QVariantMap>

namespace kelvane {

namespace K = SettingsKeys;

namespace {

// The setters and getters of both routes share one code path through this lookup and modelKey. Any
// route other than local gets the remote key.
QString addressKey(ModelRoute route)
{
    return route == ModelRoute::local ? QString(K::kIntelligenceLocalEndpoint) : QString(K::kIntelligenceRemoteEndpoint);
}

QString modelKey(ModelRoute route)
{
    return route == ModelRoute::local ? QString(K::kIntelligenceLocalModel) : QString(K::kIntelligenceRemoteModel);
}

// unknown reads the same as checking, so a tab whose first check has not started shows no verdict
// yet.
QString availabilityText(IntelligenceTabModel::Availability availability)
{
    switch (availability) {
    case IntelligenceTabModel::Availability::unknown:
    case IntelligenceTabModel::Availability::checking: return QStringLiteral("Checking…");
    case IntelligenceTabModel::Availability::available: return QStringLiteral("Available");
    case IntelligenceTabModel::Availability::unavailable: return QStringLiteral("Unavailable");
    }
    return {};
}

// Empty while the state is unknown or checking, so an earlier model name or problem does not
// linger beside "Checking…".
QString statusDetail(const IntelligenceTabModel::RouteStatus &status)
{
    if (status.availability == IntelligenceTabModel::Availability::available)
        return QStringLiteral("Model: ") + status.model;
    if (status.availability == IntelligenceTabModel::Availability::unavailable)
        return status.problem;
    return {};
}

} // namespace

// The settings store is held by reference and must outlive this model. No endpoint is asked and no
// secret is read here; that waits until setShown(true).
IntelligenceTabModel::IntelligenceTabModel(SettingsStore &settings, Services services, QObject *parent)
    : QObject(parent)
    , m_settings(settings)
    , m_services(std::move(services))
    , m_summarize(new SettingToggle(settings, QString(K::kSummarizeToolCalls),
                                    QStringLiteral("Summarize tool calls with AI"), QString(), this))
    , m_scope(new SettingChoice(settings, QString(K::kToolSummaryScope), QStringLiteral("AI summarizes"), this))
{
    // The caption depends on the switch position, so it is set once for the initial state and
    // again in the handler below on each change.
    m_summarize->setCaption(summarizeCaption(m_summarize->checked()));
    connect(m_summarize, &SettingToggle::changed, this, [this] {
        m_summarize->setCaption(summarizeCaption(m_summarize->checked()));
        emit changed();
    });
    connect(m_scope, &SettingChoice::changed, this, &IntelligenceTabModel::changed);
    // These observers work whether or not the tab is on screen, so a change to either setting
    // reaches the running program at once.
    for (const QLatin1StringView key : {K::kSummarizeToolCalls, K::kToolSummaryScope})
        settings.observe(QString(key), this, [this] { pushSummaries(); });
    // These only refresh what is displayed. A new check is started by setAddress and setModelName,
    // not by the stored value changing.
    for (const QLatin1StringView key : {K::kIntelligenceModel, K::kIntelligenceLocalEndpoint, K::kIntelligenceLocalModel,
                                        K::kIntelligenceRemoteEndpoint, K::kIntelligenceRemoteModel})
        settings.observe(QString(key), this, [this] { emit changed(); });
    // Read early so that modelOptions and chooseModel know about the battery before the first
    // checkAgain, which reads it again.
    m_hasBattery = m_services.device.hasInternalBattery();
}

IntelligenceTabModel::~IntelligenceTabModel() = default;

QString IntelligenceTabModel::optionLabel(IntelligenceChoice choice)
{
    switch (choice) {
    case IntelligenceChoice::local: return QStringLiteral("On-device (local server)");
    case IntelligenceChoice::remote: return QStringLiteral("Remote model (https endpoint)");
    case IntelligenceChoice::energyAware: return QStringLiteral("Energy Aware");
    case IntelligenceChoice::off: return QStringLiteral("Off (local summary)");
    }
    return {};
}

QString IntelligenceTabModel::caption(IntelligenceChoice choice)
{
    switch (choice) {
    case IntelligenceChoice::local:
        return QStringLiteral("Runs on a model server on this machine, reached on loopback only. Private and offline.");
    case IntelligenceChoice::remote:
        return QStringLiteral("A model at the remote https endpoint below; prompts leave this machine, and it needs a "
                              "network connection.");
    case IntelligenceChoice::energyAware:
        return QStringLiteral("The local server while plugged into wall power, and the remote model on battery. "
                              "Laptops only.");
    case IntelligenceChoice::off:
        return QStringLiteral("No model — a quick locally-assembled summary, and randomly named chats.");
    }
    return {};
}

QString IntelligenceTabModel::scopeCaption()
{
    return QStringLiteral("Read calls always collapse to a plain merged list (“Read x, y, z”) and are never "
                          "AI-summarized.");
}

QString IntelligenceTabModel::localCaption()
{
    return QStringLiteral("An OpenAI-compatible server you run on this machine, such as llama.cpp's server or Ollama, "
                          "at a loopback address (127.0.0.1, ::1 or localhost). While your server isn't running, "
                          "another user of this computer could listen on its port and receive the prompts.");
}

QString IntelligenceTabModel::remoteCaption()
{
    return QStringLiteral("An OpenAI-compatible endpoint, https only. Its API key is kept in the desktop's secret "
                          "store for that endpoint's host only, and not shown again once saved; an address on another "
                          "host asks for its own key.");
}

QString IntelligenceTabModel::summarizeCaption(bool on)
{
    return on ? QStringLiteral("Consecutive calls always merge into one line per tool (“Read a, b from dir/”); with "
                               "this on, eligible lines are rephrased by the language model. Click a block to expand "
                               "the individual calls.")
              : QStringLiteral("Consecutive calls still merge into one line per tool (“Read a, b from dir/”) — turn "
                               "this on to let the language model rephrase them.");
}

// The rows keep the order of IntelligenceChoices::all(), because modelIndex and chooseModel use
// positions in that same list. Energy Aware is therefore disabled without a battery, not left out,
// which would shift the indexes after it.
QVariantList IntelligenceTabModel::modelOptions() const
{
    QVariantList list;
    for (const IntelligenceChoice choice : IntelligenceChoices::all())
        list << QVariantMap{{QStringLiteral("label"), optionLabel(choice)},
                            {QStringLiteral("enabled"), choice != IntelligenceChoice::energyAware || m_hasBattery}};
    return list;
}

int IntelligenceTabModel::modelIndex() const
{
    // By the exact raw value; an absent key is the default choice.
    const QString stored = m_settings.stringValue(QString(K::kIntelligenceModel)).value_or(QStringLiteral("onDevice"));
    const QList<IntelligenceChoice> &all = IntelligenceChoices::all();
    for (qsizetype i = 0; i < all.size(); ++i) {
        if (IntelligenceChoices::rawValue(all.at(i)) == stored)
            return static_cast<int>(i);
    }
    // The stored text matches no choice, so no row is selected. Callers must not use the result as
    // a list position without checking it.
    return -1;
}

QString IntelligenceTabModel::modelCaption() const
{
    return caption(IntelligenceChoices::current(m_settings));
}

// An index outside the list, such as the -1 of modelIndex, is ignored, and so is Energy Aware
// without a battery, even if the view lets it through. Nothing is emitted here: the constructor's
// observer of this key does that.
void IntelligenceTabModel::chooseModel(int index)
{
    const QList<IntelligenceChoice> &all = IntelligenceChoices::all();
    if (index < 0 || index >= all.size())
        return;
    const IntelligenceChoice choice = all.at(index);
    if (choice == IntelligenceChoice::energyAware && !m_hasBattery)
        return;
    (void)m_settings.setString(QString(K::kIntelligenceModel), IntelligenceChoices::rawValue(choice));
}

QString IntelligenceTabModel::localAddress() const
{
    return SettingsRegistry::readString(m_settings, addressKey(ModelRoute::local));
}

QString IntelligenceTabModel::localModel() const
{
    return SettingsRegistry::readString(m_settings, modelKey(ModelRoute::local));
}

QString IntelligenceTabModel::remoteAddress() const
{
    return SettingsRegistry::readString(m_settings, addressKey(ModelRoute::remote));
}

QString IntelligenceTabModel::remoteModel() const
{
    return SettingsRegistry::readString(m_settings, modelKey(ModelRoute::remote));
}

void IntelligenceTabModel::setLocalAddress(const QString &text)
{
    setAddress(ModelRoute::local, text);
}

void IntelligenceTabModel::setRemoteAddress(const QString &text)
{
    setAddress(ModelRoute::remote, text);
}

void IntelligenceTabModel::setLocalModel(const QString &text)
{
    setModelName(ModelRoute::local, text);
}

void IntelligenceTabModel::setRemoteModel(const QString &text)
{
    setModelName(ModelRoute::remote, text);
}

// Stores a trimmed address, removes the setting when the text is blank, or records why the address
// was refused. A refused address leaves the stored one in place, so the error describes the text
// just entered while the checks go on using the earlier address.
void IntelligenceTabModel::setAddress(ModelRoute route, const QString &text)
{
    const QString trimmed = TextRules::trimmedWhiteSpaceAndNewlines(text);
    QString &error = route == ModelRoute::local ? m_localError : m_remoteError;
    // Taken before any write, so that the comparison at the end sees the effect of this call
    // alone.
    const QString before = SettingsRegistry::readString(m_settings, addressKey(route));
    QString refusal;
    if (trimmed.isEmpty())
        (void)m_settings.remove(addressKey(route));
    else if (const std::optional<QString> why = LanguageModel::endpointError(route, trimmed))
        refusal = *why;
    else
        (void)m_settings.setString(addressKey(route), trimmed);
    // An accepted or blank text gives an empty refusal, which clears an error left by an earlier
    // attempt.
    if (refusal != error) {
        error = refusal;
        emit changed();
    }
    // Read back instead of assuming the write worked: a refusal, a failed write or the same
    // address again all leave the value equal, and then no check is started.
    const QString after = SettingsRegistry::readString(m_settings, addressKey(route));
    if (after == before)
        return;
    // The key shown as saved is the new host's.
    if (route == ModelRoute::remote && m_shown
        && ModelAPIKeyStore::account(after) != ModelAPIKeyStore::account(before))
        runStoredFlag(QPointer(this));
    // Runs for either route. It also raises the generation, so a check still waiting on the old
    // address cannot report its answer for the new one.
    checkAgain();
}

// Works like setAddress but without validation or an error text: any name that is not blank is
// stored, and a wrong one can only show up in the endpoint's answer.
void IntelligenceTabModel::setModelName(ModelRoute route, const QString &text)
{
    const QString trimmed = TextRules::trimmedWhiteSpaceAndNewlines(text);
    const QString before = SettingsRegistry::readString(m_settings, modelKey(route));
    if (trimmed.isEmpty())
        (void)m_settings.remove(modelKey(route));
    else
        (void)m_settings.setString(modelKey(route), trimmed);
    if (SettingsRegistry::readString(m_settings, modelKey(route)) != before)
        checkAgain();
}

bool IntelligenceTabModel::hasText(const QString &draft)
{
    return !TextRules::isBlank(draft);
}

bool IntelligenceTabModel::showsScope() const
{
    return m_summarize->checked();
}

// The note needs both the switch on and the scope stored as exactly "all"; an absent scope counts
// as not all.
bool IntelligenceTabModel::showsCapabilityNote() const
{
    return showsScope() && m_settings.stringValue(QString(K::kToolSummaryScope)) == QLatin1String("all");
}

QString IntelligenceTabModel::capabilityNote() const
{
    QString note = QStringLiteral("Summarizing every tool call runs the model far more often — heavy work best suited "
                                  "to a local model server. ");
    // Tested before the availability, because a route without an address is also marked
    // unavailable and would otherwise be described as configured but not answering.
    if (localAddress().isEmpty())
        return note + QStringLiteral("No local server is configured.");
    switch (m_local.availability) {
    case Availability::available: return note + QStringLiteral("A local server is configured and answering.");
    case Availability::unavailable: return note + QStringLiteral("A local server is configured but not answering.");
    case Availability::unknown:
    case Availability::checking: return note + QStringLiteral("Checking the local server…");
    }
    return note;
}

// The hourglass needs an address. Without one the warning triangle shows even while a check is
// under way, in line with the text of capabilityNote.
QString IntelligenceTabModel::capabilityIcon() const
{
    if (!localAddress().isEmpty() && (m_local.availability == Availability::checking || m_local.availability == Availability::unknown))
        return QStringLiteral("hourglass");
    return capabilityWarning() ? QStringLiteral("exclamationmark.triangle.fill") : QStringLiteral("checkmark.seal");
}

bool IntelligenceTabModel::capabilityWarning() const
{
    return localAddress().isEmpty() || m_local.availability == Availability::unavailable;
}

QVariantList IntelligenceTabModel::statusRows() const
{
    const auto row = [](const QString &title, const QString &value, const QString &detail) {
        return QVariantMap{{QStringLiteral("title"), title}, {QStringLiteral("value"), value},
                           {QStringLiteral("detail"), detail}};
    };
    QVariantList rows{row(QStringLiteral("On-device model"), availabilityText(m_local.availability), statusDetail(m_local)),
                      row(QStringLiteral("Remote model"), availabilityText(m_remote.availability), statusDetail(m_remote))};
    // Machines without a battery get two rows, others three. The value comes from readDevice and
    // is empty until the first checkAgain.
    if (m_hasBattery)
        rows << row(QStringLiteral("Energy Aware"), m_energyValue, QString());
    return rows;
}

bool IntelligenceTabModel::checking() const
{
    return m_local.availability == Availability::checking || m_remote.availability == Availability::checking;
}

// Repeating the current state does nothing, so only a real change to shown starts the reads.
// Hiding the tab does not cancel work already under way; its results are still written.
void IntelligenceTabModel::setShown(bool shown)
{
    if (shown == m_shown)
        return;
    m_shown = shown;
    if (!shown)
        return;
    pushSummaries();
    runStoredFlag(QPointer(this));
    checkAgain();
}

// While the tab is hidden the new store is only kept, and the next setShown(true) reads it. On
// screen, both the stored flag and the check are renewed, since the remote check takes its key
// from this store.
void IntelligenceTabModel::setSecretStore(std::shared_ptr<SecretStore> secrets)
{
    m_services.secrets = std::move(secrets);
    if (m_shown) {
        runStoredFlag(QPointer(this));
        checkAgain();
    }
}

// Called by the observers and each time the tab is shown. Any scope other than exactly "all",
// including none stored, is passed on as bashOnly.
void IntelligenceTabModel::pushSummaries()
{
    if (!m_services.actions)
        return;
    const bool on = SettingsRegistry::readBool(m_settings, QString(K::kSummarizeToolCalls));
    const bool all = m_settings.stringValue(QString(K::kToolSummaryScope)) == QLatin1String("all");
    m_services.actions->setToolCallSummaries(on, all ? ToolSummaryScope::all : ToolSummaryScope::bashOnly);
}

// Emits nothing itself; checkAgain calls it just before its own changed signal.
void IntelligenceTabModel::readDevice()
{
    m_hasBattery = m_services.device.hasInternalBattery();
    // The battery is looked up again for the value: it may have gone in between.
    if (!m_services.device.hasInternalBattery())
        m_energyValue = QStringLiteral("Laptops only");
    else if (m_services.device.onACPower())
        m_energyValue = QStringLiteral("On power — using the local server");
    else
        m_energyValue = QStringLiteral("On battery — using the remote model");
}

// Both routes are set to checking before runCheck is called, and that order matters: a QCoro task
// starts running at once, so a route without an address gets its result before the call returns,
// and a later reset would wipe it out.
void IntelligenceTabModel::checkAgain()
{
    readDevice();
    m_local = {Availability::checking, {}, {}};
    m_remote = {Availability::checking, {}, {}};
    emit changed();
    runCheck(QPointer(this), ++m_generation);
}

// Asks the local route first and then the remote one, so the remote row stays at checking until
// the local result is in. After each wait it stops if the model is gone or a newer check has
// begun. For example, if run 4 is waiting when checkAgain raises the generation to 5, run 4
// resumes, sees 5 and returns without touching either status.
QCoro::Task<void> IntelligenceTabModel::runCheck(QPointer<IntelligenceTabModel> self, quint64 generation)
{
    for (const ModelRoute route : {ModelRoute::local, ModelRoute::remote}) {
        ModelEndpoint endpoint = StoredModelEndpoints::configured(self->m_settings, route);
        // Starts as unavailable, so the branches that never reach a model need to fill in only the
        // problem.
        RouteStatus status{Availability::unavailable, {}, {}};
        if (endpoint.url.isEmpty()) {
            status.problem = QStringLiteral("No address set.");
        } else if (const std::optional<QString> why = LanguageModel::endpointError(route, endpoint.url)) {
            // Validated again here because the address comes from the settings and need not have
            // passed through setAddress.
            status.problem = *why;
        } else if (!self->m_services.client) {
            status.problem = QStringLiteral("No model client is available.");
        } else {
            // This own reference keeps the client alive across the waits, even if the model is
            // destroyed meanwhile.
            std::shared_ptr<LanguageModelClient> client = self->m_services.client;
            // Only the remote route looks up a key here.
            if (route == ModelRoute::remote && self->m_services.secrets) {
                ModelAPIKeyStore keys(self->m_services.secrets, endpoint.url);
                auto loading = keys.load();
                const ModelAPIKeyStore::Load key = co_await loading;
                if (!self || self->m_generation != generation)
                    co_return;
                // A missing key and a failed load both become an empty key, and the endpoint is
                // still asked. A failure of the store is shown through runStoredFlag instead.
                endpoint.apiKey = key.key.value_or(QString());
            }
            auto asking = client->availability(endpoint);
            const ModelAvailability answer = co_await asking;
            if (!self || self->m_generation != generation)
                co_return;
            status.availability = answer.available ? Availability::available : Availability::unavailable;
            status.model = answer.model;
            // An available route has no problem text. An unavailable one always gets some, with a
            // general sentence when the client gave no reason.
            status.problem = answer.available    ? QString()
                             : answer.problem.isEmpty() ? QStringLiteral("The endpoint did not answer.")
                                                        : ErrorText::endingWithStop(answer.problem);
        }
        (route == ModelRoute::local ? self->m_local : self->m_remote) = status;
        // Emitted once per route, so the local result shows without waiting for the remote one.
        emit self->changed();
    }
}

void IntelligenceTabModel::setProblem(const std::optional<SecretStoreError> &error)
{
    if (m_secrets.setError(error))
        emit changed();
}

// Each secret operation calls this before its first wait and end() after it. If the model is
// destroyed in between, end() is skipped, as the activity state has gone with it.
void IntelligenceTabModel::begin()
{
    if (m_secrets.begin())
        emit changed();
}

void IntelligenceTabModel::end()
{
    if (m_secrets.end())
        emit changed();
}

// Finds out whether a key is stored for the current remote address and keeps only that yes or no;
// the loaded key itself is dropped when the coroutine ends. Without a store it sets the problem
// text and returns without becoming busy.
QCoro::Task<void> IntelligenceTabModel::runStoredFlag(QPointer<IntelligenceTabModel> self)
{
    if (!self->m_services.secrets) {
        self->m_keyStored = false;
        (void)self->m_secrets.setProblem(QStringLiteral("No keyring is running (Secret Service), so the API key cannot be saved."));
        emit self->changed();
        co_return;
    }
    self->begin();
    ModelAPIKeyStore keys(self->m_services.secrets, self->remoteAddress());
    auto loading = keys.load();
    const ModelAPIKeyStore::Load load = co_await loading;
    if (!self)
        co_return;
    self->end();
    // Also called after a successful load, where the empty error takes the place of an earlier
    // one.
    self->setProblem(load.error);
    const bool stored = load.key.has_value();
    if (stored != self->m_keyStored) {
        self->m_keyStored = stored;
        emit self->changed();
    }
}

// Does nothing while another secret operation is under way, for a blank draft, or without a store.
// runSaveKey relies on this, as it does not test for the store itself.
void IntelligenceTabModel::saveKey(const QString &draft)
{
    if (!busy() && hasText(draft) && m_services.secrets)
        runSaveKey(QPointer(this), draft);
}

// The key is taken by value because the coroutine outlives the call that started it, and a
// reference to the caller's draft could dangle after the first wait.
QCoro::Task<void> IntelligenceTabModel::runSaveKey(QPointer<IntelligenceTabModel> self, QString key)
{
    self->begin();
    ModelAPIKeyStore keys(self->m_services.secrets, self->remoteAddress());
    auto saving = keys.save(std::move(key));
    const std::optional<SecretStoreError> error = co_await saving;
    if (!self)
        co_return;
    self->end();
    self->setProblem(error);
    // Sent only on success, so the view can tell a stored key from a failed attempt.
    if (!error)
        emit self->keySaved();
    // Reads the flag back from the store instead of assuming it. It brackets itself with begin()
    // and end(), so this operation has already called its own end().
    co_await runStoredFlag(self);
    // The model is tested again because the line above was another wait. A failed save starts no
    // new check.
    if (self && !error)
        self->checkAgain();
}

void IntelligenceTabModel::clearKey()
{
    if (!busy() && m_services.secrets)
        runClearKey(QPointer(this));
}

// Follows the steps of runSaveKey without a signal of its own. After a successful removal the
// remote endpoint is asked again, so its row shows how it answers without the key.
QCoro::Task<void> IntelligenceTabModel::runClearKey(QPointer<IntelligenceTabModel> self)
{
    self->begin();
    ModelAPIKeyStore keys(self->m_services.secrets, self->remoteAddress());
    auto clearing = keys.clear();
    const std::optional<SecretStoreError> error = co_await clearing;
    if (!self)
        co_return;
    self->end();
    self->setProblem(error);
    co_await runStoredFlag(self);
    if (self && !error)
        self->checkAgain();
}

} // namespace kelvane
