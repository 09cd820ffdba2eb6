#pragma once

#include <QtCore/QObject>
#include <QtQml/qqmlregistration.h>

namespace kelvane {

// How the chat screen's column shares its height. The header and the composer keep what they
// measure. The transcript keeps at least enough for a row between the summary card's chip and
// the working line above the jump button. An approval bar keeps its title and buttons; its detail (the part that
// scrolls) is shown whole while the column has room and gives way first, down to a line.
// What the column wants and needs so is what the panels under the chat give way to. Every input is a natural
// height, which none of the answers changes. Not final: QML derives from the types it makes.
class ChatColumnFit : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    // The column's height as laid out.
    Q_PROPERTY(double columnHeight READ columnHeight WRITE setColumnHeight NOTIFY inputsChanged FINAL)
    // The header, the composer and the dividers between the parts.
    Q_PROPERTY(double fixedHeight READ fixedHeight WRITE setFixedHeight NOTIFY inputsChanged FINAL)
    // The bar's slot at its natural height (0 without a bar), and the natural height of its
    // detail, the part that scrolls (0 without one).
    Q_PROPERTY(double barNatural READ barNatural WRITE setBarNatural NOTIFY inputsChanged FINAL)
    Q_PROPERTY(double detailNatural READ detailNatural WRITE setDetailNatural NOTIFY inputsChanged FINAL)
    Q_PROPERTY(double barHeight READ barHeight NOTIFY fitChanged FINAL)
    Q_PROPERTY(double neededHeight READ neededHeight NOTIFY fitChanged FINAL)
    Q_PROPERTY(double wantedHeight READ wantedHeight NOTIFY fitChanged FINAL)
    Q_PROPERTY(double detailMinimum READ detailMinimum CONSTANT FINAL)

public:
    static constexpr double kTranscriptMinimum = 166;
    static constexpr double kDetailMinimum = 24; // one line

    struct Fit
    {
        double barHeight = 0; // the bar's slot as shown
        double needed = 0;    // the column's height that keeps every part at its minimum
        double wanted = 0;    // the column's height that shows every part whole
    };
    [[nodiscard]] static Fit fit(double columnHeight, double fixedHeight, double barNatural, double detailNatural);

    explicit ChatColumnFit(QObject *parent = nullptr)
        : QObject(parent)
    {
    }

    [[nodiscard]] double columnHeight() const { return m_column; }
    void setColumnHeight(double height) { set(m_column, height); }
    [[nodiscard]] double fixedHeight() const { return m_fixed; }
    void setFixedHeight(double height) { set(m_fixed, height); }
    [[nodiscard]] double barNatural() const { return m_bar; }
    void setBarNatural(double height) { set(m_bar, height); }
    [[nodiscard]] double detailNatural() const { return m_detail; }
    void setDetailNatural(double height) { set(m_detail, height); }
    [[nodiscard]] double barHeight() const { return m_fit.barHeight; }
    [[nodiscard]] double neededHeight() const { return m_fit.needed; }
    [[nodiscard]] double wantedHeight() const { return m_fit.wanted; }
    [[nodiscard]] static double detailMinimum() { return kDetailMinimum; }

signals:
    void inputsChanged();
    void fitChanged();

private:
    void set(double &field, double value);

    double m_column = 0;
    double m_fixed = 0;
    double m_bar = 0;
    double m_detail = 0;
    Fit m_fit;
};

} // namespace kelvane
