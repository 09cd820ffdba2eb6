#pragma once

#include "ApprovalBars/ApprovalActions.h"
#include "ApprovalBars/ApprovalBarContent.h"

#include <QtCore/QObject>
#include <QtCore/QVariantList>
#include <QtCore/QVariantMap>
#include <QtQml/qqmlregistration.h>

#include <memory>

namespace kelvane {

// The permission bar for one pending request: title, subtitle, at most one card and the
// buttons. Stateless past its request; a press sends that request's fixed decision and returns
// at once, and the bar stays until the store stops listing the request.
class ApprovalBarModel final : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by the approval slot")

    Q_PROPERTY(QString requestID READ requestIDText CONSTANT)
    Q_PROPERTY(QString title READ title CONSTANT)
    Q_PROPERTY(bool hasSubtitle READ hasSubtitle CONSTANT)
    Q_PROPERTY(QString subtitle READ subtitle CONSTANT)
    Q_PROPERTY(QString card READ card CONSTANT)
    Q_PROPERTY(QString detail READ detail CONSTANT)
    Q_PROPERTY(QVariantList buttons READ buttons CONSTANT)
    Q_PROPERTY(QVariantMap conflict READ conflict CONSTANT)
    Q_PROPERTY(QVariantMap hostExec READ hostExec CONSTANT)
    Q_PROPERTY(QVariantMap gitBlock READ gitBlock CONSTANT)
    Q_PROPERTY(QVariantMap shellBlock READ shellBlock CONSTANT)

public:
    ApprovalBarModel(ApprovalRequest request, std::shared_ptr<ApprovalActions> actions, QObject *parent = nullptr);
    // scopes: the allow-always scopes the chat's backend keeps.
    ApprovalBarModel(ApprovalRequest request, std::shared_ptr<ApprovalActions> actions, const QSet<AlwaysScope> &scopes,
                     QObject *parent = nullptr);

    [[nodiscard]] const ApprovalRequest &request() const { return m_request; }
    [[nodiscard]] const ApprovalBarContent &content() const { return m_content; }
    [[nodiscard]] QString requestIDText() const { return m_request.id.rawValue(); }
    [[nodiscard]] const QString &title() const { return m_content.title; }
    [[nodiscard]] bool hasSubtitle() const { return m_content.subtitle.has_value(); }
    [[nodiscard]] QString subtitle() const { return m_content.subtitle.value_or(QString()); }
    [[nodiscard]] QString card() const { return ApprovalBarContent::cardName(m_content.card); }
    [[nodiscard]] const QString &detail() const { return m_content.detail; }
    [[nodiscard]] QVariantList buttons() const; // {label, prominent}
    [[nodiscard]] QVariantMap conflict() const;
    [[nodiscard]] QVariantMap hostExec() const;
    [[nodiscard]] QVariantMap gitBlock() const;
    [[nodiscard]] QVariantMap shellBlock() const;

    // The button at this place in `buttons`; any other index does nothing.
    Q_INVOKABLE void press(int index);
    // The prominent button ("Allow", or "Run anyway" on a conflict); none without one.
    Q_INVOKABLE void pressDefault();

signals:
    // A button was pressed: the decision is on its way.
    void answered();

private:
    static QCoro::Task<void> send(std::shared_ptr<ApprovalActions> actions, ApprovalID id, Decision decision);

    ApprovalRequest m_request;
    ApprovalBarContent m_content;
    std::shared_ptr<ApprovalActions> m_actions;
};

} // namespace kelvane
