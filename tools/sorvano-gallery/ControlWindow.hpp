#pragma once
// The control window as the program builds it, for the scenes of its two tabs: History and Settings
// side by side as tabs on the theme's page colour, at the window's first size.

#include <QPalette>
#include <QTabWidget>
#include <QVBoxLayout>
#include <QWidget>
#include <memory>

#include "Views/FrostTheme.hpp"

namespace sorvano::gallery {

inline std::unique_ptr<QWidget> controlWindow(QWidget* history, QWidget* settings, int currentTab) {
    auto window = std::make_unique<QWidget>();
    window->setWindowTitle(QStringLiteral("Sorvano"));
    QPalette palette = window->palette();
    palette.setColor(QPalette::Window, frostPageBackground(isDarkAppearance(palette)));
    window->setPalette(palette);
    window->setAutoFillBackground(true);
    auto* tabs = new QTabWidget(window.get());
    tabs->setDocumentMode(true);
    QPalette tint = tabs->palette();
    tint.setColor(QPalette::Highlight, frostAccent());
    tabs->setPalette(tint);
    tabs->addTab(history, QStringLiteral("History"));
    tabs->addTab(settings, QStringLiteral("Settings"));
    tabs->setCurrentIndex(currentTab);
    auto* layout = new QVBoxLayout(window.get());
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(tabs);
    window->resize(980, 700);
    return window;
}

}  // namespace sorvano::gallery
