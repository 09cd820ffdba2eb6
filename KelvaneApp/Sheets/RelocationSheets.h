#pragma once

#include "Records/Project.h"

#include <QtCore/QDir>
#include <QtCore/QObject>
#include <QtCore/QString>
#include <QtCore/QUrl>
#include <QtQml/qqmlregistration.h>

#include <functional>
#include <optional>

namespace kelvane {

class SettingsStore;

// The move repository sheet: collects the parent folder to move a project's repository into
// and hands the move to the store, which runs it after the sheet has closed. Every presentation
// starts with an empty destination.
class MoveProjectSheetModel final : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("owned by the project settings sheet")

    Q_PROPERTY(bool shown READ shown NOTIFY shownChanged)
    Q_PROPERTY(QString explanation READ explanation NOTIFY shownChanged)
    Q_PROPERTY(QString destParent READ destParent WRITE setDestParent NOTIFY destParentChanged)
    Q_PROPERTY(QString resolvedPath READ resolvedPath NOTIFY destParentChanged)
    Q_PROPERTY(bool showsResolvedPath READ showsResolvedPath NOTIFY destParentChanged)
    Q_PROPERTY(QString newLocationText READ newLocationText NOTIFY destParentChanged)
    Q_PROPERTY(bool moveEnabled READ moveEnabled NOTIFY destParentChanged)
    Q_PROPERTY(QUrl chooserFolder READ chooserFolder NOTIFY destParentChanged)

public:
    // Starts the store's move of the project into the parent folder; its task is not awaited.
    using StartMove = std::function<void(const ProjectID &, const QString &parent)>;

    explicit MoveProjectSheetModel(StartMove start, QObject *parent = nullptr);

    void open(const Project &project);
    [[nodiscard]] bool shown() const { return m_project.has_value(); }
    [[nodiscard]] QString explanation() const;
    [[nodiscard]] const QString &destParent() const { return m_destParent; }
    void setDestParent(const QString &text);
    // The repository's new root: the destination with "~" expanded and the folder's own name
    // appended with one separator; empty while the destination is.
    [[nodiscard]] QString resolvedPath() const;
    [[nodiscard]] bool showsResolvedPath() const { return !m_destParent.isEmpty(); }
    [[nodiscard]] QString newLocationText() const;
    // A relative path would be taken against the application's working folder: refused.
    [[nodiscard]] bool moveEnabled() const { return shown() && !m_destParent.isEmpty() && !QDir::isRelativePath(expandingTilde(m_destParent)); }

    // Where "Choose Destination" opens: the typed folder when it is one, else the home folder,
    // never the application's working folder.
    [[nodiscard]] QUrl chooserFolder() const;
    // "Choose Destination": the chosen folder replaces what was typed; a cancel changes nothing.
    Q_INVOKABLE void folderChosen(const QUrl &folder);
    // Hands the move over and closes at once; ignored while the destination is empty.
    Q_INVOKABLE void move();
    Q_INVOKABLE void cancel();

    [[nodiscard]] static QString expandingTilde(const QString &path);

signals:
    void shownChanged();
    void destParentChanged();

private:
    void close();

    StartMove m_start;
    std::optional<Project> m_project;
    QString m_destParent;
};

// The convert-to-Control sheet: "Keep my copy" clones the repository into the Control folder as
// a new project, "Move it in" moves it there. Converting needs the container service, whose
// switch is followed live while the sheet is open.
class ConvertToControlSheetModel final : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("owned by the main window")

    Q_PROPERTY(bool shown READ shown NOTIFY shownChanged)
    Q_PROPERTY(QString explanation READ explanation NOTIFY shownChanged)
    Q_PROPERTY(bool keepOriginal READ keepOriginal WRITE setKeepOriginal NOTIFY keepOriginalChanged)
    Q_PROPERTY(QString modeDescription READ modeDescription NOTIFY keepOriginalChanged)
    Q_PROPERTY(QString newLocationText READ newLocationText NOTIFY keepOriginalChanged)
    Q_PROPERTY(bool serviceEnabled READ serviceEnabled NOTIFY serviceEnabledChanged)
    Q_PROPERTY(bool convertEnabled READ convertEnabled NOTIFY serviceEnabledChanged)

public:
    enum class Mode { keepMyCopy, moveItIn };
    using StartConversion = std::function<void(const ProjectID &, Mode)>;

    ConvertToControlSheetModel(SettingsStore &settings, StartConversion start, QObject *parent = nullptr);

    void open(const Project &project);
    [[nodiscard]] bool shown() const { return m_project.has_value(); }
    [[nodiscard]] const std::optional<Project> &project() const { return m_project; }
    [[nodiscard]] QString explanation() const;
    [[nodiscard]] bool keepOriginal() const { return m_keepOriginal; }
    void setKeepOriginal(bool keep);
    [[nodiscard]] QString modeDescription() const;
    // The Control folder with the repository folder's own name; a numbered name the clone may
    // take when that one is used is not shown.
    [[nodiscard]] QString newLocationText() const;
    [[nodiscard]] bool serviceEnabled() const { return m_serviceEnabled; }
    [[nodiscard]] bool convertEnabled() const { return shown() && m_serviceEnabled; }

    // Starts the chosen operation and closes at once; ignored while the service is off.
    Q_INVOKABLE void convert();
    Q_INVOKABLE void cancel();

signals:
    void shownChanged();
    void keepOriginalChanged();
    void serviceEnabledChanged();
    void closed();

private:
    void close();

    SettingsStore &m_settings;
    StartConversion m_start;
    std::optional<Project> m_project;
    bool m_keepOriginal = true;
    bool m_serviceEnabled = false;
};

} // namespace kelvane
