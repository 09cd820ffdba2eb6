#pragma once

#include <QtCore/QObject>
#include <QtQml/qqmlregistration.h>

namespace kelvane {

// Where a bar's key hint goes: beside the buttons while it fits there whole, else on a line of
// its own above them (wrapped where the bar is narrower still), never cut. Not final: QML
// derives from the types it makes.
class KeyHintPlace : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    // The buttons' row, the buttons in it with the gaps between them, and the hint unwrapped.
    Q_PROPERTY(double rowWidth READ rowWidth WRITE setRowWidth NOTIFY inputsChanged FINAL)
    Q_PROPERTY(double buttonsWidth READ buttonsWidth WRITE setButtonsWidth NOTIFY inputsChanged FINAL)
    Q_PROPERTY(double hintWidth READ hintWidth WRITE setHintWidth NOTIFY inputsChanged FINAL)
    Q_PROPERTY(double spacing READ spacing WRITE setSpacing NOTIFY inputsChanged FINAL)
    Q_PROPERTY(bool beside READ beside NOTIFY besideChanged FINAL)

public:
    explicit KeyHintPlace(QObject *parent = nullptr)
        : QObject(parent)
    {
    }

    [[nodiscard]] static bool fitsBeside(double rowWidth, double buttonsWidth, double hintWidth, double spacing);

    [[nodiscard]] double rowWidth() const { return m_row; }
    void setRowWidth(double width) { set(m_row, width); }
    [[nodiscard]] double buttonsWidth() const { return m_buttons; }
    void setButtonsWidth(double width) { set(m_buttons, width); }
    [[nodiscard]] double hintWidth() const { return m_hint; }
    void setHintWidth(double width) { set(m_hint, width); }
    [[nodiscard]] double spacing() const { return m_spacing; }
    void setSpacing(double spacing) { set(m_spacing, spacing); }
    [[nodiscard]] bool beside() const { return m_beside; }

signals:
    void inputsChanged();
    void besideChanged();

private:
    void set(double &field, double value);

    double m_row = 0;
    double m_buttons = 0;
    double m_hint = 0;
    double m_spacing = 0;
    bool m_beside = true;
};

} // namespace kelvane
