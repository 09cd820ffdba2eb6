#pragma once

#include "AppStore/AppStore.h"
#include "ApprovalBars/ApprovalActions.h"
#include "ApprovalBars/ApprovalBarModel.h"
#include "ApprovalBars/QuestionBarModel.h"
#include "Chat/ChatScreenModel.h"
#include "Domain/Approval.h"

#include <QtCore/QList>
#include <QtCore/QMetaObject>
#include <QtCore/QObject>
#include <QtCore/QPointer>
#include <QtQml/qqmlregistration.h>

#include <memory>

namespace kelvane {

// The slot above the composer: no bar while the open chat has no pending approval, else one
// bar for the oldest: the question bar when the request is the question tool's and its input
// holds questions, the permission bar otherwise. A question bar lives as long as its request's
// id leads the list; a permission bar is rebuilt whenever the leading request changes.
class ApprovalSlotModel : public QObject // not final: QML derives from creatable types
{
    Q_OBJECT
    QML_ELEMENT

    Q_PROPERTY(kelvane::ChatScreenModel *screen READ screen WRITE setScreen NOTIFY screenChanged)
    Q_PROPERTY(QString kind READ kind NOTIFY barChanged) // "none", "approval", "question"
    Q_PROPERTY(kelvane::ApprovalBarModel *approvalBar READ approvalBar NOTIFY barChanged)
    Q_PROPERTY(kelvane::QuestionBarModel *questionBar READ questionBar NOTIFY barChanged)
    // The keys of the bar: Return typed elsewhere never answers, so the keyboard goes to the
    // bar's buttons with this shortcut (or Tab) and presses the focused one.
    Q_PROPERTY(QString shortcut READ shortcut CONSTANT)
    Q_PROPERTY(QString keyHint READ keyHint CONSTANT)

public:
    explicit ApprovalSlotModel(QObject *parent = nullptr);
    ~ApprovalSlotModel() override;

    // The chat screen whose store the slot follows (QML sets it).
    [[nodiscard]] ChatScreenModel *screen() const { return m_screen; }
    void setScreen(ChatScreenModel *screen);

    // Follows the store's open approvals and answers through it (unless actions were set).
    void setStore(AppStore *store);
    [[nodiscard]] AppStore *store() const { return m_store; }
    void setActions(std::shared_ptr<ApprovalActions> actions);

    // The open chat's pending approvals, oldest first.
    void setApprovals(const QList<ApprovalRequest> &approvals);

    [[nodiscard]] QString kind() const;
    static constexpr QLatin1StringView kShortcut{"Alt+A"};
    [[nodiscard]] static QString shortcut() { return QString(kShortcut); }
    // "Press Alt+A, then Return or Space to answer.", beside the buttons
    [[nodiscard]] static QString keyHint();
    [[nodiscard]] ApprovalBarModel *approvalBar() const { return m_approvalBar; }
    [[nodiscard]] QuestionBarModel *questionBar() const { return m_questionBar; }

signals:
    void barChanged();
    void screenChanged();

private:
    void dropBars();

    QPointer<ChatScreenModel> m_screen;
    QPointer<AppStore> m_store;
    QMetaObject::Connection m_storeConnection;
    std::shared_ptr<ApprovalActions> m_actions;
    bool m_ownActions = false; // actions were set explicitly
    ApprovalBarModel *m_approvalBar = nullptr;
    QuestionBarModel *m_questionBar = nullptr;
};

} // namespace kelvane
