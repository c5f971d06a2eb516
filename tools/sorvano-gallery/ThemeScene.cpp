// The theme: every surface and text style on the page background, with a list whose fill is cleared,
// and the stock controls in the theme's style, on and off, enabled and not.

#include <QCheckBox>
#include <QComboBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QRadioButton>
#include <QVBoxLayout>

#include "Gallery.hpp"
#include "Views/FrostIcons.hpp"
#include "Views/FrostStyle.hpp"
#include "Views/FrostSurfaces.hpp"
#include "Views/FrostTheme.hpp"

namespace sorvano::gallery {
namespace {

// Makes a label owned by parent with the font set on it; without a name its object name stays
// empty.
QLabel* text(const QString& content, const QFont& font, QWidget* parent, const QString& name = {}) {
    auto* label = new QLabel(content, parent);
    label->setFont(font);
    label->setObjectName(name);
    return label;
}

// Five symbols in the accent ink at size 16, each named "icon-" followed by its symbol, as
// "icon-gearshape".
class IconRow : public QWidget {
public:
    explicit IconRow(QWidget* parent) : QWidget(parent) {
        setObjectName("icons");
        auto* row = new QHBoxLayout(this);
        row->setContentsMargins(0, 0, 0, 0);
        for (const char* symbol : {"mic.fill", "clock.arrow.circlepath", "gearshape", "trash", "snowflake"}) {
            auto* icon = new QLabel(this);
            icon->setObjectName(QString("icon-") + symbol);
            setInk(icon, FrostInk::accent, FrostContrast::graphic);
            setInkedSymbol(icon, symbol, 16);
            row->addWidget(icon);
        }
        // The stretch keeps the icons packed at the row's left end.
        row->addStretch();
    }
};

/// Each stock control on a card, in each of its states.
class ControlCard : public FrostCard {
public:
    // Columns 0 and 1 hold the "on" and "off" check box and radio button; column 2 holds the
    // disabled check box above the empty field; row 2 holds the three buttons and the combo box.
    explicit ControlCard(QWidget* parent) : FrostCard(FrostCard::defaultPadding, parent) {
        setObjectName("controls");
        auto* grid = new QGridLayout(this);
        grid->setContentsMargins(0, 0, 0, 0);
        const std::pair<const char*, bool> states[] = {{"on", true}, {"off", false}};
        int column = 0;
        for (const auto& [state, on] : states) {
            auto* box = new QCheckBox(QString("Check %1").arg(state), this);
            box->setObjectName(QString("check-%1").arg(state));
            box->setChecked(on);
            grid->addWidget(box, 0, column);
            auto* radio = new QRadioButton(QString("Radio %1").arg(state), this);
            radio->setObjectName(QString("radio-%1").arg(state));
            // Qt makes radio buttons with one parent exclusive by default; turning that off lets
            // each keep the state set here apart from the other.
            radio->setAutoExclusive(false);
            radio->setChecked(on);
            grid->addWidget(radio, 1, column);
            ++column;
        }
        // The loop leaves column at 2, the first column after the on and off pair.
        auto* unavailable = new QCheckBox("Unavailable", this);
        unavailable->setObjectName("check-disabled");
        unavailable->setChecked(true);
        unavailable->setEnabled(false);
        grid->addWidget(unavailable, 0, column);
        auto* field = new QLineEdit(this);
        field->setObjectName("field");
        field->setPlaceholderText("Replacement");
        grid->addWidget(field, 1, column);
        auto* plain = new QPushButton("Cancel", this);
        plain->setObjectName("button");
        auto* main = new QPushButton("Save", this);
        main->setObjectName("button-default");
        // The default button, next to the plain "Cancel" and the disabled "Add Entry".
        main->setDefault(true);
        auto* off = new QPushButton("Add Entry", this);
        off->setObjectName("button-disabled");
        off->setEnabled(false);
        auto* combo = new QComboBox(this);
        combo->setObjectName("combo");
        combo->addItem("Whole Word");
        grid->addWidget(plain, 2, 0);
        grid->addWidget(main, 2, 1);
        grid->addWidget(off, 2, 2);
        grid->addWidget(combo, 2, 3);
    }
};

// The page is 560 by 540, and every font is derived from the page's own font so the title,
// headline, caption, body and monospaced styles share one base.
std::unique_ptr<QWidget> buildTheme(SceneContext&) {
    auto page = std::make_unique<FrostContentBackground>();
    page->setObjectName("page");
    page->resize(560, 540);
    const QFont base = page->font();
    auto* column = new QVBoxLayout(page.get());
    column->setContentsMargins(20, 20, 20, 20);
    column->setSpacing(12);
    column->addWidget(text("Sorvano", FrostFont::title(base), page.get(), "title"));

    // The card gets its padding when it is made, so its layout adds no margin of its own.
    auto* card = new FrostCard(FrostCard::defaultPadding, page.get());
    card->setObjectName("card");
    auto* cardColumn = new QVBoxLayout(card);
    cardColumn->setContentsMargins(0, 0, 0, 0);
    cardColumn->addWidget(text("Actions", FrostFont::headline(base), card, "card-headline"));
    auto* caption = text("Last refreshed a moment ago", FrostFont::caption(base), card, "card-caption");
    cardColumn->addWidget(caption);
    column->addWidget(card);

    auto* glass = new FrostGlass(page.get());
    glass->setObjectName("glass");
    auto* glassRow = new QHBoxLayout(glass);
    glassRow->setContentsMargins(12, 10, 12, 10);
    glassRow->addWidget(text("Hot key", FrostFont::body(base), glass));
    glassRow->addStretch();
    auto* pill = new FrostPill("Shift + Caps Lock", glass);
    pill->setObjectName("pill");
    glassRow->addWidget(pill);
    column->addWidget(glass);

    auto* badges = new QHBoxLayout;
    // One badge with no colour and one with frostProcessing(), to show both kinds side by side.
    auto* plain = new FrostBadge("Clean", std::nullopt, page.get());
    plain->setObjectName("badge");
    auto* mode = new FrostBadge("Email", frostProcessing(), page.get());
    mode->setObjectName("badge-processing");
    badges->addWidget(plain);
    badges->addWidget(mode);
    badges->addStretch();
    column->addLayout(badges);
    column->addWidget(new IconRow(page.get()));
    column->addWidget(new ControlCard(page.get()));

    // Two entries in a list held at 60 pixels high.
    auto* list = new QListWidget(page.get());
    list->setObjectName("list");
    list->addItems({"Fix the build on the review branch", "Lunch at noon with the design team"});
    list->setFixedHeight(60);
    column->addWidget(list);
    column->addWidget(text("monospaced: 0.6 ms", FrostFont::monospaced(base), page.get(), "mono"));
    // The stretch keeps every row at the top when the page is taller than its content.
    column->addStretch();
    return page;
}

}  // namespace

// Registers buildTheme under the name "theme", the name --scene takes, --list prints and the PNG
// file name starts with.
GALLERY_SCENE("theme", buildTheme);

}  // namespace sorvano::gallery
