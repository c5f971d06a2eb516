// Qt before Xlib, whose macros break its headers.
#include <QClipboard>
#include <QGuiApplication>
#include <QMimeData>
#include <QThread>

#include "Desktop/Insertion/QtSelections.hpp"

#include <X11/Xlib.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <cstdlib>

#include "Desktop/Insertion/InsertionLock.hpp"
#include "Desktop/Insertion/ToolkitSelections.hpp"

namespace sorvano {
namespace {

/// Formats Qt serves as conversions of its data (a picture in every format its writers know, a colour,
/// links also as Mozilla's UTF-16): those are read over the server as before. Our windows copy text.
bool convertedOnTheWayOut(const QString& format) {
    return format == QLatin1String("application/x-qt-image") || format == QLatin1String("application/x-color") ||
           format == QLatin1String("text/uri-list") || format.startsWith(QLatin1String("image/"));
}

/// Whether the selection's owner on the server is a window of Qt's own connection.
bool ownedByQt(xcb_connection_t* connection, const std::string& selection) {
    auto* atom = xcb_intern_atom_reply(
        connection, xcb_intern_atom(connection, 0, static_cast<uint16_t>(selection.size()), selection.c_str()), nullptr);
    if (!atom) return false;
    const auto cookie = xcb_get_selection_owner(connection, atom->atom);
    std::free(atom);
    auto* reply = xcb_get_selection_owner_reply(connection, cookie, nullptr);
    if (!reply) return false;
    const xcb_window_t owner = reply->owner;
    std::free(reply);
    const xcb_setup_t* setup = xcb_get_setup(connection);
    return owner != XCB_NONE && (owner & ~setup->resource_id_mask) == setup->resource_id_base;
}

/// What Qt's X11 platform answers each target with: every format under its own name, and a text also
/// as UTF8_STRING, and as Latin-1 under STRING and TEXT; each of the type its target names.
ClipboardContents servedFormsOf(const QMimeData& data) {
    ClipboardContents contents;
    const auto add = [&](const std::string& target, std::string bytes) {
        if (std::none_of(contents.formats.begin(), contents.formats.end(),
                         [&](const ClipboardFormat& format) { return format.target == target; }))
            contents.formats.push_back({target, target, 8, std::move(bytes)});
    };
    for (const QString& format : data.formats()) {
        const QByteArray bytes = data.data(format);
        add(format.toStdString(), bytes.toStdString());
        if (format == QLatin1String("text/plain")) {
            add("UTF8_STRING", bytes.toStdString());
            const std::string latin1 = QString::fromUtf8(bytes).toLatin1().toStdString();
            add("STRING", latin1);
            add("TEXT", latin1);
        }
    }
    return contents;
}

std::optional<ClipboardContents> readInPlace(const std::string& display, const std::string& selection) {
    // Qt's clipboard is the GUI thread's alone; elsewhere, with that thread free, Qt answers the server.
    if (!qGuiApp || QThread::currentThread() != qGuiApp->thread()) return std::nullopt;
    const auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    if (!x11 || !x11->display() || !x11->connection() ||
        normalisedDisplayName(DisplayString(x11->display())) != normalisedDisplayName(display))
        return std::nullopt;
    QClipboard::Mode mode = QClipboard::Clipboard;
    if (selection == "PRIMARY")
        mode = QClipboard::Selection;
    else if (selection != "CLIPBOARD")
        return std::nullopt;
    QClipboard* clipboard = QGuiApplication::clipboard();
    const bool owns = mode == QClipboard::Clipboard ? clipboard->ownsClipboard() : clipboard->ownsSelection();
    if (!owns || !ownedByQt(x11->connection(), selection)) return std::nullopt;
    const QMimeData* data = clipboard->mimeData(mode);
    if (!data) return std::nullopt;
    const QStringList formats = data->formats();
    if (std::any_of(formats.begin(), formats.end(), convertedOnTheWayOut)) return std::nullopt;
    auto contents = servedFormsOf(*data);
    // Taken by another program a moment ago, the data Qt gave was that program's, read from it: over the
    // server then. (Qt takes a selection on this thread only, and this thread is here.)
    if (!ownedByQt(x11->connection(), selection)) return std::nullopt;
    return contents;
}

}  // namespace

void readQtSelectionsInPlace() { setToolkitSelectionReader(readInPlace); }

}  // namespace sorvano
