// The theme: every surface and text style on the page background, with a list whose fill is cleared.

#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QVBoxLayout>

#include "Gallery.hpp"
#include "Views/FrostIcons.hpp"
#include "Views/FrostSurfaces.hpp"
#include "Views/FrostTheme.hpp"

namespace sorvano::gallery {
namespace {

QLabel* text(const QString& content, const QFont& font, QWidget* parent, const QString& name = {}) {
    auto* label = new QLabel(content, parent);
    label->setFont(font);
    label->setObjectName(name);
    return label;
}

class IconRow : public QWidget {
public:
    explicit IconRow(QWidget* parent) : QWidget(parent) {
        setObjectName("icons");
        auto* row = new QHBoxLayout(this);
        row->setContentsMargins(0, 0, 0, 0);
        for (const char* symbol : {"mic.fill", "clock.arrow.circlepath", "gearshape", "trash", "snowflake"}) {
            auto* icon = new QLabel(this);
            icon->setObjectName(QString("icon-") + symbol);
            icon->setPixmap(tintedIcon(symbol, 16, frostAccent()));
            row->addWidget(icon);
        }
        row->addStretch();
    }
};

std::unique_ptr<QWidget> buildTheme(SceneContext&) {
    auto page = std::make_unique<FrostContentBackground>();
    page->setObjectName("page");
    page->resize(560, 440);
    const QFont base = page->font();
    auto* column = new QVBoxLayout(page.get());
    column->setContentsMargins(20, 20, 20, 20);
    column->setSpacing(12);
    column->addWidget(text("Sorvano", FrostFont::title(base), page.get(), "title"));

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
    auto* plain = new FrostBadge("Clean", std::nullopt, page.get());
    plain->setObjectName("badge");
    auto* mode = new FrostBadge("Email", frostProcessing(), page.get());
    mode->setObjectName("badge-processing");
    badges->addWidget(plain);
    badges->addWidget(mode);
    badges->addStretch();
    column->addLayout(badges);
    column->addWidget(new IconRow(page.get()));

    auto* list = new QListWidget(page.get());
    list->setObjectName("list");
    list->addItems({"Fix the build on the review branch", "Lunch at noon with the design team"});
    list->setFixedHeight(60);
    column->addWidget(list);
    column->addWidget(text("monospaced: 0.6 ms", FrostFont::monospaced(base), page.get(), "mono"));
    column->addStretch();
    return page;
}

}  // namespace

GALLERY_SCENE("theme", buildTheme);

}  // namespace sorvano::gallery
