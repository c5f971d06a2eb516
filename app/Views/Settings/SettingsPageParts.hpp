#pragma once
// Pieces the Formatting, App Profiles and Diagnostics pages are built from: text in the theme's styles,
// icon buttons named for assistive technology, and the grouped form section (a caption above a card).

#include <QLabel>
#include <QPointer>
#include <QToolButton>
#include <QVBoxLayout>
#include <QWidget>
#include <optional>
#include <string_view>
#include <vector>

class QScrollArea;

namespace sorvano {

enum class TextStyle { body, headline, caption, caption2 };
enum class TextTone { primary, secondary, red, orange };

/// A label in a theme text style; secondary text follows the palette, red and orange stay fixed.
QLabel* styledLabel(const QString& text, TextStyle style, TextTone tone, QWidget* parent);
void applyTextStyle(QLabel* label, TextStyle style, TextTone tone);

/// A red caption line for a message, hidden until it has one.
QLabel* messageLine(QWidget* parent);
/// The line's message while it is shown; nothing while it is hidden.
std::optional<QString> shownMessage(const QLabel* line);
/// Shows the message, or hides the line when there is none.
void showMessage(QLabel* line, const std::optional<QString>& message);

/// A borderless button showing only a symbol, with its accessible name (also its tooltip).
QToolButton* symbolButton(std::string_view symbol, const QString& accessibleName, QWidget* parent);

/// A thin line between rows, in the text colour at low opacity so it shows on either appearance.
QWidget* rowDivider(QWidget* parent);

/// A one-line label that gives way when space is short, ending its text with "…" instead of pushing
/// its row wider than the page. Its text stays whole for assistive technology.
class ElidingLabel final : public QLabel {
    Q_OBJECT
public:
    ElidingLabel(const QString& text, QWidget* parent);
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
};
ElidingLabel* elidingLabel(const QString& text, TextStyle style, TextTone tone, QWidget* parent);

/// One section of a grouped form: its title in the secondary caption, then its rows on a card.
class GroupedFormSection final : public QWidget {
    Q_OBJECT
public:
    GroupedFormSection(const QString& title, QWidget* parent);
    /// The card's layout; rows added with addRow() are separated by dividers.
    QVBoxLayout* rows() const { return rows_; }
    /// A row; while it is hidden, so is the divider that would set it apart.
    void addRow(QWidget* row);
    void addRow(QLayout* row);
    QLabel* title() const { return title_; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    struct Row {
        QPointer<QWidget> divider;  // none before the first row; gone once deleted
        bool layout;              // a layout row is always shown
        QPointer<QWidget> widget;  // gone once deleted, and then hidden
    };
    void add(QWidget* widget);
    /// A divider shows between two shown rows only.
    void updateDividers();
    QLabel* title_;
    QVBoxLayout* rows_;
    std::vector<Row> added_;
};

/// The column of a grouped-form page: the page's margins, and between sections a gap that counts the
/// room each card keeps below itself for its shadow.
QVBoxLayout* groupedFormColumn(QWidget* content);

/// A vertical scroll area whose content sizes to its width, cleared so the page background shows.
QScrollArea* pageScrollArea(QWidget* content, QWidget* parent);

}  // namespace sorvano
