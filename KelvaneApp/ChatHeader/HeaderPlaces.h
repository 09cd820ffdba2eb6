#pragma once

#include <QtCore/QObject>
#include <QtQml/qqmlregistration.h>

#include <array>

namespace kelvane {

// The widths of the header's place captions (project, branch, worktree). Each is shown whole,
// up to its cap, while the row has room; when it is full the worktree gives way first, then the
// branch, and the project name last, each down to a stub that still ends in an ellipsis. Not
// final: QML derives from the types it makes.
class HeaderPlaces : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    // The row's width less its separators and glyphs, and each caption's natural width.
    Q_PROPERTY(double room READ room WRITE setRoom NOTIFY inputsChanged FINAL)
    Q_PROPERTY(double projectNatural READ projectNatural WRITE setProjectNatural NOTIFY inputsChanged FINAL)
    Q_PROPERTY(double branchNatural READ branchNatural WRITE setBranchNatural NOTIFY inputsChanged FINAL)
    Q_PROPERTY(double worktreeNatural READ worktreeNatural WRITE setWorktreeNatural NOTIFY inputsChanged FINAL)
    Q_PROPERTY(double projectWidth READ projectWidth NOTIFY widthsChanged FINAL)
    Q_PROPERTY(double branchWidth READ branchWidth NOTIFY widthsChanged FINAL)
    Q_PROPERTY(double worktreeWidth READ worktreeWidth NOTIFY widthsChanged FINAL)

public:
    static constexpr double kProjectCap = 220;
    static constexpr double kBranchCap = 300;
    static constexpr double kWorktreeCap = 260;
    static constexpr double kStub = 36;

    using Widths = std::array<double, 3>; // project, branch, worktree

    explicit HeaderPlaces(QObject *parent = nullptr)
        : QObject(parent)
    {
    }

    [[nodiscard]] static Widths allot(double room, const Widths &natural);

    [[nodiscard]] double room() const { return m_room; }
    void setRoom(double room) { set(m_room, room); }
    [[nodiscard]] double projectNatural() const { return m_natural[0]; }
    void setProjectNatural(double width) { set(m_natural[0], width); }
    [[nodiscard]] double branchNatural() const { return m_natural[1]; }
    void setBranchNatural(double width) { set(m_natural[1], width); }
    [[nodiscard]] double worktreeNatural() const { return m_natural[2]; }
    void setWorktreeNatural(double width) { set(m_natural[2], width); }
    [[nodiscard]] double projectWidth() const { return m_widths[0]; }
    [[nodiscard]] double branchWidth() const { return m_widths[1]; }
    [[nodiscard]] double worktreeWidth() const { return m_widths[2]; }

signals:
    void inputsChanged();
    void widthsChanged();

private:
    void set(double &field, double value);

    double m_room = 0;
    Widths m_natural{};
    Widths m_widths{};
};

} // namespace kelvane
