#include "Desktop/QtClipboard.hpp"

#include <QClipboard>
#include <QGuiApplication>
#include <QMimeData>
#include <QStringList>

namespace sorvano {
namespace {

// Selection bookkeeping targets, and Qt's own alias of image data (the image travels as the real
// image formats next to it).
bool isBookkeeping(const QString& format) {
    return format == QLatin1String("TARGETS") || format == QLatin1String("MULTIPLE") ||
           format == QLatin1String("TIMESTAMP") || format == QLatin1String("SAVE_TARGETS") ||
           format == QLatin1String("application/x-qt-image");
}

}  // namespace

ClipboardContents QtClipboard::read() {
    ClipboardContents contents;
    const QMimeData* data = QGuiApplication::clipboard()->mimeData(QClipboard::Clipboard);
    if (!data) return contents;
    for (const QString& format : data->formats()) {
        if (isBookkeeping(format)) continue;
        const QByteArray bytes = data->data(format);
        contents.formats.emplace_back(format.toStdString(), bytes.toStdString());
    }
    return contents;
}

void QtClipboard::set(QMimeData* data) {
    written_ = data;
    QGuiApplication::clipboard()->setMimeData(data, QClipboard::Clipboard);
}

void QtClipboard::writeText(const std::string& text) {
    auto* data = new QMimeData;
    data->setText(QString::fromStdString(text));
    set(data);
}

void QtClipboard::write(const ClipboardContents& contents) {
    if (contents.empty()) {
        written_ = nullptr;
        QGuiApplication::clipboard()->clear(QClipboard::Clipboard);
        return;
    }
    auto* data = new QMimeData;
    for (const auto& [format, bytes] : contents.formats)
        data->setData(QString::fromStdString(format), QByteArray::fromStdString(bytes));
    set(data);
}

bool QtClipboard::holdsLastWrite() {
    QClipboard* clipboard = QGuiApplication::clipboard();
    return written_ && clipboard->ownsClipboard() && clipboard->mimeData(QClipboard::Clipboard) == written_.data();
}

}  // namespace sorvano
