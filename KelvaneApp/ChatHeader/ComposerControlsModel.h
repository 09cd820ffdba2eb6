#pragma once

#include "ChatHeader/AutoShipControls.h"
#include "ChatHeader/ChatHeaderActions.h"
#include "ChatHeader/ModelMenus.h"
#include "ChatHeader/ShipBranchList.h"

#include <QtCore/QObject>
#include <QtCore/QPointer>
#include <QtCore/QVariantList>
#include <QtQml/qqmlregistration.h>

#include <memory>
#include <optional>

namespace kelvane {

class ChatScreenModel;

// The composer's row of the open chat's settings: the Auto toggle, the Ship button with its
// destination menu, and the model and effort menus. Menus are lists of item maps (value,
// title, badge, suffix, note, icon, enabled, hint, divider; the destination menu: title,
// checked, divider). A click sends what the control showed when it was last drawn.
// Not final: QML makes its instances through a subclass of its own.
class ComposerControlsModel : public QObject
{
    Q_OBJECT
    QML_ELEMENT

    Q_PROPERTY(kelvane::ChatScreenModel *screen READ screen WRITE setScreen NOTIFY screenChanged)

    Q_PROPERTY(QString modelText READ modelText NOTIFY modelMenuChanged)
    Q_PROPERTY(QString modelShortText READ modelShortText NOTIFY modelMenuChanged)
    Q_PROPERTY(QString modelBadge READ modelBadge NOTIFY modelMenuChanged)
    Q_PROPERTY(QString modelHint READ modelHint NOTIFY modelMenuChanged)
    Q_PROPERTY(QString modelName READ modelName NOTIFY modelMenuChanged)
    Q_PROPERTY(QVariantList modelItems READ modelItems NOTIFY modelMenuChanged)
    Q_PROPERTY(QString effortText READ effortText NOTIFY effortMenuChanged)
    Q_PROPERTY(QString effortShortText READ effortShortText NOTIFY effortMenuChanged)
    Q_PROPERTY(bool effortOrchestra READ effortOrchestra NOTIFY effortMenuChanged)
    Q_PROPERTY(QString effortHint READ effortHint NOTIFY effortMenuChanged)
    Q_PROPERTY(QVariantList effortItems READ effortItems NOTIFY effortMenuChanged)

    Q_PROPERTY(bool autoOn READ autoOn NOTIFY autoShipChanged)
    Q_PROPERTY(QString autoIcon READ autoIcon NOTIFY autoShipChanged)
    Q_PROPERTY(bool autoEnabled READ autoEnabled NOTIFY autoShipChanged)
    Q_PROPERTY(QString autoHint READ autoHint NOTIFY autoShipChanged)
    Q_PROPERTY(QString autoOverlayHint READ autoOverlayHint NOTIFY autoShipChanged)

    Q_PROPERTY(bool shipShown READ shipShown NOTIFY autoShipChanged)
    Q_PROPERTY(bool shipOn READ shipOn NOTIFY autoShipChanged)
    Q_PROPERTY(QString shipIcon READ shipIcon NOTIFY autoShipChanged)
    Q_PROPERTY(bool shipEnabled READ shipEnabled NOTIFY autoShipChanged)
    Q_PROPERTY(QString shipHint READ shipHint NOTIFY autoShipChanged)
    Q_PROPERTY(QString shipOverlayHint READ shipOverlayHint NOTIFY autoShipChanged)
    Q_PROPERTY(bool destinationShown READ destinationShown NOTIFY autoShipChanged)
    Q_PROPERTY(QString destinationText READ destinationText NOTIFY autoShipChanged)
    Q_PROPERTY(QString destinationHint READ destinationHint CONSTANT)
    Q_PROPERTY(QVariantList destinationItems READ destinationItems NOTIFY autoShipChanged)

public:
    explicit ComposerControlsModel(QObject *parent = nullptr);
    ~ComposerControlsModel() override;

    [[nodiscard]] ChatScreenModel *screen() const { return m_screen; }
    // Also installs the store's operations unless others were set, and loads the branches.
    void setScreen(ChatScreenModel *screen);
    void setActions(std::shared_ptr<ChatHeaderActions> actions);

    [[nodiscard]] const ModelMenus::MenuLabel &modelLabel() const { return m_modelLabel; }
    [[nodiscard]] const QList<ModelMenus::MenuItem> &modelMenu() const { return m_modelMenu; }
    [[nodiscard]] const ModelMenus::MenuLabel &effortLabel() const { return m_effortLabel; }
    [[nodiscard]] const QList<ModelMenus::MenuItem> &effortMenu() const { return m_effortMenu; }
    [[nodiscard]] const AutoShipControls::AutoToggle &autoToggle() const { return m_auto; }
    [[nodiscard]] const AutoShipControls::ShipButton &shipButton() const { return m_ship; }
    [[nodiscard]] const AutoShipControls::Destination &destination() const { return m_destination; }
    [[nodiscard]] const QList<AutoShipControls::DestinationItem> &destinationMenu() const { return m_destinationMenu; }
    [[nodiscard]] const ShipBranchList &shipBranches() const { return m_branches; }

    [[nodiscard]] const QString &modelText() const { return m_modelLabel.text; }
    [[nodiscard]] const QString &modelShortText() const { return m_modelLabel.shortText; }
    [[nodiscard]] const QString &modelBadge() const { return m_modelLabel.badge; }
    [[nodiscard]] const QString &modelHint() const { return m_modelLabel.hint; }
    [[nodiscard]] const QString &modelName() const { return m_modelLabel.name; }
    [[nodiscard]] QVariantList modelItems() const;
    [[nodiscard]] const QString &effortText() const { return m_effortLabel.text; }
    [[nodiscard]] const QString &effortShortText() const { return m_effortLabel.shortText; }
    [[nodiscard]] bool effortOrchestra() const { return m_effortLabel.orchestra; }
    [[nodiscard]] const QString &effortHint() const { return m_effortLabel.hint; }
    [[nodiscard]] QVariantList effortItems() const;

    [[nodiscard]] bool autoOn() const { return m_auto.isOn; }
    [[nodiscard]] const QString &autoIcon() const { return m_auto.icon; }
    [[nodiscard]] bool autoEnabled() const { return m_auto.enabled; }
    [[nodiscard]] const QString &autoHint() const { return m_auto.hint; }
    [[nodiscard]] const QString &autoOverlayHint() const { return m_auto.overlayHint; }

    [[nodiscard]] bool shipShown() const { return m_shipShown; }
    [[nodiscard]] bool shipOn() const { return m_ship.on; }
    [[nodiscard]] const QString &shipIcon() const { return m_ship.icon; }
    [[nodiscard]] bool shipEnabled() const { return m_ship.enabled; }
    [[nodiscard]] const QString &shipHint() const { return m_ship.hint; }
    [[nodiscard]] const QString &shipOverlayHint() const { return m_ship.overlayHint; }
    [[nodiscard]] bool destinationShown() const { return m_destinationShown; }
    [[nodiscard]] const QString &destinationText() const { return m_destination.current; }
    [[nodiscard]] static QString destinationHint() { return QString::fromUtf8(AutoShipControls::kDestinationHint); }
    [[nodiscard]] QVariantList destinationItems() const;

    // The items by their place in the menu as last drawn; a disabled item, a divider or a
    // place out of range does nothing.
    Q_INVOKABLE void chooseModel(int index);
    Q_INVOKABLE void chooseEffort(int index);
    Q_INVOKABLE void chooseDestination(int index);
    Q_INVOKABLE void toggleAuto();
    Q_INVOKABLE void toggleShip();

    // Rebuilds every control from the store now; loads the branches again when the open chat's
    // project is another than at the last load.
    void refresh();

signals:
    void screenChanged();
    void modelMenuChanged();
    void effortMenuChanged();
    void autoShipChanged();

private:
    enum class Operation { model, effort, autoApprove, autoShip, shipBranch };
    static QCoro::Task<void> send(std::shared_ptr<ChatHeaderActions> actions, Operation operation,
                                  std::optional<QString> text, bool flag);
    static QCoro::Task<void> loadBranches(QPointer<ComposerControlsModel> self, std::optional<Project> project);

    QPointer<ChatScreenModel> m_screen;
    std::shared_ptr<ChatHeaderActions> m_actions;
    QList<QMetaObject::Connection> m_connections;
    ShipBranchList m_branches;
    // The project of the last branch load; the outer optional is empty before the first.
    std::optional<std::optional<ProjectID>> m_branchesKey;

    ModelMenus::MenuLabel m_modelLabel;
    QList<ModelMenus::MenuItem> m_modelMenu;
    ModelMenus::MenuLabel m_effortLabel;
    QList<ModelMenus::MenuItem> m_effortMenu;
    AutoShipControls::AutoToggle m_auto;
    bool m_shipShown = false;
    AutoShipControls::ShipButton m_ship;
    bool m_destinationShown = false;
    AutoShipControls::Destination m_destination;
    QList<AutoShipControls::DestinationItem> m_destinationMenu;
};

} // namespace kelvane
