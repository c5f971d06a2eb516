/*
 * Builds the setup window's labels, buttons, symbols, error line and download section from the
 * platform's text styles and palette inks, and repeats a call on an animation clock. Each helper
 * creates a widget parented to the caller's widget, then sets its font, ink and, when one is
 * given, its object name. buildDownloadSection composes these into one column and hands back the
 * pieces, so the section can drive them later; showProgress writes one progress value to the bar,
 * its label and its accessible description at once. RepeatingCall holds a single pending
 * ScheduledCall and schedules the next one from inside each tick, so stopping means dropping the
 * pending call.
 */
#include "Views/Setup/SetupWidgets.hpp"

#include <QHBoxLayout>
#include <QProgressBar>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

#include "Views/AnimationClock.hpp"
#include "Views/FrostIcons.hpp"
#include "Views/FrostStyle.hpp"
#include "Views/FrostTheme.hpp"

namespace sorvano::setup {
namespace {

// Body is the fallback after the switch, so a value outside the listed cases also gets the body
// font.
QFont fontFor(TextStyle style, const QFont& base) {
    switch (style) {
    case TextStyle::title: return FrostFont::title(base);
    case TextStyle::title2: return FrostFont::title2(base);
    case TextStyle::headline: return FrostFont::headline(base);
    case TextStyle::caption: return FrostFont::caption(base);
    case TextStyle::caption2: return FrostFont::caption2(base);
    case TextStyle::body: break;
    }
    return FrostFont::body(base);
}

// Primary sets nothing and keeps the palette the widget inherits; a value outside the listed cases
// does the same.
void applyTone(QWidget* widget, Tone tone) {
    switch (tone) {
    case Tone::primary: return;
    case Tone::secondary:
        // The palette's own secondary text, whichever palette is in force, where it reads.
        setInk(widget, FrostInk::secondary);
        return;
    case Tone::red: setInk(widget, FrostInk::red); return;
    }
}

}  // namespace

// Plain text format, so text containing markup characters shows exactly as typed. A null
// objectName leaves Qt's default empty name.
QLabel* makeLabel(const QString& text, TextStyle style, Tone tone, QWidget* parent, const char* objectName) {
    auto* label = new QLabel(text, parent);
    label->setFont(fontFor(style, label->font()));
    applyTone(label, tone);
    label->setTextFormat(Qt::PlainText);
    if (objectName) label->setObjectName(QString::fromLatin1(objectName));
    return label;
}

// A fixed size policy keeps the button at its size hint. With auto-default off, it does not become
// a dialog's default button just because it has focus.
QPushButton* makeSmallButton(const QString& title, const QString& accessibleName, QWidget* parent,
                             const char* objectName) {
    auto* button = new QPushButton(title, parent);
    button->setFont(FrostFont::caption(button->font()));
    button->setAccessibleName(accessibleName);
    button->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    button->setAutoDefault(false);
    if (objectName) button->setObjectName(QString::fromLatin1(objectName));
    return button;
}

// The side is the line height of the chosen style's font, so a symbol sized like caption text is
// exactly as tall as a caption line. The label is fixed to that square.
QLabel* makeSymbol(std::string_view symbol, FrostInk colour, TextStyle sizedLike, const QString& accessibleName,
                   QWidget* parent, const char* objectName) {
    auto* label = new QLabel(parent);
    const int size = QFontMetrics(fontFor(sizedLike, label->font())).height();
    setInk(label, colour, FrostContrast::graphic);
    setInkedSymbol(label, symbol, size);
    label->setFixedSize(size, size);
    label->setAccessibleName(accessibleName);
    if (objectName) label->setObjectName(QString::fromLatin1(objectName));
    return label;
}

// The symbol takes stretch 0 and keeps its size, while the label takes stretch 1 and gets the rest
// of the width to wrap in.
ErrorLine::ErrorLine(QWidget* parent) : QWidget(parent) {
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(4);
    row->addWidget(makeSymbol("exclamationmark.triangle.fill", FrostInk::orange, TextStyle::caption,
                              QStringLiteral("Warning"), this),
                   0, Qt::AlignVCenter);
    label_ = new QLabel(this);
    label_->setWordWrap(true);
    label_->setTextFormat(Qt::PlainText);
    // By mouse only: a keyboard user's tab stops stay the section's buttons.
    label_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    label_->setFont(FrostFont::caption(label_->font()));
    setInk(label_, FrostInk::red);
    label_->setObjectName(QStringLiteral("errorText"));
    row->addWidget(label_, 1);
}

void ErrorLine::setText(const QString& text) { label_->setText(text); }

// `name` returns a temporary QByteArray; each constData() pointer is used within the same full
// expression, while that temporary still lives. The caption and the percentage line start empty
// for the section to fill.
DownloadSectionParts buildDownloadSection(QWidget* section, const DownloadSectionTexts& texts) {
    const QString prefix = QString::fromLatin1(texts.objectPrefix);
    auto name = [&](const char* part) { return (prefix + QLatin1String(part)).toLatin1(); };
    auto* column = new QVBoxLayout(section);
    column->setContentsMargins(0, 4, 0, 4);
    column->setSpacing(8);
    DownloadSectionParts parts{};

    // The header is returned, not only filled, so a section can insert its own widgets before the
    // check mark. The text column's stretch of 1 pushes the check mark to the trailing edge.
    parts.header = new QHBoxLayout;
    auto* textColumn = new QVBoxLayout;
    textColumn->setSpacing(2);
    textColumn->addWidget(makeLabel(texts.title, TextStyle::headline, Tone::primary, section, name("Title").constData()));
    parts.caption = makeLabel(QString(), TextStyle::caption, Tone::secondary, section, name("Caption").constData());
    textColumn->addWidget(parts.caption);
    parts.header->addLayout(textColumn, 1);
    parts.checkMark = makeSymbol("checkmark.circle.fill", FrostInk::green, TextStyle::title2, texts.checkMarkName,
                                 section, name("Check").constData());
    parts.header->addWidget(parts.checkMark, 0, Qt::AlignVCenter);
    column->addLayout(parts.header);

    parts.progressBar = new QProgressBar(section);
    parts.progressBar->setObjectName(QString::fromLatin1(name("Progress")));
    // Thousandths let the bar move in steps finer than the whole percents of its label;
    // showProgress maps progress onto this range.
    parts.progressBar->setRange(0, 1000);
    parts.progressBar->setTextVisible(false);
    parts.progressBar->setFixedHeight(6);
    parts.progressBar->setAccessibleName(texts.progressName);
    column->addWidget(parts.progressBar);
    parts.progressLabel = makeLabel(QString(), TextStyle::caption2, Tone::secondary, section, name("Percent").constData());
    column->addWidget(parts.progressLabel);

    parts.errorLine = new ErrorLine(section);
    parts.errorLine->setObjectName(QString::fromLatin1(name("Error")));
    column->addWidget(parts.errorLine);
    parts.retryButton = makeSmallButton(QStringLiteral("Retry"), texts.retryName, section, name("Retry").constData());
    column->addWidget(parts.retryButton, 0, Qt::AlignLeft);
    return parts;
}

// Example: 0.456 gives 45.6, which is truncated to 45. The value is not clamped, so 1.2 reads 120.
QString progressText(double progress) {
    // Truncated, so 0.999 reads 99 and only a finished download would read 100.
    const auto percent = static_cast<long long>(std::trunc(progress * 100));
    return QStringLiteral("Downloading... %1%").arg(percent);
}

// Only the bar is clamped and rounded, for example 0.4567 becomes 456.7 and then 457. The label
// and description use the raw value through progressText.
void showProgress(const DownloadSectionParts& parts, double progress) {
    parts.progressBar->setValue(int(std::lround(std::clamp(progress, 0.0, 1.0) * 1000)));
    parts.progressLabel->setText(progressText(progress));
    parts.progressBar->setAccessibleDescription(progressText(progress));
}

RepeatingCall::RepeatingCall() = default;
RepeatingCall::~RepeatingCall() = default;

// Each call replaces the clock, interval and tick. arm() then assigns a new call to call_, which
// releases any earlier pending call, the same way stop() ends one.
void RepeatingCall::start(AnimationClock& clock, double interval, std::function<void()> tick) {
    clock_ = &clock;
    interval_ = interval;
    tick_ = std::move(tick);
    arm();
}

// After this, isActive() is false until the next start.
void RepeatingCall::stop() { call_.reset(); }

// The callback captures `this`; call_ owns the scheduled call, so it goes away with the
// RepeatingCall.
void RepeatingCall::arm() {
    call_ = clock_->callAfter(interval_, [this] {
        // Armed again first, so a tick that stops the call or starts it anew has the last word.
        arm();
        // The tick runs from a local copy, so a tick that calls start() with a new function, and
        // so replaces tick_, does not destroy the function that is still running.
        auto tick = tick_;
        tick();
    });
}

}  // namespace sorvano::setup
