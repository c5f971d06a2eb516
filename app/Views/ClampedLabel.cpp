/*
 * Lays plain text out into at most a set number of lines and draws exactly those lines, eliding
 * the last one when text remains. clampedLines does all the layout. Painting, height-for-width and
 * the tooltip decision each call it again with the content width, so measured and drawn lines
 * agree. The full text shows as a tooltip only when lines were cut and no explicit tooltip is set.
 */
#include "Views/ClampedLabel.hpp"

#include <QHelpEvent>
#include <QPainter>
#include <QToolTip>
#include <QTextLayout>
#include <algorithm>

namespace sorvano {

ClampedLines clampedLines(const QString& text, const QFont& font, int width, int maxLines) {
    ClampedLines result;
    // Empty text or no width gives no lines and cut false, so the label's height is just its
    // margins.
    if (text.isEmpty() || width <= 0) return result;
    const QFontMetrics metrics(font);
    // Each paragraph is laid out on its own, so a line break in the text starts a new line.
    const QStringList paragraphs = text.split(QLatin1Char('\n'));
    for (qsizetype p = 0; p < paragraphs.size(); ++p) {
        QTextLayout layout(paragraphs[p], font);
        QTextOption option;
        option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
        layout.setTextOption(option);
        layout.beginLayout();
        for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
            line.setLineWidth(width);
            // With maxLines 3, two lines are taken as laid out and the third is the last line. A
            // maxLines of 0 or less never matches, so nothing is clamped; ClampedLabel keeps at
            // least 1.
            if (int(result.lines.size()) == maxLines - 1) {
                // The last line that may be drawn takes the rest of the text, elided if it does not fit.
                QString rest = paragraphs[p].mid(line.textStart());
                // Later paragraphs are joined with spaces, because the last line cannot show
                // breaks.
                for (qsizetype q = p + 1; q < paragraphs.size(); ++q) rest += QLatin1Char(' ') + paragraphs[q];
                const QString elided = metrics.elidedText(rest.trimmed(), Qt::ElideRight, width);
                // The text counts as cut when more layout lines or paragraphs follow, or when
                // eliding shortened the rest.
                const bool more = layout.createLine().isValid() || p + 1 < paragraphs.size();
                result.cut = more || elided != rest.trimmed();
                // When the text is cut but the elided text has no ellipsis, one is appended and
                // the result is elided again so it fits the width.
                result.lines.append(result.cut && !elided.endsWith(QChar(0x2026))
                                        ? metrics.elidedText(elided + QChar(0x2026), Qt::ElideRight, width)
                                        : elided);
                layout.endLayout();
                return result;
            }
            result.lines.append(paragraphs[p].mid(line.textStart(), line.textLength()).trimmed());
        }
        layout.endLayout();
    }
    return result;
}

// A maxLines below 1 becomes 1. Height-for-width lets layouts ask for the height at a given width.
ClampedLabel::ClampedLabel(int maxLines, QWidget* parent) : QLabel(parent), maxLines_(std::max(1, maxLines)) {
    setTextFormat(Qt::PlainText);
    setWordWrap(true);
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
}

QStringList ClampedLabel::visibleLines(int width) const {
    const QMargins margins = contentsMargins();
    return clampedLines(text(), font(), width - margins.left() - margins.right(), maxLines_).lines;
}

bool ClampedLabel::isClamped() const {
    const QMargins margins = contentsMargins();
    return clampedLines(text(), font(), width() - margins.left() - margins.right(), maxLines_).cut;
}

int ClampedLabel::heightForWidth(int width) const {
    const QMargins margins = contentsMargins();
    const int lines = int(visibleLines(width).size());
    // For example, two visible lines at 17 px spacing with 2 px top and bottom margins give 38.
    return lines * QFontMetrics(font()).lineSpacing() + margins.top() + margins.bottom();
}

QSize ClampedLabel::sizeHint() const {
    const QMargins margins = contentsMargins();
    const QFontMetrics metrics(font());
    // As wide as the longest line of the text, as high as the lines it then needs.
    int width = 0;
    // The width is that of the widest paragraph unwrapped, so the hint asks for no wrapping; the
    // height then counts lines at that width.
    for (const QString& line : text().split(QLatin1Char('\n'))) width = std::max(width, metrics.horizontalAdvance(line));
    width += margins.left() + margins.right();
    return {width, heightForWidth(std::max(width, 1))};
}

QSize ClampedLabel::minimumSizeHint() const {
    const QFontMetrics metrics(font());
    // About four average characters wide and one line high, so the label can shrink far and rely
    // on clamping.
    return {metrics.averageCharWidth() * 4, metrics.lineSpacing()};
}

bool ClampedLabel::event(QEvent* event) {
    // Tooltip events are handled here only when no tooltip was set; returning true consumes the
    // event.
    if (event->type() == QEvent::ToolTip && toolTip().isEmpty()) {
        if (isClamped())
            QToolTip::showText(static_cast<QHelpEvent*>(event)->globalPos(), text(), this);
        else
            QToolTip::hideText();
        return true;
    }
    return QLabel::event(event);
}

void ClampedLabel::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setFont(font());
    painter.setPen(palette().color(foregroundRole()));
    const QRect area = contentsRect();
    const int spacing = QFontMetrics(font()).lineSpacing();
    int y = area.top();
    // Each line is drawn in a box one line high, centred vertically, using only the label's
    // horizontal alignment.
    for (const QString& line : visibleLines(width())) {
        painter.drawText(QRect(area.left(), y, area.width(), spacing), int(alignment() & Qt::AlignHorizontal_Mask) | Qt::AlignVCenter | Qt::TextSingleLine, line);
        y += spacing;
    }
}

}  // namespace sorvano
