/*
 * Shows one entry as a row: a switch on the left and edit and delete buttons on the right, with a
 * stretch between them that paintEvent fills with the two terms, an arrow, the category and the
 * match type. texts() supplies those four strings in a fixed order, and sizeHint, paintEvent and
 * the accessible name all read them from it. The two fonts are derived from the widget's font and
 * are rebuilt whenever that font changes. Each control passes its action to an optional callback
 * together with the entry's id or the whole entry. The row itself changes only when its owner
 * calls setEntry.
 */
#include "Views/Settings/DictionaryEntryRow.hpp"

#include <QCheckBox>
#include <QEvent>
#include <QHBoxLayout>
#include <QPainter>
#include <QSignalBlocker>
#include <algorithm>
#include <QToolButton>

#include "Views/FrostIcons.hpp"
#include "Views/FrostTheme.hpp"
#include "Views/Settings/SettingsPageParts.hpp"
#include "Views/QtText.hpp"

namespace sorvano {
namespace {

// kSpacing is both the layout spacing and the gap between painted texts; kArrowSize is the arrow's
// side in pixels.
constexpr int kSpacing = 10;
constexpr int kArrowSize = 10;

}  // namespace

DictionaryEntryRow::DictionaryEntryRow(const PersonalDictionaryEntry& entry, Actions actions, QWidget* parent)
    : QWidget(parent), actions_(std::move(actions)) {
    toggle_ = new QCheckBox(this);
    toggle_->setObjectName(QStringLiteral("enabled"));
    toggle_->setToolTip(QStringLiteral("Enable or disable without deleting"));
    edit_ = symbolButton("pencil", QString(), this);
    edit_->setObjectName(QStringLiteral("edit"));
    delete_ = symbolButton("trash", QString(), this);
    delete_->setObjectName(QStringLiteral("delete"));
    auto* line = new QHBoxLayout(this);
    line->setContentsMargins(0, 0, 0, 0);
    line->setSpacing(kSpacing);
    line->addWidget(toggle_);
    line->addStretch(1);  // the painted texts
    line->addWidget(edit_);
    line->addWidget(delete_);
    updateFonts();
    // Filled before the signals are connected, so the first state set here triggers no action.
    setEntry(entry);
    // entry_ is not updated here, so the painted colour keeps the old state until the owner calls
    // setEntry with the stored result.
    connect(toggle_, &QCheckBox::toggled, this, [this](bool on) {
        if (actions_.setEnabled) actions_.setEnabled(entry_.id, on);
    });
    connect(edit_, &QToolButton::clicked, this, [this] {
        if (actions_.edit) actions_.edit(entry_);
    });
    connect(delete_, &QToolButton::clicked, this, [this] {
        if (actions_.remove) actions_.remove(entry_.id);
    });
}

void DictionaryEntryRow::setEntry(const PersonalDictionaryEntry& entry) {
    // Repaints only when something differs from what was shown; the first call compares against a
    // default-constructed entry.
    const bool changed = !(entry == entry_);
    entry_ = entry;
    setObjectName(QString::fromStdString(entry_.id));
    const QString original = QString::fromStdString(entry_.original);
    {
        // Showing the stored state must not call setEnabled back as if the user had switched it.
        const QSignalBlocker blocker(toggle_);
        toggle_->setChecked(entry_.isEnabled);
    }
    toggle_->setAccessibleName(QStringLiteral("Enable dictionary entry for ") + original);
    edit_->setAccessibleName(QStringLiteral("Edit dictionary entry for ") + original);
    edit_->setToolTip(edit_->accessibleName());
    delete_->setAccessibleName(QStringLiteral("Delete dictionary entry for ") + original);
    delete_->setToolTip(delete_->accessibleName());
    const QStringList parts = texts();
    // Reads as "original to replacement", with "category, match type" as the description.
    setAccessibleName(parts[0] + QStringLiteral(" to ") + parts[1]);
    setAccessibleDescription(parts[2] + QStringLiteral(", ") + parts[3]);
    if (changed) update();
}

QStringList DictionaryEntryRow::texts() const {
    return {QString::fromStdString(entry_.original), QString::fromStdString(entry_.replacement),
            qtext(displayName(entry_.category)), qtext(displayName(entry_.matchType))};
}

void DictionaryEntryRow::updateFonts() {
    // Both fonts follow the widget's font: mono is a monospaced caption, small is caption2.
    mono_ = FrostFont::monospaced(FrostFont::caption(font()));
    small_ = FrostFont::caption2(font());
}

void DictionaryEntryRow::changeEvent(QEvent* event) {
    if (event->type() == QEvent::FontChange) updateFonts();
    QWidget::changeEvent(event);
}

QSize DictionaryEntryRow::sizeHint() const {
    const QStringList parts = texts();
    const QFontMetrics mono(mono_, this), small(small_, this);
    // Both terms, the arrow, both tags and four gaps: with widths 40, 50, 30 and 20 and a gap of
    // 10 this is 40+10+50+30+20+40 = 190, added to what the controls ask for.
    const int painted = mono.horizontalAdvance(parts[0]) + kArrowSize + mono.horizontalAdvance(parts[1]) +
                        small.horizontalAdvance(parts[2]) + small.horizontalAdvance(parts[3]) + 4 * kSpacing;
    const QSize controls = layout()->sizeHint();
    return QSize(controls.width() + painted, std::max(controls.height(), mono.height()));
}

QSize DictionaryEntryRow::minimumSizeHint() const {
    const QSize controls = layout()->minimumSize();
    // Leaves at least 160 pixels for the painted texts, which are cut with "…" when space is
    // short.
    return QSize(controls.width() + 160, std::max(controls.height(), QFontMetrics(mono_, this).height()));
}

void DictionaryEntryRow::paintEvent(QPaintEvent*) {
    // Between the switch and the buttons: the terms on the left, category and match on the right.
    const int left = toggle_->geometry().right() + 1 + kSpacing;
    const int right = edit_->geometry().left() - kSpacing;
    // With no space between the switch and the buttons, nothing is painted.
    if (right <= left) return;
    QPainter painter(this);
    const QStringList parts = texts();
    // A switched-off entry keeps its place but shows its terms in the disabled colour.
    const QColor primary = palette().color(entry_.isEnabled ? QPalette::Active : QPalette::Disabled, QPalette::WindowText);
    const QColor secondary = entry_.isEnabled ? frostInk(FrostInk::secondary, palette())
                                              : palette().color(QPalette::Disabled, QPalette::WindowText);
    // Measured on the device being painted, which may not be the screen (a grab, a print).
    painter.setFont(mono_);
    const QFontMetrics mono = painter.fontMetrics();
    painter.setFont(small_);
    const QFontMetrics small = painter.fontMetrics();
    const int centre = height() / 2;

    painter.setFont(small_);
    painter.setPen(secondary);
    const int matchWidth = small.horizontalAdvance(parts[3]);
    const int categoryWidth = small.horizontalAdvance(parts[2]);
    // Match is drawn flush against the buttons' gap, with category one gap to its left; tagsLeft
    // is where category begins.
    int tagsLeft = right - matchWidth - kSpacing - categoryWidth;
    painter.drawText(QRect(right - matchWidth, 0, matchWidth, height()), Qt::AlignVCenter | Qt::AlignLeft, parts[3]);
    painter.drawText(QRect(tagsLeft, 0, categoryWidth, height()), Qt::AlignVCenter | Qt::AlignLeft, parts[2]);

    // The terms share what is left, each cut with "…" when it does not fit.
    const int termsRoom = std::max(0, tagsLeft - kSpacing - left - 2 * kSpacing - kArrowSize);
    // The original gets its full width unless that would crowd out the replacement, but it is
    // never squeezed below half: with room 160, terms of 120 and 100 get 80 each, while terms of
    // 40 and 200 get 40 and 120.
    const int originalWidth = std::min(mono.horizontalAdvance(parts[0]),
                                       std::max(termsRoom / 2, termsRoom - mono.horizontalAdvance(parts[1])));
    const int replacementWidth = std::min(mono.horizontalAdvance(parts[1]), termsRoom - originalWidth);
    painter.setFont(mono_);
    painter.setPen(primary);
    int x = left;
    // Only a term longer than its room is cut: measured and drawn widths differ by a pixel or two.
    auto fitted = [&](const QString& term, int room) {
        return mono.horizontalAdvance(term) <= room ? term : mono.elidedText(term, Qt::ElideRight, room);
    };
    painter.drawText(QRect(x, 0, originalWidth + 4, height()), Qt::AlignVCenter | Qt::AlignLeft,
                     fitted(parts[0], originalWidth));
    x += originalWidth + kSpacing;
    // Static, so one pixmap is shared by every row; it is rebuilt whenever the tint or the pixel
    // ratio differs from the last one used, which means enabled and disabled rows painted in turn
    // rebuild it each time.
    static QPixmap arrow;
    static QColor arrowTint;
    if (arrow.isNull() || arrowTint != secondary || arrow.devicePixelRatio() != devicePixelRatioF()) {
        arrow = tintedIcon("arrow.right", kArrowSize, secondary, devicePixelRatioF());
        arrowTint = secondary;
    }
    // Centred vertically on the row, the same centre the texts use through AlignVCenter.
    painter.drawPixmap(x, centre - kArrowSize / 2, arrow);
    x += kArrowSize + kSpacing;
    painter.drawText(QRect(x, 0, replacementWidth + 4, height()), Qt::AlignVCenter | Qt::AlignLeft,
                     fitted(parts[1], replacementWidth));
}

}  // namespace sorvano
