/*
 * Builds the shared pieces of the grouped-form settings pages: themed labels, red message lines,
 * tinted symbol buttons, dividers, eliding labels, grouped form sections, and the page column and
 * scroll area. A text style maps to a theme font, and a tone maps to a palette role, with red and
 * orange adding a fixed ink. GroupedFormSection records every row it adds together with the
 * divider before it, and watches each widget row, so dividers follow rows as they are shown or
 * hidden. Symbol-button icons are cached for the whole process by symbol, tint and pixel ratio.
 */
#include "Views/Settings/SettingsPageParts.hpp"

#include <QApplication>
#include <algorithm>
#include <QEvent>
#include <QFrame>
#include <QHash>
#include <QPainter>
#include <QScrollArea>

#include "Views/FrostIcons.hpp"
#include "Views/FrostPaint.hpp"
#include "Views/FrostStyle.hpp"
#include "Views/FrostSurfaces.hpp"
#include "Views/FrostTheme.hpp"

namespace sorvano {
namespace {

// Vertical padding of a section card, used at its top and bottom instead of the wider side
// padding.
constexpr int kRowPadding = 6;

// Body falls out of the switch to the body font, and so does any case without its own return.
QFont fontFor(TextStyle style, const QFont& base) {
    switch (style) {
        case TextStyle::headline: return FrostFont::headline(base);
        case TextStyle::caption: return FrostFont::caption(base);
        case TextStyle::caption2: return FrostFont::caption2(base);
        case TextStyle::body: break;
    }
    return FrostFont::body(base);
}

// An icon button whose symbol is tinted to the button text colour of the current palette, so it
// follows a switch between dark and light.
class SymbolButton final : public QToolButton {
public:
    // Tints once on construction, so the button has an icon before it is first shown.
    SymbolButton(std::string_view symbol, QWidget* parent) : QToolButton(parent), symbol_(symbol) { retint(); }

protected:
    void changeEvent(QEvent* event) override {
        // A palette change covers a switch between dark and light. An enabled change moves the
        // tint between the Active and Disabled colour groups.
        if (event->type() == QEvent::PaletteChange || event->type() == QEvent::EnabledChange) retint();
        QToolButton::changeEvent(event);
    }

private:
    void retint() {
        const QColor tint = palette().color(isEnabled() ? QPalette::Active : QPalette::Disabled, QPalette::ButtonText);
        // Long lists show the same few icons hundreds of times: each tint is made once.
        static QHash<QString, QIcon> made;
        // The pixel ratio is part of the key because the same symbol and tint on another screen
        // scale needs another pixmap.
        const QString key = QString::fromStdString(symbol_) + QLatin1Char('/') + tint.name(QColor::HexArgb) +
                            QLatin1Char('/') + QString::number(devicePixelRatioF());
        auto found = made.find(key);
        if (found == made.end()) found = made.insert(key, QIcon(tintedIcon(symbol_, 16, tint, devicePixelRatioF())));
        setIcon(*found);
    }
    std::string symbol_;
};

}  // namespace

QLabel* messageLine(QWidget* parent) {
    // The line starts hidden, and its hidden state is what stands for no message.
    QLabel* line = styledLabel(QString(), TextStyle::caption, TextTone::red, parent);
    line->setWordWrap(true);
    line->hide();
    return line;
}

std::optional<QString> shownMessage(const QLabel* line) {
    // A shown line counts as a message even when its text is empty.
    if (line->isHidden()) return std::nullopt;
    return line->text();
}

void showMessage(QLabel* line, const std::optional<QString>& message) {
    // An absent message also clears the text, so no stale wording is left behind a hidden line.
    line->setText(message.value_or(QString()));
    line->setVisible(message.has_value());
}

void applyTextStyle(QLabel* label, TextStyle style, TextTone tone) {
    // The font is derived from the application font each time, not from the label's current font,
    // so restyling does not compound.
    label->setFont(fontFor(style, QApplication::font()));
    switch (tone) {
        case TextTone::primary: label->setForegroundRole(QPalette::WindowText); break;
        case TextTone::secondary: label->setForegroundRole(QPalette::PlaceholderText); break;
        case TextTone::red:
        case TextTone::orange:
            label->setForegroundRole(QPalette::WindowText);
            // Red and orange keep WindowText as their role and get their colour from setInk.
            setInk(label, tone == TextTone::red ? FrostInk::red : FrostInk::orange);
            break;
    }
}

QLabel* styledLabel(const QString& text, TextStyle style, TextTone tone, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    // Plain text keeps user-supplied strings from being read as rich-text markup.
    label->setTextFormat(Qt::PlainText);
    applyTextStyle(label, style, tone);
    return label;
}

QToolButton* symbolButton(std::string_view symbol, const QString& accessibleName, QWidget* parent) {
    auto* button = new SymbolButton(symbol, parent);
    // Auto-raise gives the borderless look, and StrongFocus makes the button reachable by both Tab
    // and click.
    button->setAutoRaise(true);
    button->setAccessibleName(accessibleName);
    button->setToolTip(accessibleName);
    button->setFocusPolicy(Qt::StrongFocus);
    button->setIconSize(QSize(16, 16));
    return button;
}

namespace {
class Divider final : public QWidget {
public:
    explicit Divider(QWidget* parent) : QWidget(parent) {
        setFixedHeight(1);
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        // Fills the one-pixel strip with the text colour at 12% opacity.
        QPainter(this).fillRect(rect(), withOpacity(palette().color(QPalette::WindowText), 0.12));
    }
};
}  // namespace

QWidget* rowDivider(QWidget* parent) { return new Divider(parent); }

ElidingLabel::ElidingLabel(const QString& text, QWidget* parent) : QLabel(text, parent) {
    setTextFormat(Qt::PlainText);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
}

QSize ElidingLabel::minimumSizeHint() const {
    const QFontMetrics metrics(font());
    // The minimum width is whichever is smaller: the full text, or the width of "Mmm…". The layout
    // can therefore shrink the label to about three letters and an ellipsis, but never asks for
    // more than the whole text.
    return QSize(std::min(sizeHint().width(), metrics.horizontalAdvance(QStringLiteral("Mmm…"))), sizeHint().height());
}

// Draws the text itself, elided to the contents width, while QLabel's text() keeps the full
// string.
void ElidingLabel::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setPen(palette().color(foregroundRole()));
    const QRect area = contentsRect();
    painter.drawText(area, int(alignment()) | Qt::TextSingleLine,
                     painter.fontMetrics().elidedText(text(), Qt::ElideRight, area.width()));
}

ElidingLabel* elidingLabel(const QString& text, TextStyle style, TextTone tone, QWidget* parent) {
    auto* label = new ElidingLabel(text, parent);
    applyTextStyle(label, style, tone);
    return label;
}

GroupedFormSection::GroupedFormSection(const QString& title, QWidget* parent) : QWidget(parent) {
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(4);
    title_ = styledLabel(title, TextStyle::caption, TextTone::secondary, this);
    QFont font = title_->font();
    font.setBold(true);
    title_->setFont(font);
    title_->setContentsMargins(4, 0, 0, 0);
    column->addWidget(title_);
    // The card's margins are its shadow extent plus the padding, so the rows start inside the
    // shadow room.
    auto* card = new FrostCard(FrostCard::defaultPadding, this);
    // Rows sit closer to the card's top and bottom than to its sides, as in a grouped form.
    card->setContentsMargins(FrostPaint::cardShadowExtent() + QMargins(FrostCard::defaultPadding, kRowPadding,
                                                                        FrostCard::defaultPadding, kRowPadding));
    rows_ = new QVBoxLayout(card);
    rows_->setContentsMargins(0, 0, 0, 0);
    rows_->setSpacing(8);
    column->addWidget(card);
}

void GroupedFormSection::add(QWidget* widget) {
    // rows_->count() counts dividers as well as rows, so it is zero only before the first row, and
    // the first row gets no divider.
    QWidget* divider = rows_->count() > 0 ? rowDivider(rows_->parentWidget()) : nullptr;
    if (divider) rows_->addWidget(divider);
    // Each record holds the divider (or none), whether the row is a layout, and the widget. Widget
    // rows are watched for showing and hiding.
    added_.push_back({divider, widget == nullptr, widget});
    if (widget) widget->installEventFilter(this);
}

void GroupedFormSection::addRow(QWidget* row) {
    add(row);
    rows_->addWidget(row);
    updateDividers();
}

void GroupedFormSection::addRow(QLayout* row) {
    // A layout row has no widget to watch, so it is recorded as a layout that is always shown.
    add(nullptr);
    rows_->addLayout(row);
    updateDividers();
}

bool GroupedFormSection::eventFilter(QObject* watched, QEvent* event) {
    // ShowToParent and HideToParent arrive when a row is explicitly shown or hidden, even while
    // the section itself is not on screen. Every event is still passed on.
    if (event->type() == QEvent::ShowToParent || event->type() == QEvent::HideToParent) updateDividers();
    return QWidget::eventFilter(watched, event);
}

// Take rows A shown, B hidden and C shown. B's divider hides and C's shows. If A were hidden too,
// C's divider would also hide, since no shown row lies above it.
void GroupedFormSection::updateDividers() {
    bool anyAbove = false;
    for (const Row& row : added_) {
        // isHidden checks the row's own hidden flag, not whether the page is on screen. A deleted
        // widget leaves a null pointer, and that row counts as hidden.
        const bool shown = row.layout || (row.widget && !row.widget->isHidden());
        if (row.divider) row.divider->setHidden(!(shown && anyAbove));
        anyAbove = anyAbove || shown;
    }
}

QVBoxLayout* groupedFormColumn(QWidget* content) {
    auto* column = new QVBoxLayout(content);
    // Gives the page 20 px margins on every side.
    column->setContentsMargins(20, 20, 20, 20);
    // 18 px from a card to the next section's title, 9 of them the card's own shadow room.
    column->setSpacing(18 - FrostPaint::cardShadowExtent().bottom());
    return column;
}

QScrollArea* pageScrollArea(QWidget* content, QWidget* parent) {
    auto* scroll = new QScrollArea(parent);
    // With widgetResizable the content takes the viewport's width, and with the horizontal bar
    // off, wide rows must elide or wrap rather than scroll sideways.
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setWidget(content);
    FrostContentBackground::clearScrollFill(scroll);
    return scroll;
}

}  // namespace sorvano
