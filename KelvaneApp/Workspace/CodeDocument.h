#pragma once

#include "Workspace/CodeHighlighter.h"

#include <QtCore/QObject>
#include <QtCore/QPointer>
#include <QtQml/qqmlregistration.h>
#include <QtQuick/QQuickItem>

class QTextDocument;

namespace kelvane {

class EditorModel;

// Binds one text editor item (a QML TextEdit) to the window's editor buffer: it colours the
// item's document, hands the user's edits to the model as ranges, applies the other views'
// edits as ranges, and re-sets the whole text only when the buffer is replaced or the colours
// change (re-setting is far quicker than rehighlighting a shown document), keeping the caret.
// Not final: QML makes its instances through a subclass.
class CodeDocument : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(kelvane::EditorModel *editor READ editor WRITE setEditor NOTIFY editorChanged)
    Q_PROPERTY(QQuickItem *textEdit READ textEdit WRITE setTextEdit NOTIFY textEditChanged)
    Q_PROPERTY(bool dark READ dark WRITE setDark NOTIFY darkChanged)
    Q_PROPERTY(bool highlighted READ highlighted NOTIFY highlightedChanged)
    // The colour of text that is no token, and of the caret.
    Q_PROPERTY(QColor plainColor READ plainColor NOTIFY colorsChanged)

public:
    explicit CodeDocument(QObject *parent = nullptr);
    ~CodeDocument() override;

    [[nodiscard]] EditorModel *editor() const { return m_editor; }
    void setEditor(EditorModel *editor);
    [[nodiscard]] QQuickItem *textEdit() const { return m_textEdit; }
    void setTextEdit(QQuickItem *item);
    [[nodiscard]] bool dark() const { return m_dark; }
    void setDark(bool dark);
    [[nodiscard]] bool highlighted() const { return m_highlighter && m_highlighter->enabled(); }
    [[nodiscard]] CodeHighlighter *highlighter() const { return m_highlighter; }
    [[nodiscard]] QColor plainColor() const;

    // The whole text, lines ending in LF.
    [[nodiscard]] QString plainText() const;
    // From the model: the buffer was replaced; an edit of another view.
    void reset();
    void applyEdit(int position, int removed, const QString &added);
    [[nodiscard]] int characterCount() const;
    void editorGone();

signals:
    void editorChanged();
    void textEditChanged();
    void darkChanged();
    void highlightedChanged();
    void colorsChanged();
    // Around a re-set of the text, so the view keeps its scroll position.
    void aboutToReplace();
    void replaced();
    // Ctrl+Tab (forward) or Ctrl+Shift+Tab: the focus leaves the editor.
    void leaveRequested(bool forward);

protected:
    // The editor's keys: Tab inserts a tab, Ctrl+Tab and Ctrl+Shift+Tab leave, Esc stays here
    // (no window shortcut sees it: it never stops the chat's run), Ctrl+S saves.
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void contentsChange(int position, int removed, int added);
    void configure();
    void replaceText(const QString &text, bool keepSelection);
    void checkLength();

    QPointer<EditorModel> m_editor;
    QPointer<QQuickItem> m_textEdit;
    QPointer<QTextDocument> m_document;
    CodeHighlighter *m_highlighter = nullptr;
    bool m_dark = false;
    bool m_applying = false;
    int m_revision = -1;
};

} // namespace kelvane
