#pragma once

#include <QtCore/QObject>
#include <QtQml/qqmlregistration.h>

#include <array>

namespace kelvane {

// The widths of the header's place captions (project, branch, worktree). Each is shown whole,
// up to its cap, while the row has room; when it is full the worktree gives way first, then the
// branch, and the project name last, each down to a stub that still ends in an ellipsis. Where
// even the stubs do not fit, the worktree goes (with its separator and glyph), then the project,
// so that the row ends before the buttons beside it; the branch always stays. Not final: QML
// derives from the types it makes.
class HeaderPlaces : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    // The row's width, and what each piece takes beside its caption (separator, glyph, gaps).
    Q_PROPERTY(double room READ room WRITE setRoom NOTIFY inputsChanged FINAL)
    Q_PROPERTY(double projectChrome READ projectChrome WRITE setProjectChrome NOTIFY inputsChanged FINAL)
    Q_PROPERTY(double branchChrome READ branchChrome WRITE setBranchChrome NOTIFY inputsChanged FINAL)
    Q_PROPERTY(double worktreeChrome READ worktreeChrome WRITE setWorktreeChrome NOTIFY inputsChanged FINAL)
    // Each caption's natural width; 0 for a piece the chat does not have.
    Q_PROPERTY(double projectNatural READ projectNatural WRITE setProjectNatural NOTIFY inputsChanged FINAL)
    Q_PROPERTY(double branchNatural READ branchNatural WRITE setBranchNatural NOTIFY inputsChanged FINAL)
    Q_PROPERTY(double worktreeNatural READ worktreeNatural WRITE setWorktreeNatural NOTIFY inputsChanged FINAL)
    Q_PROPERTY(double projectWidth READ projectWidth NOTIFY widthsChanged FINAL)
    Q_PROPERTY(double branchWidth READ branchWidth NOTIFY widthsChanged FINAL)
    Q_PROPERTY(double worktreeWidth READ worktreeWidth NOTIFY widthsChanged FINAL)
    Q_PROPERTY(bool projectShown READ projectShown NOTIFY widthsChanged FINAL)
    Q_PROPERTY(bool worktreeShown READ worktreeShown NOTIFY widthsChanged FINAL)

public:
    static constexpr double kProjectCap = 220;
    static constexpr double kBranchCap = 300;
    static constexpr double kWorktreeCap = 260;
    static constexpr double kStub = 36;

    using Widths = std::array<double, 3>; // project, branch, worktree
    struct Allotment
    {
        Widths widths{};
        std::array<bool, 3> shown{}; // a piece without a caption is not shown
        friend bool operator==(const Allotment &, const Allotment &) = default;
    };

    explicit HeaderPlaces(QObject *parent = nullptr)
        : QObject(parent)
    {
    }

    // room: the row's whole width; chrome: what each shown piece takes beside its caption.
    [[nodiscard]] static Allotment allot(double room, const Widths &natural, const Widths &chrome);

    [[nodiscard]] double room() const { return m_room; }
    void setRoom(double room) { set(m_room, room); }
    [[nodiscard]] double projectChrome() const { return m_chrome[0]; }
    void setProjectChrome(double width) { set(m_chrome[0], width); }
    [[nodiscard]] double branchChrome() const { return m_chrome[1]; }
    void setBranchChrome(double width) { set(m_chrome[1], width); }
    [[nodiscard]] double worktreeChrome() const { return m_chrome[2]; }
    void setWorktreeChrome(double width) { set(m_chrome[2], width); }
    [[nodiscard]] double projectNatural() const { return m_natural[0]; }
    void setProjectNatural(double width) { set(m_natural[0], width); }
    [[nodiscard]] double branchNatural() const { return m_natural[1]; }
    void setBranchNatural(double width) { set(m_natural[1], width); }
    [[nodiscard]] double worktreeNatural() const { return m_natural[2]; }
    void setWorktreeNatural(double width) { set(m_natural[2], width); }
    [[nodiscard]] double projectWidth() const { return m_allotted.widths[0]; }
    [[nodiscard]] double branchWidth() const { return m_allotted.widths[1]; }
    [[nodiscard]] double worktreeWidth() const { return m_allotted.widths[2]; }
    [[nodiscard]] bool projectShown() const { return m_allotted.shown[0]; }
    [[nodiscard]] bool worktreeShown() const { return m_allotted.shown[2]; }

signals:
    void inputsChanged();
    void widthsChanged();

private:
    void set(double &field, double value);

    double m_room = 0;
    Widths m_natural{};
    Widths m_chrome{};
    Allotment m_allotted;
};

} // namespace kelvane
