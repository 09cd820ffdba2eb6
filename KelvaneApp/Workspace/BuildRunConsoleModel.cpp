/*
 * Shows one command's run as list rows and a state badge, both read straight from the runner
 * instead of being copied. A new line travels from the runner's signal to the list model, which
 * announces the row changes, and then on to the view. The badge functions and running are computed
 * from the runner's phase at each call, and the forwarded phaseChanged makes the bindings ask
 * again. The list keeps a row count of its own, which must move in step with the runner's lines.
 */
#include "BuildRunConsoleModel.h"

namespace kelvane {

BuildRunConsoleLines::BuildRunConsoleLines(const BuildRunRunner &runner, QObject *parent)
    : QAbstractListModel(parent)
    , m_runner(runner)
{
}

int BuildRunConsoleLines::rowCount(const QModelIndex &parent) const
{
    // A flat list has no children under a valid parent. The count is the model's own and not the
    // size of the runner's list, which has already changed by the time the rows are announced.
    return parent.isValid() ? 0 : int(m_count);
}

QVariant BuildRunConsoleLines::data(const QModelIndex &index, int role) const
{
    // Turns away rows outside 0 to m_count - 1, so the lookup below stays within the lines
    // announced so far.
    if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid))
        return {};
    const BuildRunRunner::ConsoleLine &line = m_runner.lines()[index.row()];
    switch (role) {
    case IDRole: return line.id;
    // An empty line keeps the height of a line.
    case TextRole: return line.text.isEmpty() ? QStringLiteral(" ") : line.text;
    case ErrorRole: return line.isError;
    default: return {};
    }
}

QHash<int, QByteArray> BuildRunConsoleLines::roleNames() const
{
    return {{IDRole, "lineID"}, {TextRole, "lineText"}, {ErrorRole, "isError"}};
}

// Must run once for each line the runner adds, or m_count drifts away from the runner's list. With
// 3 rows and 1 dropped, row 0 goes, the count falls to 2, the new line enters as row 2 and the
// count is 3 again.
void BuildRunConsoleLines::lineAdded(qsizetype dropped)
{
    // The runner's list already holds the change; the rows follow it in two steps.
    if (dropped > 0) {
        // The last row is inclusive, so dropping 2 lines removes rows 0 to 1. The count changes
        // between begin and end, as the model protocol of Qt demands.
        beginRemoveRows({}, 0, int(dropped - 1));
        m_count -= dropped;
        endRemoveRows();
    }
    beginInsertRows({}, int(m_count), int(m_count));
    ++m_count;
    endInsertRows();
}

// The list keeps a reference to the runner, so the runner has to be initialised first; the order
// of the members in the class ensures that.
BuildRunConsoleModel::BuildRunConsoleModel(BuildRunCommand command, QString cwd,
                                           BuildRunRunner::CredentialReader credentials, QObject *parent)
    : QObject(parent)
    , m_command(std::move(command))
    , m_cwd(std::move(cwd))
    , m_runner(new BuildRunRunner(std::move(credentials), {}, this))
    , m_lines(new BuildRunConsoleLines(*m_runner, this))
{
    // The row is inserted before the signal goes out, so a view that scrolls to the end on
    // lineAdded finds the new row there.
    connect(m_runner, &BuildRunRunner::lineAdded, this, [this](qsizetype dropped) {
        m_lines->lineAdded(dropped);
        emit lineAdded();
    });
    connect(m_runner, &BuildRunRunner::phaseChanged, this, &BuildRunConsoleModel::phaseChanged);
}

BuildRunConsoleModel::~BuildRunConsoleModel()
{
    // A console that goes away leaves nothing of its command running.
    m_runner->stop();
}

void BuildRunConsoleModel::start()
{
    m_runner->start(m_command.command, m_cwd);
}

void BuildRunConsoleModel::stop()
{
    m_runner->stop();
}

QString BuildRunConsoleModel::symbol() const
{
    return m_command.kind == BuildRunCommand::Kind::run ? QStringLiteral("play.fill") : QStringLiteral("hammer");
}

QString BuildRunConsoleModel::origin() const
{
    return m_command.source + QStringLiteral(" \u00B7 ") + m_cwd;
}

// Idle counts as running, so the sheet offers Stop and shows "Running" from its first moment,
// before the launch has gone through.
bool BuildRunConsoleModel::running() const
{
    const BuildRunRunner::Phase phase = m_runner->phase();
    return phase == BuildRunRunner::Phase::idle || phase == BuildRunRunner::Phase::running;
}

QString BuildRunConsoleModel::badgeText() const
{
    switch (m_runner->phase()) {
    case BuildRunRunner::Phase::idle:
    case BuildRunRunner::Phase::running: return QStringLiteral("Running");
    case BuildRunRunner::Phase::finished:
        // An exit status of 2 reads "Exited 2". A command that ended with an error is still
        // finished; failed is a phase of its own with its own text.
        return m_runner->exitStatus() == 0 ? QStringLiteral("Succeeded")
                                           : QStringLiteral("Exited %1").arg(m_runner->exitStatus());
    case BuildRunRunner::Phase::failed: return m_runner->failureText();
    }
    return {};
}

QString BuildRunConsoleModel::badgeSymbol() const
{
    switch (m_runner->phase()) {
    case BuildRunRunner::Phase::idle:
    case BuildRunRunner::Phase::running: return {};
    case BuildRunRunner::Phase::finished:
        return m_runner->exitStatus() == 0 ? QStringLiteral("checkmark.circle.fill")
                                           : QStringLiteral("xmark.octagon.fill");
    case BuildRunRunner::Phase::failed: return QStringLiteral("exclamationmark.triangle.fill");
    }
    return {};
}

// A nonzero exit and a failed phase share one colour and differ in symbol and text. The three
// badge functions switch over the same phases, so a new phase has to be added to each.
QString BuildRunConsoleModel::badgeRole() const
{
    switch (m_runner->phase()) {
    case BuildRunRunner::Phase::idle:
    case BuildRunRunner::Phase::running: return QStringLiteral("secondaryText");
    case BuildRunRunner::Phase::finished:
        return m_runner->exitStatus() == 0 ? QStringLiteral("success") : QStringLiteral("danger");
    case BuildRunRunner::Phase::failed: return QStringLiteral("danger");
    }
    return QStringLiteral("secondaryText");
}

} // namespace kelvane
