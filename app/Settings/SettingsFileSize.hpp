#pragma once
// The size of the settings file as the settings library writes it in its native (INI) form: keys and
// values escaped as the library escapes them (a byte of data outside ASCII as "\xNN", four bytes; a
// hex digit after an escape escaped too; quotes around a value with ",", ";" or "="), one header
// per section, line ends and the empty lines between sections. The store measures every write with
// it before it is made, so that no write leaves a file its reader refuses.
//
// Exact for every kind of value the library writes as text: texts, data, numbers, Booleans, lists of
// texts, the geometry kinds. Other kinds, which only a file edited by hand can hold, count in the
// library's general binary form.

#include <cstddef>
#include <map>

#include <QString>

class QVariant;

namespace sorvano {

/// The bytes of the value's text after "key=" on its line.
size_t settingsValueBytes(const QVariant& value);
/// The bytes of "key=value" and its line end, for a key as the settings library names it: the part
/// after the first "/" is the key within that group's section.
size_t settingsLineBytes(const QString& key, const QVariant& value);
/// The key as the settings library keeps it: no leading, trailing or doubled "/".
QString normalizedSettingsKey(const QString& key);

/// The whole file for the keys added.
class SettingsFileSize {
public:
    void add(const QString& key, const QVariant& value);
    size_t bytes() const;

private:
    std::map<QString, size_t> sections_;  // each section's name and the bytes of its lines
};

}  // namespace sorvano
