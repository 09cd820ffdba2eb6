/*
 * Keeps the slot's one bar in step with the open approvals of a store. A screen supplies its
 * store, the store's change signal leads to setApprovals(), and that compares the first request
 * with the current bar and keeps or replaces it. barChanged() then tells QML to read the kind and
 * the bar pointers again. A bar takes its actions when it is built, so the actions have to be in
 * place before the approvals arrive.
 */
#include "ApprovalSlotModel.h"

#include "AppStore/AppStore.h"
#include "ApprovalBars/StoreApprovalActions.h"
#include "Approvals/AskUserQuestion.h"

namespace kelvane {

ApprovalSlotModel::ApprovalSlotModel(QObject *parent) : QObject(parent) {}

ApprovalSlotModel::~ApprovalSlotModel() = default;

void ApprovalSlotModel::setScreen(ChatScreenModel *screen)
{
    if (m_screen == screen)
        return;
    m_screen = screen;
    setStore(screen ? &screen->store() : nullptr);
    emit screenChanged();
}

void ApprovalSlotModel::setStore(AppStore *store)
{
    if (m_store == store)
        return;
    // The old store must be disconnected first, or its later changes would still refresh this
    // slot.
    QObject::disconnect(m_storeConnection);
    m_store = store;
    // The store and the actions are both set before setApprovals() runs below, because a bar built
    // there reads its scopes from the one and keeps the other.
    if (!m_ownActions)
        m_actions = store ? std::make_shared<StoreApprovalActions>(*store) : nullptr;
    if (store) {
        m_storeConnection = connect(store, &AppStore::openApprovalsChanged, this,
                                    [this] { setApprovals(m_store ? m_store->openApprovals() : QList<ApprovalRequest>()); });
        setApprovals(store->openApprovals());
    } else {
        setApprovals({});
    }
}

void ApprovalSlotModel::setActions(std::shared_ptr<ApprovalActions> actions)
{
    // A bar that is already showing keeps the actions it was built with. From here on setStore()
    // leaves m_actions alone, even when they are null.
    m_actions = std::move(actions);
    m_ownActions = true;
}

QString ApprovalSlotModel::kind() const
{
    if (m_questionBar)
        return QStringLiteral("question");
    if (m_approvalBar)
        return QStringLiteral("approval");
    return QStringLiteral("none");
}

void ApprovalSlotModel::dropBars()
{
    // QML may still hold the old bar for the rest of this frame.
    if (m_approvalBar)
        m_approvalBar->deleteLater();
    if (m_questionBar)
        m_questionBar->deleteLater();
    // Cleared at once, so the getters stop handing out bars that are only waiting for deletion.
    m_approvalBar = nullptr;
    m_questionBar = nullptr;
}

void ApprovalSlotModel::setApprovals(const QList<ApprovalRequest> &approvals)
{
    if (approvals.isEmpty()) {
        if (!m_approvalBar && !m_questionBar)
            return;
        dropBars();
        emit barChanged();
        return;
    }
    const ApprovalRequest &first = approvals.first();
    std::vector<AskUserQuestion::Question> questions;
    if (first.toolName == AskUserQuestion::kToolName)
        questions = AskUserQuestion::questions(first.input);

    if (!questions.empty()) {
        // Compared by id alone, because a rebuild would lose the user's ticks, typed text and
        // step. The permission bar holds no such input and is compared by the whole request.
        if (m_questionBar && m_questionBar->request().id == first.id)
            return;
        dropBars();
        m_questionBar = new QuestionBarModel(first, std::move(questions), m_actions, this);
    } else {
        if (m_approvalBar && m_approvalBar->request() == first)
            return;
        dropBars();
        // The open chat's approvals: its backend says which allow-always it keeps.
        const std::optional<SessionID> chat = m_store ? m_store->openSessionID() : std::nullopt;
        // chat is set only when m_store was not null, which makes the calls on m_store valid here.
        const QSet<AlwaysScope> scopes = chat && m_store->controller(*chat) ? m_store->allowAlwaysScopes(*chat)
                                                                            : ApprovalBarContent::allScopes();
        m_approvalBar = new ApprovalBarModel(first, m_actions, scopes, this);
    }
    emit barChanged();
}

QString ApprovalSlotModel::keyHint()
{
    return QStringLiteral("Press ") + shortcut() + QStringLiteral(", then Return or Space to answer.");
}

} // namespace kelvane
