#pragma once

#include "Domain/CoreIdentifiers.h"

#include <QtCore/QObject>
#include <QtCore/QString>
#include <QtCore/QVariantList>
#include <QtQml/qqmlregistration.h>

#include <optional>

namespace kelvane {

class AppStore;

// The capture sheet ("New idea") or the edit sheet ("Edit idea"), shown while the store asks
// for it. Each presentation starts afresh from the store. The sheet stores nothing itself:
// "Add", "Run now" and "Save" start the store's operation and close the sheet at once; what
// fails shows later in the banner. The store always gets the trimmed text.
class IdeaSheetModel final : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("owned by the main window")

    Q_PROPERTY(bool shown READ shown NOTIFY shownChanged)
    Q_PROPERTY(bool editing READ editing CONSTANT)
    Q_PROPERTY(QString title READ title CONSTANT)
    Q_PROPERTY(QString placeholder READ placeholder CONSTANT)
    Q_PROPERTY(QString hint READ hint CONSTANT)
    Q_PROPERTY(QString saveText READ saveText CONSTANT)
    // As typed, untrimmed.
    Q_PROPERTY(QString text READ text WRITE setText NOTIFY changed)
    Q_PROPERTY(QString projectID READ projectIDText NOTIFY changed)
    Q_PROPERTY(bool placeholderShown READ placeholderShown NOTIFY changed)
    Q_PROPERTY(QString selectedProjectName READ selectedProjectName NOTIFY changed)
    Q_PROPERTY(QVariantList projectEntries READ projectEntries NOTIFY changed)
    Q_PROPERTY(bool canSave READ canSave NOTIFY changed)
    Q_PROPERTY(bool canRun READ canRun NOTIFY changed)
    Q_PROPERTY(QString runHelp READ runHelp NOTIFY changed)

public:
    enum class Kind { capture, edit };

    IdeaSheetModel(AppStore &store, Kind kind, QObject *parent = nullptr);
    ~IdeaSheetModel() override;

    [[nodiscard]] bool shown() const { return m_shown; }
    [[nodiscard]] bool editing() const { return m_kind == Kind::edit; }
    [[nodiscard]] QString title() const;
    [[nodiscard]] QString placeholder() const;
    [[nodiscard]] QString hint() const;
    [[nodiscard]] QString saveText() const;
    [[nodiscard]] const QString &text() const { return m_text; }
    void setText(const QString &text);
    [[nodiscard]] const std::optional<ProjectID> &projectID() const { return m_projectID; }
    [[nodiscard]] QString projectIDText() const { return m_projectID ? m_projectID->rawValue() : QString(); }
    [[nodiscard]] bool placeholderShown() const { return m_text.isEmpty(); }
    [[nodiscard]] QString selectedProjectName() const;
    [[nodiscard]] QVariantList projectEntries() const;
    [[nodiscard]] bool canSave() const;
    [[nodiscard]] bool canRun() const;
    [[nodiscard]] QString runHelp() const;

    // A menu entry: "" is "No project". Only the sheet changes.
    Q_INVOKABLE void chooseProject(const QString &projectID);
    // Add (capture) or Save (edit); nothing for a blank text, and the sheet stays.
    Q_INVOKABLE void save();
    // Adds, then starts a chat on the idea in its project and opens it. Nothing, and the sheet
    // stays, without text, without a project or for a project the store does not know.
    Q_INVOKABLE void runNow();
    Q_INVOKABLE void cancel() { close(); }

signals:
    void shownChanged();
    void changed();

private:
    void follow();
    void close();
    void setProject(std::optional<ProjectID> id);

    AppStore &m_store;
    Kind m_kind;
    bool m_shown = false;
    QString m_text;
    std::optional<ProjectID> m_projectID;
    std::optional<TodoID> m_todoID; // the edited one
};

} // namespace kelvane
