#pragma once

#include "Sheets/AddProjectActions.h"

#include <QtCore/QObject>
#include <QtCore/QPointer>
#include <QtCore/QString>
#include <QtCore/QUrl>
#include <QtQml/qqmlregistration.h>

#include <memory>
#include <optional>

namespace kelvane {

class SettingsStore;

// The add-project sheet: registers a repository already on disk (no Git URL), or clones a Git
// URL into the folder typed (by default one named after the repository in the projects folder)
// or into the Control folder. The sheet validates what enables its primary button; a refused
// or failed operation leaves it open with the reason under the field it concerns and every
// value as typed. Every presentation starts from reset().
class AddProjectSheetModel final : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("owned by the main window")

    // As typed; nothing here is trimmed except to decide the mode.
    Q_PROPERTY(QString name READ name WRITE setName NOTIFY nameChanged)
    Q_PROPERTY(QString path READ path WRITE setPath NOTIFY pathChanged)
    Q_PROPERTY(QString gitURL READ gitURL WRITE setGitURL NOTIFY gitURLChanged)
    Q_PROPERTY(QString defaultBranch READ defaultBranch WRITE setDefaultBranch NOTIFY defaultBranchChanged)
    Q_PROPERTY(bool kelvaneControl READ kelvaneControl WRITE setKelvaneControl NOTIFY kelvaneControlChanged)

    Q_PROPERTY(bool containerServiceEnabled READ containerServiceEnabled NOTIFY derivedChanged)
    Q_PROPERTY(bool cloning READ cloning NOTIFY derivedChanged)
    Q_PROPERTY(bool cloneMode READ cloneMode NOTIFY derivedChanged)
    Q_PROPERTY(bool canSubmit READ canSubmit NOTIFY derivedChanged)
    Q_PROPERTY(bool cancelEnabled READ cancelEnabled NOTIFY derivedChanged)
    Q_PROPERTY(bool controlToggleEnabled READ controlToggleEnabled NOTIFY derivedChanged)
    Q_PROPERTY(bool showsServiceNotice READ showsServiceNotice NOTIFY derivedChanged)
    Q_PROPERTY(bool showsDestination READ showsDestination NOTIFY derivedChanged)
    Q_PROPERTY(QString destinationText READ destinationText NOTIFY derivedChanged)
    Q_PROPERTY(bool showsDefaultBranch READ showsDefaultBranch NOTIFY derivedChanged)
    Q_PROPERTY(QString pathPlaceholder READ pathPlaceholder NOTIFY derivedChanged)
    Q_PROPERTY(QString pathLabel READ pathLabel NOTIFY derivedChanged)
    Q_PROPERTY(QString primaryText READ primaryText NOTIFY derivedChanged)
    Q_PROPERTY(QString namePlaceholder READ namePlaceholder NOTIFY derivedChanged)
    Q_PROPERTY(QString submitHint READ submitHint NOTIFY derivedChanged)
    Q_PROPERTY(QUrl chooserFolder READ chooserFolder CONSTANT)
    // Why the last operation failed, under the field it concerns; formError for the rest.
    Q_PROPERTY(QString gitURLError READ gitURLError NOTIFY errorsChanged)
    Q_PROPERTY(QString pathError READ pathError NOTIFY errorsChanged)
    Q_PROPERTY(QString nameError READ nameError NOTIFY errorsChanged)
    Q_PROPERTY(QString formError READ formError NOTIFY errorsChanged)
    // The failed tool's own words under the URL's error (git's, for a clone); empty without.
    Q_PROPERTY(QString gitURLErrorDetail READ gitURLErrorDetail NOTIFY errorsChanged)

public:
    AddProjectSheetModel(SettingsStore &settings, std::shared_ptr<AddProjectActions> actions,
                         QObject *parent = nullptr);
    ~AddProjectSheetModel() override;

    // The initial values: empty fields, "main", the Control switch preset from the settings.
    void reset();
    // The store's clone flag; the owner passes on each change.
    void setCloning(bool on);

    [[nodiscard]] const QString &name() const { return m_name; }
    void setName(const QString &text);
    [[nodiscard]] const QString &path() const { return m_path; }
    void setPath(const QString &text);
    [[nodiscard]] const QString &gitURL() const { return m_gitURL; }
    void setGitURL(const QString &text);
    [[nodiscard]] const QString &defaultBranch() const { return m_defaultBranch; }
    void setDefaultBranch(const QString &text);
    [[nodiscard]] bool kelvaneControl() const { return m_kelvaneControl; }
    void setKelvaneControl(bool on);

    [[nodiscard]] bool containerServiceEnabled() const { return m_containerServiceEnabled; }
    [[nodiscard]] bool cloning() const { return m_cloning; }
    [[nodiscard]] bool cloneMode() const;
    [[nodiscard]] bool canSubmit() const;
    // While a clone runs, Cancel ends it.
    [[nodiscard]] bool cancelEnabled() const { return true; }
    [[nodiscard]] bool controlToggleEnabled() const { return cloneMode() && m_containerServiceEnabled; }
    [[nodiscard]] bool showsServiceNotice() const { return cloneMode() && !m_containerServiceEnabled; }
    // The Control folder stands in for the path row.
    [[nodiscard]] bool showsDestination() const { return cloneMode() && clonesIntoControl(); }
    // The Control folder with the URL's folder name; a taken name's number suffix is not shown.
    [[nodiscard]] QString destinationPreview() const;
    [[nodiscard]] QString destinationText() const;
    [[nodiscard]] bool showsDefaultBranch() const { return !cloneMode(); }
    [[nodiscard]] QString pathPlaceholder() const;
    // The path field's label: the clone's folder, or the repository's.
    [[nodiscard]] QString pathLabel() const;
    // Where clones go unless another folder is typed: ~/Projects.
    [[nodiscard]] static QString projectsFolder();
    // The clone folder the path field holds until the user types another: the projects folder
    // with the repository's folder name.
    [[nodiscard]] static QString defaultCloneFolder(const QString &gitURL);
    [[nodiscard]] QString primaryText() const;
    // The name field's placeholder: in local mode the folder's name, the name used when none is typed.
    [[nodiscard]] QString namePlaceholder() const;
    // Why the primary button is disabled; empty while it works.
    [[nodiscard]] QString submitHint() const;
    // Where the folder chooser opens: the home folder, not the application's working folder.
    [[nodiscard]] static QUrl chooserFolder();

    [[nodiscard]] QString gitURLError() const { return errorFor(AddProjectRefusal::Field::gitURL); }
    [[nodiscard]] QString pathError() const { return errorFor(AddProjectRefusal::Field::path); }
    [[nodiscard]] QString nameError() const { return errorFor(AddProjectRefusal::Field::name); }
    [[nodiscard]] QString formError() const { return errorFor(AddProjectRefusal::Field::none); }
    [[nodiscard]] QString gitURLErrorDetail() const
    {
        return m_refusal && m_refusal->field == AddProjectRefusal::Field::gitURL ? m_refusal->detail : QString();
    }

    // The folder chooser's answer. An empty or non-local URL (cancelled) changes nothing. In
    // clone mode the clone goes into the folder chosen, under the repository's folder name; in
    // local mode the name is filled from the folder while it is empty.
    Q_INVOKABLE void folderChosen(const QUrl &folder);
    // The primary button (and Return): starts the store operation once; the sheet asks to close
    // when it has added the project or the clone was canceled, and otherwise shows why.
    Q_INVOKABLE void submit();
    Q_INVOKABLE void cancel();

signals:
    void nameChanged();
    void pathChanged();
    void gitURLChanged();
    void defaultBranchChanged();
    void kelvaneControlChanged();
    void derivedChanged();
    void errorsChanged();
    // Cancel, or the end of the operation of this presentation.
    void closeRequested();

private:
    [[nodiscard]] bool clonesIntoControl() const { return m_kelvaneControl && m_containerServiceEnabled; }
    // The folder's own name, empty for the root or an empty path.
    [[nodiscard]] QString folderName() const;
    // The name typed, else the folder's.
    [[nodiscard]] QString localName() const;
    void refresh();
    // The path as the sheet fills it in, not as the user types it.
    void assignPath(const QString &text);
    // What the project is called when no name is typed.
    [[nodiscard]] QString defaultName() const;
    [[nodiscard]] QString errorFor(AddProjectRefusal::Field field) const;
    void setRefusal(std::optional<AddProjectRefusal> refusal);
    // A field edited after its error was shown: the error no longer speaks of what it holds.
    void clearError(AddProjectRefusal::Field field);
    static QCoro::Task<void> run(QPointer<AddProjectSheetModel> self, quint64 generation,
                                 QCoro::Task<AddProjectOutcome> operation);

    SettingsStore &m_settings;
    std::shared_ptr<AddProjectActions> m_actions;
    QString m_name;
    QString m_path;
    QString m_gitURL;
    QString m_defaultBranch = QStringLiteral("main");
    bool m_kelvaneControl = false;
    // The path still holds the default clone folder, which follows the URL as it is typed.
    bool m_pathFollowsURL = true;
    bool m_containerServiceEnabled = false;
    bool m_cloning = false;
    bool m_submitting = false;
    std::optional<AddProjectRefusal> m_refusal;
    // A presentation's operation that ends after a later reset closes nothing.
    quint64 m_generation = 0;

    struct Derived
    {
        bool cloneMode = false;
        bool canSubmit = false;
        bool showsDestination = false;
        QString destinationText;
        QString namePlaceholder;
        QString submitHint;
        bool containerServiceEnabled = false;
        bool cloning = false;
        friend bool operator==(const Derived &, const Derived &) = default;
    };
    [[nodiscard]] Derived derived() const;
    Derived m_announced;
};

} // namespace kelvane
