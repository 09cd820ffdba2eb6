/*
 * Presents one request's computed content to QML and turns button presses into decisions. The
 * content is worked out once, in the constructor, and the map getters convert its optional blocks
 * on each read, giving an empty map for a block that is not set. A press goes by index to the
 * decision stored with that button, is sent through a coroutine nobody waits for, and is followed
 * at once by answered().
 */
#include "ApprovalBarModel.h"

#include "ApprovalBars/HostExecApprovalCard.h"
#include "TranscriptView/CommandCards.h"

namespace kelvane {

ApprovalBarModel::ApprovalBarModel(ApprovalRequest request, std::shared_ptr<ApprovalActions> actions, QObject *parent)
    : ApprovalBarModel(std::move(request), std::move(actions), ApprovalBarContent::allScopes(), parent)
{
}

// The content is built from m_request, since the parameter has been moved from by then. This
// relies on m_request being declared before m_content in the class.
ApprovalBarModel::ApprovalBarModel(ApprovalRequest request, std::shared_ptr<ApprovalActions> actions,
                                   const QSet<AlwaysScope> &scopes, QObject *parent)
    : QObject(parent)
    , m_request(std::move(request))
    , m_content(ApprovalBarContent::of(m_request, scopes))
    , m_actions(std::move(actions))
{
}

QVariantList ApprovalBarModel::buttons() const
{
    // Keeps the order of m_content.buttons, because press() takes an index into this list.
    QVariantList list;
    for (const ApprovalButton &button : m_content.buttons)
        list.append(
            QVariantMap{{QStringLiteral("label"), button.label}, {QStringLiteral("prominent"), button.prominent}});
    return list;
}

QVariantMap ApprovalBarModel::conflict() const
{
    if (!m_content.hostCommandConflict)
        return {};
    QVariantList others;
    for (const HostCommandConflictInfo::Other &other : m_content.hostCommandConflict->others)
        others.append(QVariantMap{{QStringLiteral("identity"), other.identity()},
                                  {QStringLiteral("session"), other.session},
                                  {QStringLiteral("command"), other.command},
                                  {QStringLiteral("reason"), other.reason}});
    return {{QStringLiteral("command"), m_content.hostCommandConflict->command}, {QStringLiteral("others"), others}};
}

QVariantMap ApprovalBarModel::hostExec() const
{
    if (!m_content.hostExecCommand)
        return {};
    return HostExecApprovalCard::of(*m_content.hostExecCommand, m_request.toolName).toVariant();
}

QVariantMap ApprovalBarModel::gitBlock() const
{
    if (!m_content.gitBlock)
        return {};
    // The commit card as the transcript draws it, without output, tinted by the bar.
    return CommandCards::gitBlock(*m_content.gitBlock, m_content.detail, std::nullopt).toVariant();
}

QVariantMap ApprovalBarModel::shellBlock() const
{
    if (!m_content.shellBlock)
        return {};
    return CommandCards::commandSteps(*m_content.shellBlock, m_content.detail).toVariant();
}

void ApprovalBarModel::press(int index)
{
    // Without actions a press sends nothing and answered() is not emitted.
    if (index < 0 || index >= m_content.buttons.size() || !m_actions)
        return;
    // Dropping the returned task does not cancel it: a QCoro task starts at once and runs on
    // without its handle, so the store call is made before answered() is emitted.
    send(m_actions, m_request.id, m_content.buttons.at(index).decision);
    emit answered();
}

void ApprovalBarModel::pressDefault()
{
    const auto &buttons = m_content.buttons;
    // On a conflict bar the buttons are Cancel and Run anyway, so this finds index 1 and press()
    // sends the plain allow.
    const auto prominent = std::find_if(buttons.cbegin(), buttons.cend(), [](const auto &b) { return b.prominent; });
    // Without one, Return must not pick a decision the user did not see emphasised.
    if (prominent != buttons.cend())
        press(int(prominent - buttons.cbegin()));
}

// Static, with arguments by value, so the coroutine keeps its own share of the actions and never
// touches a bar deleted while the answer is under way.
QCoro::Task<void> ApprovalBarModel::send(std::shared_ptr<ApprovalActions> actions, ApprovalID id, Decision decision)
{
    auto responding = actions->respondToOpenApproval(std::move(id), std::move(decision));
    co_await responding;
}

} // namespace kelvane
