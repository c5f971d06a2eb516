/*
 * Hands addresses to Qt's desktop services; a single shared opener is created on first use.
 */
#include "Views/UrlOpener.hpp"

#include <QDesktopServices>

namespace sorvano {

bool DesktopUrlOpener::open(const QUrl& url) { return QDesktopServices::openUrl(url); }

DesktopUrlOpener& DesktopUrlOpener::shared() {
    static DesktopUrlOpener opener;
    return opener;
}

}  // namespace sorvano
