#pragma once

#include <QtCore/QObject>
#include <QtCore/QString>
#include <QtCore/QUuid>
#include <QtQml/qqmlregistration.h>

#include <optional>

namespace kelvane {

class PanelLayoutStore;
class SavedLayoutsModel;

// The sheet that looks after the saved layouts: apply, make default, rename, delete, and save
// the current arrangement under a new name. It holds no layouts of its own (the rows are the
// shared SavedLayoutsModel); its state (the rename row and both name fields) starts empty each
// time it opens.
class ManageLayoutsSheetModel final : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("owned by the main window")

    Q_PROPERTY(bool shown READ shown NOTIFY shownChanged)
    Q_PROPERTY(kelvane::SavedLayoutsModel *layouts READ layouts CONSTANT)
    Q_PROPERTY(bool hasLayouts READ hasLayouts NOTIFY hasLayoutsChanged)
    Q_PROPERTY(QString newName READ newName WRITE setNewName NOTIFY newNameChanged)
    Q_PROPERTY(bool canSave READ canSave NOTIFY newNameChanged)
    Q_PROPERTY(QString renamingID READ renamingID NOTIFY renamingChanged)
    Q_PROPERTY(QString renameDraft READ renameDraft WRITE setRenameDraft NOTIFY renameDraftChanged)

public:
    ManageLayoutsSheetModel(PanelLayoutStore &store, SavedLayoutsModel *layouts, QObject *parent = nullptr);

    // Spaces and tabs only: a name of line breaks reaches the store, which ignores it.
    [[nodiscard]] static QString trimSpacesAndTabs(const QString &text);

    [[nodiscard]] bool shown() const { return m_shown; }
    void setShown(bool shown);
    [[nodiscard]] SavedLayoutsModel *layouts() const { return m_layouts; }
    [[nodiscard]] bool hasLayouts() const;
    [[nodiscard]] const QString &newName() const { return m_newName; }
    void setNewName(const QString &text);
    [[nodiscard]] bool canSave() const { return !trimSpacesAndTabs(m_newName).isEmpty(); }
    [[nodiscard]] QString renamingID() const;
    [[nodiscard]] const QString &renameDraft() const { return m_renameDraft; }
    void setRenameDraft(const QString &text);

    Q_INVOKABLE void apply(const QString &layoutID);
    Q_INVOKABLE void toggleDefault(const QString &layoutID);
    Q_INVOKABLE void startRename(const QString &layoutID);
    // Return in the rename field: the store takes the name (or ignores a blank one); rename ends.
    Q_INVOKABLE void commitRename();
    // Esc in the rename field: rename ends, nothing is saved.
    Q_INVOKABLE void leaveRename();
    Q_INVOKABLE void deleteLayout(const QString &layoutID);
    Q_INVOKABLE void saveCurrent();
    Q_INVOKABLE void done() { setShown(false); }

signals:
    void shownChanged();
    void hasLayoutsChanged();
    void newNameChanged();
    void renamingChanged();
    void renameDraftChanged();

private:
    void setRenaming(const std::optional<QUuid> &id);

    PanelLayoutStore &m_store;
    SavedLayoutsModel *m_layouts;
    bool m_shown = false;
    bool m_hadLayouts = false;
    QString m_newName;
    std::optional<QUuid> m_renamingID;
    QString m_renameDraft;
};

} // namespace kelvane
