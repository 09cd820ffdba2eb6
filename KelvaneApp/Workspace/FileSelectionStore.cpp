/*
 * Holds the selected path and moves it at once or after the guard's answer; a counter raised on
 * both ways lets a late answer tell that it was overtaken.
 */
#include "FileSelectionStore.h"

#include <QtCore/QPointer>

namespace kelvane {

void FileSelectionStore::setSelected(const QString &path)
{
    // Raised even when the path stays the same, so that this call still overtakes a pending
    // question.
    ++m_generation;
    if (path == m_selected)
        return;
    m_selected = path;
    emit selectedChanged();
}

void FileSelectionStore::choose(const QString &path, std::function<void(bool)> done)
{
    if (path == m_selected || !m_guard) {
        setSelected(path);
        if (done)
            done(true);
        return;
    }
    const quint64 generation = ++m_generation;
    m_guard->confirmLeave(path, [self = QPointer(this), path, generation, done = std::move(done)](bool agreed) {
        // A later choice, or a clearing, overtook this one.
        const bool current = self && self->m_generation == generation;
        if (agreed && current)
            self->setSelected(path);
        if (done)
            done(agreed && current);
    });
}

} // namespace kelvane
