#pragma once
// The one way a view writes or reads a file the user picks: the application shows the desktop's file
// dialog, tests script the answers.

#include <QString>
#include <deque>
#include <optional>

class QWidget;

namespace sorvano {

struct FileChoice {
    QString title;
    /// File name proposed for saving, or empty.
    QString suggestedName;
    /// Name filter in the file dialog's syntax ("JSON (*.json)"), or empty for any file.
    QString filter;
};

class FileChooser {
public:
    virtual ~FileChooser() = default;
    /// The path to save to, or nothing when the user cancelled.
    virtual std::optional<QString> chooseSaveFile(QWidget* parent, const FileChoice& choice) = 0;
    /// The existing file to open, or nothing when the user cancelled.
    virtual std::optional<QString> chooseOpenFile(QWidget* parent, const FileChoice& choice) = 0;
};

/// The desktop's file dialog.
class DialogFileChooser final : public FileChooser {
public:
    std::optional<QString> chooseSaveFile(QWidget* parent, const FileChoice& choice) override;
    std::optional<QString> chooseOpenFile(QWidget* parent, const FileChoice& choice) override;
    static DialogFileChooser& shared();
};

/// Answers from a script, in order; a missing answer is a cancel. Records what was asked.
class ScriptedFileChooser final : public FileChooser {
public:
    /// Queues the next answer: a path, or nothing for a cancel.
    void answer(const std::optional<QString>& path) { answers_.push_back(path.value_or(QString())); }
    std::optional<QString> chooseSaveFile(QWidget* parent, const FileChoice& choice) override;
    std::optional<QString> chooseOpenFile(QWidget* parent, const FileChoice& choice) override;
    const std::deque<FileChoice>& asked() const { return asked_; }

private:
    std::optional<QString> next(const FileChoice& choice);
    std::deque<QString> answers_;  // an empty path is a cancel
    std::deque<FileChoice> asked_;
};

}  // namespace sorvano
