#pragma once
// The themed surfaces as widgets. Each reads the appearance from its palette when it paints and repaints
// on a palette change, so nothing is rebuilt when the desktop switches between dark and light.

#include <QImage>
#include <QLabel>
#include <QWidget>
#include <optional>

class QAbstractScrollArea;

namespace sorvano {

/// A padded card: rounded background with a soft shadow 3 px below it. The shadow is drawn inside the
/// widget's margins (cardShadowExtent), so the card needs no room from its parent; the content casts none.
class FrostCard : public QWidget {
    Q_OBJECT
public:
    static constexpr int defaultPadding = 10;
    explicit FrostCard(int padding = defaultPadding, QWidget* parent = nullptr);
    int padding() const { return padding_; }
    /// The rounded background, in widget coordinates.
    QRect backgroundRect() const;

protected:
    void paintEvent(QPaintEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    int padding_;
};

/// A translucent rounded panel (radius 10) without padding or shadow.
class FrostGlass : public QWidget {
    Q_OBJECT
public:
    explicit FrostGlass(QWidget* parent = nullptr);

protected:
    void paintEvent(QPaintEvent* event) override;
    void changeEvent(QEvent* event) override;
};

/// A short text on a capsule, in the small medium-weight caption (the hot key in the panel's header).
class FrostPill : public QLabel {
    Q_OBJECT
public:
    explicit FrostPill(const QString& text = {}, QWidget* parent = nullptr);
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent* event) override;
    void changeEvent(QEvent* event) override;
};

/// A text shown verbatim on a tinted capsule; the tint is frostAccent unless one is given.
class FrostBadge : public QLabel {
    Q_OBJECT
public:
    explicit FrostBadge(const QString& text = {}, std::optional<QColor> tint = std::nullopt, QWidget* parent = nullptr);
    QColor tint() const { return tint_; }
    void setTint(const QColor& tint);
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    QColor tint_;
};

/// A one-pixel line between parts of a page, in the cards' border colour.
class FrostHairline : public QWidget {
    Q_OBJECT
public:
    explicit FrostHairline(Qt::Orientation orientation, QWidget* parent = nullptr);
    static QColor colour(bool dark);

protected:
    void paintEvent(QPaintEvent* event) override;
};

/// The page background of settings pages and the history browser. Scroll areas, lists and forms inside
/// it stop painting their own fill, so the page colour shows through them.
class FrostContentBackground : public QWidget {
    Q_OBJECT
public:
    explicit FrostContentBackground(QWidget* parent = nullptr);
    /// Clears the fills of a scroll area (frame, viewport, scrolled widget) so the page shows through.
    static void clearScrollFill(QAbstractScrollArea* area);

protected:
    void paintEvent(QPaintEvent* event) override;
    void changeEvent(QEvent* event) override;
    bool event(QEvent* event) override;
};

}  // namespace sorvano
