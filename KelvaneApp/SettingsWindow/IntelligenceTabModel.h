#pragma once

#include "Intelligence/IntelligenceChoice.h"
#include "Platform/DeviceFacts.h"
#include "Platform/LanguageModel.h"
#include "Platform/SecretStore.h"
#include "SettingsWindow/SecretStoreActivity.h"
#include "SettingsWindow/SettingControls.h"

#include <QtCore/QObject>
#include <QtCore/QPointer>
#include <QtCore/QString>
#include <QtCore/QVariantList>
#include <QtQml/qqmlregistration.h>

#include <QCoro/QCoroTask>

#include <memory>
#include <optional>

namespace kelvane {

class SettingsActions;

// The Intelligence tab: which language model writes titles, summaries and classifications, the
// two endpoints behind the choices (a server on this machine, reached on loopback only, and a
// remote https endpoint whose API key lives only in the secret store), whether and how far tool
// calls are rephrased by the model, and what the machine offers: each model's availability
// (its endpoint answers its model list), the power source the energy-aware choice follows,
// and whether a local server is configured and answering. The facts are read when the tab
// comes on screen and when the user asks again; nothing polls.
//
// The API key reaches this model only as the argument of saveKey() and is kept nowhere here:
// once saved it shows only as "API key saved".
class IntelligenceTabModel final : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by the settings window")

    // Each option: {label, enabled}; in the stored values' order.
    Q_PROPERTY(QVariantList modelOptions READ modelOptions NOTIFY changed)
    // -1 when the stored value names no choice.
    Q_PROPERTY(int modelIndex READ modelIndex NOTIFY changed)
    Q_PROPERTY(QString modelCaption READ modelCaption NOTIFY changed)

    Q_PROPERTY(QString localAddress READ localAddress NOTIFY changed)
    // An empty address field says it is not set: an example in grey alone looks set, and is not used.
    Q_PROPERTY(QString localAddressPlaceholder READ localAddressPlaceholder CONSTANT)
    Q_PROPERTY(QString remoteAddressPlaceholder READ remoteAddressPlaceholder CONSTANT)
    Q_PROPERTY(QString localModel READ localModel NOTIFY changed)
    Q_PROPERTY(QString localError READ localError NOTIFY changed)
    Q_PROPERTY(QString remoteAddress READ remoteAddress NOTIFY changed)
    Q_PROPERTY(QString remoteModel READ remoteModel NOTIFY changed)
    Q_PROPERTY(QString remoteError READ remoteError NOTIFY changed)
    Q_PROPERTY(bool keyStored READ keyStored NOTIFY changed)
    Q_PROPERTY(bool busy READ busy NOTIFY changed)
    Q_PROPERTY(QString secretsProblem READ secretsProblem NOTIFY changed)

    Q_PROPERTY(kelvane::SettingToggle *summarize READ summarize CONSTANT)
    Q_PROPERTY(kelvane::SettingChoice *scope READ scope CONSTANT)
    Q_PROPERTY(bool showsScope READ showsScope NOTIFY changed)
    Q_PROPERTY(bool showsCapabilityNote READ showsCapabilityNote NOTIFY changed)
    Q_PROPERTY(QString capabilityNote READ capabilityNote NOTIFY changed)
    Q_PROPERTY(QString capabilityIcon READ capabilityIcon NOTIFY changed)
    Q_PROPERTY(bool capabilityWarning READ capabilityWarning NOTIFY changed)

    // Each row: {title, value, detail}.
    Q_PROPERTY(QVariantList statusRows READ statusRows NOTIFY changed)
    Q_PROPERTY(bool checking READ checking NOTIFY changed)

    Q_PROPERTY(QString scopeCaption READ scopeCaption CONSTANT)
    Q_PROPERTY(QString localCaption READ localCaption CONSTANT)
    Q_PROPERTY(QString remoteCaption READ remoteCaption CONSTANT)

public:
    [[nodiscard]] static QString localAddressPlaceholder()
    {
        return QStringLiteral("Not set \u2014 e.g. http://127.0.0.1:8080/v1");
    }
    [[nodiscard]] static QString remoteAddressPlaceholder()
    {
        return QStringLiteral("Not set \u2014 e.g. https://models.example.com/v1");
    }
    struct Services
    {
        std::shared_ptr<SettingsActions> actions;
        std::shared_ptr<LanguageModelClient> client; // none: every model counts as unavailable
        std::shared_ptr<SecretStore> secrets;        // none: the tab says no secret store is available
        DeviceFacts device;
    };

    enum class Availability { unknown, checking, available, unavailable };
    struct RouteStatus
    {
        Availability availability = Availability::unknown;
        QString model;   // the model requests name, when available
        QString problem; // why not, when unavailable
    };

    IntelligenceTabModel(SettingsStore &settings, Services services, QObject *parent = nullptr);
    ~IntelligenceTabModel() override;

    [[nodiscard]] static QString optionLabel(IntelligenceChoice choice);
    [[nodiscard]] static QString caption(IntelligenceChoice choice);
    [[nodiscard]] static QString scopeCaption();
    [[nodiscard]] static QString localCaption();
    [[nodiscard]] static QString remoteCaption();
    [[nodiscard]] static QString summarizeCaption(bool on);

    [[nodiscard]] QVariantList modelOptions() const;
    [[nodiscard]] int modelIndex() const;
    [[nodiscard]] QString modelCaption() const;
    // Whether the energy-aware choice can be picked, as read when the tab came on screen.
    [[nodiscard]] bool energyAwareEnabled() const { return m_hasBattery; }

    [[nodiscard]] QString localAddress() const;
    [[nodiscard]] QString localModel() const;
    [[nodiscard]] const QString &localError() const { return m_localError; }
    [[nodiscard]] QString remoteAddress() const;
    [[nodiscard]] QString remoteModel() const;
    [[nodiscard]] const QString &remoteError() const { return m_remoteError; }
    [[nodiscard]] bool keyStored() const { return m_keyStored; }
    [[nodiscard]] bool busy() const { return m_secrets.busy(); }
    [[nodiscard]] const QString &secretsProblem() const { return m_secrets.problem(); }

    [[nodiscard]] SettingToggle *summarize() const { return m_summarize; }
    [[nodiscard]] SettingChoice *scope() const { return m_scope; }
    [[nodiscard]] bool showsScope() const;
    [[nodiscard]] bool showsCapabilityNote() const;
    [[nodiscard]] QString capabilityNote() const;
    [[nodiscard]] QString capabilityIcon() const;
    [[nodiscard]] bool capabilityWarning() const;

    [[nodiscard]] QVariantList statusRows() const;
    [[nodiscard]] const RouteStatus &status(ModelRoute route) const
    {
        return route == ModelRoute::local ? m_local : m_remote;
    }
    [[nodiscard]] bool checking() const;

    // Each time the tab comes on screen: the summary settings are pushed into the store, the
    // machine's facts read and both endpoints asked again.
    void setShown(bool shown);
    [[nodiscard]] bool shown() const { return m_shown; }
    void setSecretStore(std::shared_ptr<SecretStore> secrets);

    // An index outside the options, or the energy-aware one on a machine without a battery,
    // does nothing.
    Q_INVOKABLE void chooseModel(int index);
    // Blank removes the address; one the route cannot take is refused with its reason and the
    // stored address stays. A stored change asks the endpoint again.
    Q_INVOKABLE void setLocalAddress(const QString &text);
    Q_INVOKABLE void setRemoteAddress(const QString &text);
    // Blank names the first model the endpoint lists.
    Q_INVOKABLE void setLocalModel(const QString &text);
    Q_INVOKABLE void setRemoteModel(const QString &text);
    Q_INVOKABLE static bool hasText(const QString &draft);
    // Stores the trimmed key in the secret store; keySaved when stored.
    Q_INVOKABLE void saveKey(const QString &draft);
    Q_INVOKABLE void clearKey();
    // Reads the facts and asks both endpoints again.
    Q_INVOKABLE void checkAgain();

signals:
    void changed();
    void keySaved();

private:
    void pushSummaries();
    void readDevice();
    void setAddress(ModelRoute route, const QString &text);
    void setModelName(ModelRoute route, const QString &text);
    void setProblem(const std::optional<SecretStoreError> &error);
    void begin();
    void end();

    static QCoro::Task<void> runCheck(QPointer<IntelligenceTabModel> self, quint64 generation);
    static QCoro::Task<void> runStoredFlag(QPointer<IntelligenceTabModel> self);
    static QCoro::Task<void> runSaveKey(QPointer<IntelligenceTabModel> self, QString key);
    static QCoro::Task<void> runClearKey(QPointer<IntelligenceTabModel> self);

    SettingsStore &m_settings;
    Services m_services;
    SettingToggle *m_summarize;
    SettingChoice *m_scope;
    bool m_shown = false;
    bool m_hasBattery = false;
    QString m_energyValue; // the Energy Aware row, read with the battery
    QString m_localError;
    QString m_remoteError;
    bool m_keyStored = false;
    SecretStoreActivity m_secrets{QStringLiteral("The API key is kept only there, so nothing is saved until it answers.")};
    RouteStatus m_local;
    RouteStatus m_remote;
    quint64 m_generation = 0;
};

} // namespace kelvane
