#include "Views/FileChooser.hpp"

#include <QDir>
#include <QFileDialog>

namespace sorvano {
namespace {
std::optional<QString> chosen(const QString& path) {
    if (path.isEmpty()) return std::nullopt;
    return path;
}
}  // namespace

std::optional<QString> DialogFileChooser::chooseSaveFile(QWidget* parent, const FileChoice& choice) {
    // An empty suggested name opens the dialog at the home folder; "notes.json" proposes
    // notes.json inside it.
    const QString start = choice.suggestedName.isEmpty() ? QDir::homePath() : QDir::home().filePath(choice.suggestedName);
    return chosen(QFileDialog::getSaveFileName(parent, choice.title, start, choice.filter));
}

std::optional<QString> DialogFileChooser::chooseOpenFile(QWidget* parent, const FileChoice& choice) {
    return chosen(QFileDialog::getOpenFileName(parent, choice.title, QDir::homePath(), choice.filter));
}

DialogFileChooser& DialogFileChooser::shared() {
    static DialogFileChooser chooser;
    return chooser;
}

std::optional<QString> ScriptedFileChooser::chooseSaveFile(QWidget*, const FileChoice& choice) { return next(choice); }
std::optional<QString> ScriptedFileChooser::chooseOpenFile(QWidget*, const FileChoice& choice) { return next(choice); }

// The request is recorded even when the queue is empty. An exhausted queue and a queued empty path
// both come back as a cancel.
std::optional<QString> ScriptedFileChooser::next(const FileChoice& choice) {
    asked_.push_back(choice);
    if (answers_.empty()) return std::nullopt;
    const QString answer = answers_.front();
    answers_.pop_front();
    return chosen(answer);
}

}  // namespace sorvano
