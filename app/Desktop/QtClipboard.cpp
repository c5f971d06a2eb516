/*
 * Reads and writes the system clipboard through QClipboard's Clipboard mode, handing each written
 * QMimeData to QClipboard and keeping guarded pointers to the last one. Text written by writeText
 * is a ServedText, which records the first time its data is handed out, so a caller can write
 * text, post a paste and then call waitUntilFetched. That call runs a nested event loop until the
 * text is fetched, the limit passes or another owner takes the clipboard. holdsLastWrite compares
 * what the clipboard now holds with the last object this class wrote.
 */
#include "Desktop/QtClipboard.hpp"

#include <QClipboard>
#include <QGuiApplication>
#include <QMimeData>
#include <QEventLoop>
#include <QStringList>
#include <QTimer>
#include <QVariant>
#include <functional>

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

// Text we put on the clipboard that notices when it is handed out.
class QtClipboard::ServedText final : public QMimeData {
public:
    bool fetched() const { return fetched_; }
    std::function<void()> onFetched;

protected:
    // QMimeData calls this whenever its data is asked for, which includes serving another
    // application's request. Only the first valid answer flips the flag and fires the callback, so
    // onFetched runs at most once.
    QVariant retrieveData(const QString& mimeType, QMetaType type) const override {
        QVariant value = QMimeData::retrieveData(mimeType, type);
        if (!fetched_ && value.isValid()) {
            fetched_ = true;
            if (onFetched) onFetched();
        }
        return value;
    }

private:
    // Mutable because retrieveData is a const override.
    mutable bool fetched_ = false;
};

ClipboardContents QtClipboard::read() {
    ClipboardContents contents;
    const QMimeData* data = QGuiApplication::clipboard()->mimeData(QClipboard::Clipboard);
    if (!data) return contents;
    // Each remaining format is copied as raw bytes; with no clipboard data the contents stay
    // empty.
    for (const QString& format : data->formats()) {
        if (isBookkeeping(format)) continue;
        const QByteArray bytes = data->data(format);
        contents.formats.emplace_back(format.toStdString(), bytes.toStdString());
    }
    return contents;
}

void QtClipboard::set(QMimeData* data) {
    // QClipboard takes ownership of the data and deletes it when replaced, so the QPointer turns
    // null rather than dangling.
    written_ = data;
    QGuiApplication::clipboard()->setMimeData(data, QClipboard::Clipboard);
}

void QtClipboard::writeText(const std::string& text) {
    auto* data = new ServedText;
    data->setText(QString::fromStdString(text));
    writtenText_ = data;
    set(data);
}

bool QtClipboard::waitUntilFetched(std::chrono::milliseconds limit) {
    // False when the last write was not text from writeText, or when its data has already been
    // deleted.
    if (!writtenText_) return false;
    if (writtenText_->fetched()) return true;
    QEventLoop loop;
    QTimer timer;
    timer.setSingleShot(true);
    QObject::connect(&timer, &QTimer::timeout, &loop, &QEventLoop::quit);
    // Another owner means the target will never get our text.
    QObject::connect(QGuiApplication::clipboard(), &QClipboard::changed, &loop, [&](QClipboard::Mode mode) {
        if (mode == QClipboard::Clipboard && !holdsLastWrite()) loop.quit();
    });
    // Posted instead of quitting directly, so the loop stops only once control is back in it after
    // the data has been handed out.
    writtenText_->onFetched = [&loop] { QMetaObject::invokeMethod(&loop, &QEventLoop::quit, Qt::QueuedConnection); };
    timer.start(limit);
    // The nested loop keeps processing events, which is what lets Qt serve the target's request
    // for the text meanwhile.
    loop.exec();
    // The clipboard may have deleted the data while the loop ran, nulling the QPointer.
    if (!writtenText_) return false;
    // The callback captures the local loop, so it must not outlive this call.
    writtenText_->onFetched = nullptr;
    return writtenText_->fetched();
}

void QtClipboard::write(const ClipboardContents& contents) {
    // A plain write ends any wait on earlier text: waitUntilFetched now returns false.
    writtenText_ = nullptr;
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
    // Identity of the object, not its content: a later write from anywhere else, or an empty
    // write, makes this false.
    return written_ && clipboard->ownsClipboard() && clipboard->mimeData(QClipboard::Clipboard) == written_.data();
}

}  // namespace sorvano
