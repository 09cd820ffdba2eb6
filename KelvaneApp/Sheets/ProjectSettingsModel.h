/*
 * Exposes the project settings sheet to QML as properties over three sources: the stored record,
 * the edited form and the container service switch. Each source has its own notify signal, and
 * layoutChanged covers what is derived from several of them, so a change of any source that
 * affects visibility has to emit it too. The presence of the record is what makes the sheet shown.
 * The object also owns the move sheet and the trunk card, while a conversion is only requested
 * through a signal and carried out elsewhere.
 */
#pragma once

#include "Records/Project.h"
#include "Sheets/ProjectSettingsForm.h"
#include "Sheets/RelocationSheets.h"
#include "Sheets/TrunkCardModel.h"

#include <QtCore/QObject>
#include <QtCore/QPointer>
#include <QtCore/QString>
#include <QtQml/qqmlregistration.h>

#include <QCoro/QCoroTask>

#include <functional>
#include <optional>

namespace kelvane {

class AppStore;
class SettingsStore;

// The project settings sheet: the working values of one project, what the sheet shows for them
// (Control project or not, container service on or off, read live), and Save, which writes one
// record through the store and closes the sheet whatever the outcome. Cancel writes nothing.
class ProjectSettingsModel final : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("owned by the main window")

    Q_PROPERTY(bool shown READ shown NOTIFY shownChanged)
    Q_PROPERTY(QString title READ title NOTIFY projectChanged)
    Q_PROPERTY(QString rootPath READ rootPath NOTIFY projectChanged)
    Q_PROPERTY(bool controlled READ controlled NOTIFY projectChanged)
    Q_PROPERTY(bool serviceEnabled READ serviceEnabled NOTIFY serviceEnabledChanged)

    Q_PROPERTY(QString defaultBranch READ defaultBranch WRITE setDefaultBranch NOTIFY formChanged)
    Q_PROPERTY(QString autoShipBranch READ autoShipBranch WRITE setAutoShipBranch NOTIFY formChanged)
    Q_PROPERTY(QString autoShipPlaceholder READ autoShipPlaceholder NOTIFY formChanged)
    Q_PROPERTY(bool sandboxEnabled READ sandboxEnabled WRITE setSandboxEnabled NOTIFY formChanged)
    Q_PROPERTY(QString image READ image WRITE setImage NOTIFY formChanged)
    Q_PROPERTY(QString imagePlaceholder READ imagePlaceholder CONSTANT)
    Q_PROPERTY(int idleMinutes READ idleMinutes WRITE setIdleMinutes NOTIFY formChanged)
    Q_PROPERTY(QString idleLabel READ idleLabel NOTIFY formChanged)
    Q_PROPERTY(int idleMaximum READ idleMaximum NOTIFY projectChanged)
    Q_PROPERTY(bool allowHostExec READ allowHostExec WRITE setAllowHostExec NOTIFY formChanged)
    Q_PROPERTY(bool perSessionContainers READ perSessionContainers NOTIFY projectChanged)
    Q_PROPERTY(bool tovrixEnabled READ tovrixEnabled WRITE setTovrixEnabled NOTIFY formChanged)
    Q_PROPERTY(int tovrixKeepWarm READ tovrixKeepWarm WRITE setTovrixKeepWarm NOTIFY formChanged)
    Q_PROPERTY(QString tovrixKeepWarmLabel READ tovrixKeepWarmLabel NOTIFY formChanged)
    Q_PROPERTY(QString tovrixPrelandHook READ tovrixPrelandHook WRITE setTovrixPrelandHook NOTIFY formChanged)
    Q_PROPERTY(kelvane::TrunkCardModel *trunkCard READ trunkCard CONSTANT)

    // What the sheet shows.
    Q_PROPERTY(bool sandboxToggleEnabled READ sandboxToggleEnabled NOTIFY layoutChanged)
    Q_PROPERTY(bool showsServiceOffHint READ showsServiceOffHint NOTIFY layoutChanged)
    Q_PROPERTY(bool showsSandboxDetails READ showsSandboxDetails NOTIFY layoutChanged)
    Q_PROPERTY(bool showsImage READ showsImage NOTIFY layoutChanged)
    Q_PROPERTY(bool showsRelocation READ showsRelocation NOTIFY layoutChanged)
    Q_PROPERTY(bool convertEnabled READ convertEnabled NOTIFY layoutChanged)
    Q_PROPERTY(bool showsConvertNeedsService READ showsConvertNeedsService NOTIFY layoutChanged)
    Q_PROPERTY(QString convertHint READ convertHint NOTIFY layoutChanged)
    Q_PROPERTY(QString repositoryCaption READ repositoryCaption NOTIFY layoutChanged)
    Q_PROPERTY(bool showingMove READ showingMove NOTIFY showingMoveChanged)
    Q_PROPERTY(kelvane::MoveProjectSheetModel *moveSheet READ moveSheet CONSTANT)

public:
    // In minutes, the unit of the form's idle value. It is the usual top of the range and not a
    // limit on stored values; see idleMaximum().
    static constexpr qint64 kIdleStepperTop = 240;

    // Both the store and the settings are borrowed. The settings are kept as a plain reference and
    // must outlive this object, whereas the store is watched and may go first.
    ProjectSettingsModel(AppStore &store, SettingsStore &settings, QObject *parent = nullptr);
    ~ProjectSettingsModel() override;

    // Opens the sheet with working values from the record; ignored while it is open.
    void open(const Project &project);
    // Closes without writing.
    Q_INVOKABLE void cancel();
    // Writes the record and closes the sheet.
    Q_INVOKABLE void save();
    // The same as save(), but the caller can await the store's write. The sheet closes only after
    // that write has returned.
    QCoro::Task<void> saveNow();
    // The two relocations: the convert sheet is the window's, the move sheet this sheet's.
    Q_INVOKABLE void requestConvert();
    // Does nothing for a Control project, which can't be moved, or while the move sheet is already
    // up, so a second call doesn't clear a destination being typed.
    Q_INVOKABLE void requestMove();
    // Dismisses the move sheet without starting a move; this sheet stays open with its edits.
    Q_INVOKABLE void closeMove();

    [[nodiscard]] bool shown() const { return m_project.has_value(); }
    // The newest record known for the open project, without the unsaved edits; those are in
    // form(). Empty while the sheet is closed.
    [[nodiscard]] const std::optional<Project> &project() const { return m_project; }
    [[nodiscard]] const ProjectSettingsForm &form() const { return m_form; }
    [[nodiscard]] QString title() const;
    [[nodiscard]] QString rootPath() const { return m_project ? m_project->rootPath : QString(); }
    // Decided by where the project's root lies, not by a stored flag, and refreshed whenever the
    // store delivers a changed record.
    [[nodiscard]] bool controlled() const { return m_controlled; }
    [[nodiscard]] bool serviceEnabled() const { return m_serviceEnabled; }

    [[nodiscard]] const QString &defaultBranch() const { return m_form.defaultBranch; }
    void setDefaultBranch(const QString &value);
    [[nodiscard]] const QString &autoShipBranch() const { return m_form.autoShipBranch; }
    void setAutoShipBranch(const QString &value);
    // Follows the default branch as it is typed: with dev in that field the placeholder is dev,
    // and with the field blank it is the stored default. This matches what saving a blank autoship
    // branch means, namely none apart from the default.
    [[nodiscard]] QString autoShipPlaceholder() const;
    [[nodiscard]] bool sandboxEnabled() const { return m_form.sandboxEnabled; }
    // Ignored for a Control project, whose sandbox the form also forces on when saving.
    void setSandboxEnabled(bool on);
    [[nodiscard]] const QString &image() const { return m_form.image; }
    void setImage(const QString &value);
    [[nodiscard]] static QString imagePlaceholder() { return ProjectSandbox::defaultImage(); }
    [[nodiscard]] int idleMinutes() const { return int(m_form.idleMinutes); }
    void setIdleMinutes(int minutes);
    [[nodiscard]] QString idleLabel() const;
    // The stepper's top: 240 minutes, or a larger stored value, which is shown as it is.
    [[nodiscard]] int idleMaximum() const;
    [[nodiscard]] bool allowHostExec() const { return m_form.allowHostExec; }
    void setAllowHostExec(bool on);
    // Read from the record, not the form: the sheet shows this choice but can't change it, and
    // saving carries it over.
    [[nodiscard]] bool perSessionContainers() const;
    [[nodiscard]] bool tovrixEnabled() const { return m_form.tovrixEnabled; }
    void setTovrixEnabled(bool on);
    // A stored value outside the stepper's range is shown and saved back as it is.
    [[nodiscard]] int tovrixKeepWarm() const { return int(m_form.tovrixKeepWarm); }
    void setTovrixKeepWarm(int seconds);
    [[nodiscard]] QString tovrixKeepWarmLabel() const;
    [[nodiscard]] const QString &tovrixPrelandHook() const { return m_form.tovrixPrelandHook; }
    void setTovrixPrelandHook(const QString &value);
    [[nodiscard]] TrunkCardModel *trunkCard() const { return m_trunkCard; }

    // The switch can be used only when it has an effect: the service must be on, and a Control
    // project's sandbox can't be turned off.
    [[nodiscard]] bool sandboxToggleEnabled() const { return m_serviceEnabled && !m_controlled; }
    [[nodiscard]] bool showsServiceOffHint() const { return !m_controlled && !m_serviceEnabled; }
    // Needs both the project's own switch and the service. The form keeps its sandbox values while
    // the section is hidden, so they return unchanged when it is shown again and are still saved
    // meanwhile.
    [[nodiscard]] bool showsSandboxDetails() const { return m_form.sandboxEnabled && m_serviceEnabled; }
    // A Control project has no image choice; an image left in the form is not written for it.
    [[nodiscard]] bool showsImage() const { return showsSandboxDetails() && !m_controlled; }
    [[nodiscard]] bool showsRelocation() const { return !m_controlled; }
    // Looks at the service alone. Whether the project can be converted at all is covered by
    // showsRelocation(), and requestConvert() checks both again before it emits.
    [[nodiscard]] bool convertEnabled() const { return m_serviceEnabled; }
    [[nodiscard]] bool showsConvertNeedsService() const { return !m_controlled && !m_serviceEnabled; }
    // Why the convert button is disabled; empty while it works.
    [[nodiscard]] QString convertHint() const;
    [[nodiscard]] QString repositoryCaption() const;
    [[nodiscard]] bool showingMove() const { return m_showingMove; }
    [[nodiscard]] MoveProjectSheetModel *moveSheet() const { return m_moveSheet; }

signals:
    void shownChanged();
    void projectChanged();
    void serviceEnabledChanged();
    // Emitted when the edited values differ from before, and once on opening.
    void formChanged();
    // Emitted when something that decides visibility or enabled state may have changed: opening, a
    // newer record, the service switch, or an edit that shows or hides the sandbox details.
    void layoutChanged();
    void showingMoveChanged();
    // Carries the raw project id so that the receiver can open the convert sheet; this sheet stays
    // open and its edits are not saved by the request.
    void convertRequested(const QString &projectID);

private:
    void close();
    void followStore();
    // The one path for edits from the setters. A setter that writes the form directly would skip
    // the comparison and the signals.
    void changeForm(const std::function<void(ProjectSettingsForm &)> &change);
    void updateTrunkCard();

    // Becomes null when the store is destroyed; saving then closes the sheet without writing.
    QPointer<AppStore> m_store;
    SettingsStore &m_settings;
    // Doubles as the open flag: set by open(), replaced by followStore(), cleared by close().
    std::optional<Project> m_project;
    bool m_controlled = false;
    // A cached copy of the setting, kept so that a real change can be told from a repeated write.
    bool m_serviceEnabled = false;
    // Mirrors the move sheet's shown state for the same reason, and is updated only from its
    // signal.
    bool m_showingMove = false;
    // Like the trunk card below, a child of this object, so Qt deletes it together with the sheet.
    MoveProjectSheetModel *m_moveSheet = nullptr;
    TrunkCardModel *m_trunkCard = nullptr;
    ProjectSettingsForm m_form;
    // Not updated by edits or by newer records; it keeps the idle range steady for the whole
    // session.
    ProjectSettingsForm m_opened; // the values the sheet opened with
};

} // namespace kelvane
