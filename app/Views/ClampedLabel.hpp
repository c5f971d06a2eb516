#pragma once
// A wrapped text cut to a number of lines, the last one ending in an ellipsis when the text goes on.
// Assistive tools read the whole text, and so does the pointer: a cut text is its own tooltip.

#include <QLabel>
#include <limits>

namespace sorvano {

struct ClampedLines {
    QStringList lines;
    /// The text went on past the last line.
    bool cut = false;
};
/// Breaks the text at `width` as a word-wrapped label does (a line break starts a new line), keeping
/// at most `maxLines` lines; the last one ends in an ellipsis when the text was cut.
ClampedLines clampedLines(const QString& text, const QFont& font, int width, int maxLines);

class ClampedLabel : public QLabel {
    Q_OBJECT
public:
    /// As many lines as the text needs: it is never cut.
    static constexpr int allLines = std::numeric_limits<int>::max();

    explicit ClampedLabel(int maxLines, QWidget* parent = nullptr);

    int maxLines() const { return maxLines_; }
    /// The lines drawn at `width`, the last one elided when the text was cut.
    QStringList visibleLines(int width) const;
    /// True when the text needs more lines than it may use at the current width.
    bool isClamped() const;

    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    bool event(QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    int maxLines_;
};

}  // namespace sorvano
