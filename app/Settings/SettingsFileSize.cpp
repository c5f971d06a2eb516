/*
 * Predicts the settings file's size in bytes without writing it. Each value is turned into the
 * text the library writes for it (valueText, or dataBytes for data), then counted with its escapes
 * and quotes by EscapedText. Keys are counted percent-escaped. SettingsFileSize gathers line sizes
 * by section, the part of the key before its first slash, and bytes() adds a header per section
 * and the blank lines between sections.
 */
#include "app/Settings/SettingsFileSize.hpp"

#include <QByteArray>
#include <QDataStream>
#include <QDateTime>
#include <QIODevice>
#include <QPoint>
#include <QRect>
#include <QSize>
#include <QStringList>
#include <QVariant>

namespace sorvano {
namespace {

// Both cases count, because a digit of either case right after an escape would be read as part of
// it.
bool isHexDigit(char32_t c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

/// "\x" and the code in lower-case hex, as short as it goes.
size_t hexEscapeBytes(char32_t c) {
    // For example, 0x1F gives two digits, "\x1f", 4 bytes; 0xFFFD gives four digits, 6 bytes.
    size_t digits = 1;
    while (c >>= 4) ++digits;
    return 2 + digits;
}

size_t utf8Bytes(char32_t c) { return c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4; }

/// Counts one value's text as the library escapes it, code unit by code unit.
class EscapedText {
public:
    /// Texts are written as UTF-8; data (and the general binary form) byte by byte, escaped outside ASCII.
    explicit EscapedText(bool asUtf8) : asUtf8_(asUtf8) {}

    void add(char32_t c) {
        // A separator only makes the whole value quoted; the character itself still counts as
        // usual below.
        if (c == ';' || c == ',' || c == '=') quoted_ = true;
        // After a NUL or hex escape, a following hex digit is counted as a 4-byte escape of its
        // own; the flag stays set, so each digit in a run costs 4.
        if (escapeNextIfDigit_ && isHexDigit(c)) {
            bytes_ += 4;
            return;
        }
        escapeNextIfDigit_ = false;
        switch (c) {
            // NUL is the two bytes "\0", and a hex digit after it must not run on.
            case 0:
                bytes_ += 2;
                escapeNextIfDigit_ = true;
                break;
            case '\a': case '\b': case '\f': case '\n': case '\r': case '\t': case '\v': case '"': case '\\':
                bytes_ += 2;
                break;
            default:
                // In UTF-8 text only control codes below 0x20 take a hex escape; in binary text
                // every code from 0x7F up does too.
                if (c <= 0x1F || (c >= 0x7F && !asUtf8_)) {
                    bytes_ += hexEscapeBytes(c);
                    escapeNextIfDigit_ = true;
                } else {
                    bytes_ += asUtf8_ ? utf8Bytes(c) : 1;
                }
        }
    }
    void add(const QString& text) {
        for (qsizetype i = 0; i < text.size(); ++i) {
            const QChar unit = text.at(i);
            // A valid surrogate pair is one code point, 4 bytes of UTF-8, not two replacement
            // characters.
            if (unit.isHighSurrogate() && i + 1 < text.size() && text.at(i + 1).isLowSurrogate()) {
                add(QChar::surrogateToUcs4(unit, text.at(++i)));
            } else {
                // A lone surrogate is written as the replacement character.
                add(unit.isSurrogate() ? char32_t(0xFFFD) : char32_t(unit.unicode()));
            }
        }
    }
    /// Quoted when it holds a separator, or starts or ends with a space (its first and last units).
    size_t bytes(char32_t first, char32_t last) const {
        // Quoting adds the two quote marks; a space at either end quotes only a non-empty count.
        return bytes_ + (quoted_ || (bytes_ > 0 && (first == ' ' || last == ' ')) ? 2 : 0);
    }

private:
    bool asUtf8_;
    size_t bytes_ = 0;
    bool quoted_ = false;
    bool escapeNextIfDigit_ = false;
};

size_t escapedTextBytes(const QString& text) {
    // These prefixes mark binary text, counted byte by byte rather than as UTF-8.
    const bool binary = text.startsWith(QLatin1String("@ByteArray(")) || text.startsWith(QLatin1String("@Variant("));
    EscapedText escaped(!binary);
    escaped.add(text);
    // Empty text is zero bytes; front() and back() are only read when it is not empty.
    return text.isEmpty() ? 0 : escaped.bytes(text.front().unicode(), text.back().unicode());
}

/// The value as the library writes it before escaping, for every kind but data.
QString valueText(const QVariant& value) {
    switch (value.metaType().id()) {
        case QMetaType::UnknownType: return QStringLiteral("@Invalid()");
        case QMetaType::QString:
        case QMetaType::LongLong:
        case QMetaType::ULongLong:
        case QMetaType::Int:
        case QMetaType::UInt:
        case QMetaType::Bool:
        case QMetaType::Float:
        case QMetaType::Double: {
            QString text = value.toString();
            // Text holding a NUL is wrapped in "@String(...)"; a leading '@' is doubled, so
            // "@home" becomes "@@home" and is not read as a type marker.
            if (text.contains(QChar::Null)) return QStringLiteral("@String(") + text + QLatin1Char(')');
            if (text.startsWith(QLatin1Char('@'))) text.prepend(QLatin1Char('@'));
            return text;
        }
        case QMetaType::QRect: {
            const QRect r = value.toRect();
            return QStringLiteral("@Rect(%1 %2 %3 %4)").arg(r.x()).arg(r.y()).arg(r.width()).arg(r.height());
        }
        case QMetaType::QSize: {
            const QSize s = value.toSize();
            return QStringLiteral("@Size(%1 %2)").arg(s.width()).arg(s.height());
        }
        case QMetaType::QPoint: {
            const QPoint p = value.toPoint();
            return QStringLiteral("@Point(%1 %2)").arg(p.x()).arg(p.y());
        }
        // Other types are streamed with QDataStream, date-times in the Qt 5.6 format and the rest
        // in Qt 4.0, and each byte taken as one Latin-1 unit.
        default: {
            const bool dateTime = value.metaType().id() == QMetaType::QDateTime;
            QByteArray bytes;
            {
                QDataStream stream(&bytes, QIODevice::WriteOnly);
                stream.setVersion(dateTime ? QDataStream::Qt_5_6 : QDataStream::Qt_4_0);
                stream << value;
            }
            return (dateTime ? QStringLiteral("@DateTime(") : QStringLiteral("@Variant(")) + QString::fromLatin1(bytes) +
                   QLatin1Char(')');
        }
    }
}

/// "@ByteArray(...)" without making the text: data can be most of the file.
size_t dataBytes(const QByteArray& data) {
    EscapedText escaped(false);
    for (char byte : data) escaped.add(char32_t(uint8_t(byte)));
    // The 12 bytes are "@ByteArray(" and ")"; neither end is a space, so only a separator quotes
    // it. Data "ab" gives 14.
    return 12 + escaped.bytes('@', ')');
}

size_t escapedKeyBytes(QStringView key) {
    size_t bytes = 0;
    for (QChar unit : key) {
        const char16_t c = unit.unicode();
        const bool plain = c == '/' || c == '_' || c == '-' || c == '.' || (c >= '0' && c <= '9') ||
                           (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        // For example, "é" (0xE9) is 3 bytes and a code above 0xFF is 6.
        bytes += plain ? 1 : c <= 0xFF ? 3 : 6;  // "%XX", "%UXXXX"
    }
    return bytes;
}

}  // namespace

size_t settingsValueBytes(const QVariant& value) {
    const int type = value.metaType().id();
    if (type == QMetaType::QByteArray) return dataBytes(value.toByteArray());
    // A QVariantList of exactly one item is not written as a comma list; it takes the general path
    // below.
    if (type == QMetaType::QStringList || (type == QMetaType::QVariantList && value.toList().size() != 1)) {
        const QVariantList items = value.toList();
        if (items.isEmpty()) return 10;  // "@Invalid()"
        // For example, three items add 4 bytes of ", ".
        size_t bytes = 2 * size_t(items.size() - 1);  // ", " between items
        for (const QVariant& item : items)
            bytes += item.metaType().id() == QMetaType::QByteArray ? dataBytes(item.toByteArray())
                                                                   : escapedTextBytes(valueText(item));
        return bytes;
    }
    return escapedTextBytes(valueText(value));
}

size_t settingsLineBytes(const QString& key, const QVariant& value) {
    const qsizetype slash = key.indexOf(QLatin1Char('/'));
    // The section prefix is left out, as the line sits under its header; the 1s are "=" and the
    // newline. For example, "sorvano.streaming.enabled" set to true gives 25 + 1 + 4 + 1 = 31.
    return escapedKeyBytes(slash < 0 ? QStringView(key) : QStringView(key).mid(slash + 1)) + 1 +
           settingsValueBytes(value) + 1;
}

QString normalizedSettingsKey(const QString& key) {
    QString normalized;
    normalized.reserve(key.size());
    for (QChar c : key) {
        // Leading and repeated slashes are dropped and a trailing one chopped, so "//a//b/"
        // becomes "a/b".
        if (c == QLatin1Char('/') && (normalized.isEmpty() || normalized.back() == QLatin1Char('/'))) continue;
        normalized += c;
    }
    if (normalized.endsWith(QLatin1Char('/'))) normalized.chop(1);
    return normalized;
}

void SettingsFileSize::add(const QString& key, const QVariant& value) {
    const qsizetype slash = key.indexOf(QLatin1Char('/'));
    // A key without a slash goes in the section with the empty name, written as General.
    sections_[slash < 0 ? QString() : key.left(slash)] += settingsLineBytes(key, value);
}

size_t SettingsFileSize::bytes() const {
    size_t bytes = 0;
    for (const auto& [name, lines] : sections_) {
        size_t header = escapedKeyBytes(name) + 2;  // "[name]"
        // A section named "general" in any case is written "[%General]" to keep it apart from the
        // real General.
        if (name.isEmpty()) header = 9;             // "[General]"
        else if (name.compare(QLatin1String("general"), Qt::CaseInsensitive) == 0) header = 10;  // "[%General]"
        // A blank line comes before every section but the first, then the header and its newline.
        // One General section holding the 31-byte line gives 9 + 1 + 31 = 41.
        bytes += (bytes > 0 ? 1 : 0) + header + 1 + lines;
    }
    return bytes;
}

}  // namespace sorvano
