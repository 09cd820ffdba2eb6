#pragma once

#include "ApprovalBars/ApprovalActions.h"
#include "Approvals/AskUserQuestion.h"
#include "Domain/Approval.h"

#include <QtCore/QHash>
#include <QtCore/QObject>
#include <QtCore/QString>
#include <QtCore/QStringList>
#include <QtCore/QVariantList>
#include <QtQml/qqmlregistration.h>

#include <memory>
#include <vector>

namespace kelvane {

// The bar that answers an agent's multiple-choice questions, one question at a time. Its state
// (ticked options, the "Other…" switch and text) is keyed by question text, so questions with
// equal text share one answer. Built for one request; the slot builds a new one when the id
// changes. Submit allows the call with the answers in an updated input; Deny refuses it.
class QuestionBarModel final : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by the approval slot")

    Q_PROPERTY(QString requestID READ requestIDText CONSTANT)
    Q_PROPERTY(int step READ step NOTIFY changed)
    Q_PROPERTY(int questionCount READ questionCount CONSTANT)
    Q_PROPERTY(bool hasQuestion READ hasQuestion NOTIFY changed)
    Q_PROPERTY(QString counterText READ counterText NOTIFY changed)
    Q_PROPERTY(QString header READ header NOTIFY changed)
    Q_PROPERTY(QString questionText READ questionText NOTIFY changed)
    Q_PROPERTY(bool multiSelect READ multiSelect NOTIFY changed)
    Q_PROPERTY(QVariantList options READ options NOTIFY changed)
    Q_PROPERTY(bool otherActive READ otherActive NOTIFY changed)
    Q_PROPERTY(QString otherGlyph READ otherGlyph NOTIFY changed)
    Q_PROPERTY(QString otherText READ otherText NOTIFY changed)
    Q_PROPERTY(bool showsBack READ showsBack NOTIFY changed)
    Q_PROPERTY(bool showsSubmit READ showsSubmit NOTIFY changed)
    Q_PROPERTY(QString forwardLabel READ forwardLabel NOTIFY changed)
    Q_PROPERTY(bool forwardEnabled READ forwardEnabled NOTIFY changed)

public:
    static constexpr QLatin1StringView kDenyReason{"Denied from Kelvane"};

    // The questions as AskUserQuestion reads them from the request's input; never empty.
    QuestionBarModel(ApprovalRequest request, std::vector<AskUserQuestion::Question> questions,
                     std::shared_ptr<ApprovalActions> actions, QObject *parent = nullptr);

    [[nodiscard]] const ApprovalRequest &request() const { return m_request; }
    [[nodiscard]] QString requestIDText() const { return m_request.id.rawValue(); }
    [[nodiscard]] int step() const { return m_step; }
    [[nodiscard]] int questionCount() const { return int(m_questions.size()); }
    [[nodiscard]] bool hasQuestion() const { return current() != nullptr; }
    [[nodiscard]] QString counterText() const;
    [[nodiscard]] QString header() const;
    [[nodiscard]] QString questionText() const;
    [[nodiscard]] bool multiSelect() const;
    [[nodiscard]] QVariantList options() const; // {label, description, ticked, glyph}
    [[nodiscard]] bool otherActive() const;
    [[nodiscard]] QString otherGlyph() const;
    [[nodiscard]] QString otherText() const;
    [[nodiscard]] bool showsBack() const { return m_step >= 1; }
    [[nodiscard]] bool showsSubmit() const { return m_step >= questionCount() - 1; }
    [[nodiscard]] QString forwardLabel() const { return showsSubmit() ? QStringLiteral("Submit") : QStringLiteral("Next"); }
    [[nodiscard]] bool forwardEnabled() const;

    // One question's answers: its ticked labels in option order, then the trimmed "Other…" text
    // when that is switched on and not blank.
    [[nodiscard]] QStringList answers(const AskUserQuestion::Question &question) const;
    [[nodiscard]] bool allAnswered() const;
    // The request's input with the "answers" member a Submit sends.
    [[nodiscard]] JSONValue updatedInput() const;

    // The user's clicks and edits, on the question on show.
    Q_INVOKABLE void toggle(const QString &label);
    Q_INVOKABLE void toggleOther();
    Q_INVOKABLE void setOtherText(const QString &text);
    Q_INVOKABLE void back();
    Q_INVOKABLE void next();
    // Each sends its decision at once and returns; the bar stays until the store drops the request.
    Q_INVOKABLE void submit();
    Q_INVOKABLE void deny();

signals:
    void changed();
    // Submitted or denied: the decision is on its way.
    void answered();

private:
    [[nodiscard]] const AskUserQuestion::Question *current() const;
    [[nodiscard]] QString glyph(bool multi, bool on) const;
    void respond(Decision decision);
    static QCoro::Task<void> send(std::shared_ptr<ApprovalActions> actions, ApprovalID id, Decision decision);

    ApprovalRequest m_request;
    std::vector<AskUserQuestion::Question> m_questions;
    std::shared_ptr<ApprovalActions> m_actions;
    QHash<QString, QStringList> m_selected; // question text to ticked labels, in ticking order
    QHash<QString, bool> m_otherActive;
    QHash<QString, QString> m_otherText;
    int m_step = 0;
};

} // namespace kelvane
