#pragma once

#include <QtCore/QObject>
#include <QtQml/qqmlregistration.h>

namespace kelvane {

// How the composer's row of settings shares a narrow width: the chat's settings keep their
// room, and the read-outs beside them give way in turn. The status chip is the first to go to
// its icon (its popover tells the rest), then the usage read-out keeps only its first figure,
// then it goes. Only then do the settings give way: the model and effort drop their nouns and
// stay on the line ("Opus 4.8" for "Model: Opus 4.8"), and only where even that is too wide do
// they go to a line of their own; the composer's height, which the smallest window counts on,
// stays one line for as long as it can. A new look is taken once
// the event loop is back: widths set while a layout runs come from it, and sizes changed then
// are not seen by the row, which would keep the old places until the next resize.
class ComposerRowFit : public QObject
{
    Q_OBJECT
    QML_ELEMENT

    // Widths the row can give the settings and the read-outs, the gaps between them included.
    Q_PROPERTY(qreal available READ available WRITE setAvailable NOTIFY inputsChanged)
    Q_PROPERTY(qreal spacing READ spacing WRITE setSpacing NOTIFY inputsChanged)
    // The settings on one line at their whole width, with their short labels (0: none shorter).
    Q_PROPERTY(qreal controls READ controls WRITE setControls NOTIFY inputsChanged)
    Q_PROPERTY(qreal controlsShort READ controlsShort WRITE setControlsShort NOTIFY inputsChanged)
    // The usage read-out with all its figures, with its first only; 0: not shown.
    Q_PROPERTY(qreal quota READ quota WRITE setQuota NOTIFY inputsChanged)
    Q_PROPERTY(qreal quotaCompact READ quotaCompact WRITE setQuotaCompact NOTIFY inputsChanged)
    // The status chip with its title, as its icon alone; 0: not shown.
    Q_PROPERTY(qreal status READ status WRITE setStatus NOTIFY inputsChanged)
    Q_PROPERTY(qreal statusCompact READ statusCompact WRITE setStatusCompact NOTIFY inputsChanged)

    Q_PROPERTY(bool statusIconOnly READ statusIconOnly NOTIFY fitChanged)
    Q_PROPERTY(QString quotaFace READ quotaFaceName NOTIFY fitChanged) // full, compact, hidden
    Q_PROPERTY(QString controlsFace READ controlsFaceName NOTIFY fitChanged) // whole, short, wrapped

public:
    enum class QuotaFace { full, compact, hidden };
    enum class ControlsFace { whole, shortLabels, wrapped };
    struct Needs
    {
        qreal available = 0;
        qreal spacing = 0;
        qreal controls = 0;
        qreal controlsShort = 0;
        qreal quota = 0;
        qreal quotaCompact = 0;
        qreal status = 0;
        qreal statusCompact = 0;
    };
    struct Fit
    {
        bool statusIconOnly = false;
        QuotaFace quota = QuotaFace::full;
        ControlsFace controls = ControlsFace::whole;
        friend bool operator==(const Fit &, const Fit &) = default;
    };

    using QObject::QObject;

    // The fullest look in which the settings keep their whole width; else the read-outs at
    // their smallest and the settings' short labels on one line; else the settings wrapped.
    [[nodiscard]] static Fit fit(const Needs &needs);
    // The width the settings and read-outs take in a look; wrapped lines are no wider than the
    // short one.
    [[nodiscard]] static qreal width(const Needs &needs, const Fit &fit);

    [[nodiscard]] qreal available() const { return m_needs.available; }
    void setAvailable(qreal value) { set(m_needs.available, value); }
    [[nodiscard]] qreal spacing() const { return m_needs.spacing; }
    void setSpacing(qreal value) { set(m_needs.spacing, value); }
    [[nodiscard]] qreal controls() const { return m_needs.controls; }
    void setControls(qreal value) { set(m_needs.controls, value); }
    [[nodiscard]] qreal controlsShort() const { return m_needs.controlsShort; }
    void setControlsShort(qreal value) { set(m_needs.controlsShort, value); }
    [[nodiscard]] qreal quota() const { return m_needs.quota; }
    void setQuota(qreal value) { set(m_needs.quota, value); }
    [[nodiscard]] qreal quotaCompact() const { return m_needs.quotaCompact; }
    void setQuotaCompact(qreal value) { set(m_needs.quotaCompact, value); }
    [[nodiscard]] qreal status() const { return m_needs.status; }
    void setStatus(qreal value) { set(m_needs.status, value); }
    [[nodiscard]] qreal statusCompact() const { return m_needs.statusCompact; }
    void setStatusCompact(qreal value) { set(m_needs.statusCompact, value); }

    [[nodiscard]] bool statusIconOnly() const { return m_fit.statusIconOnly; }
    [[nodiscard]] QuotaFace quotaFace() const { return m_fit.quota; }
    [[nodiscard]] QString quotaFaceName() const;
    [[nodiscard]] ControlsFace controlsFace() const { return m_fit.controls; }
    [[nodiscard]] QString controlsFaceName() const;

signals:
    void inputsChanged();
    void fitChanged();

private:
    void set(qreal &field, qreal value);
    void refit();

    Needs m_needs;
    Fit m_fit;
    bool m_refitQueued = false;
};

} // namespace kelvane
