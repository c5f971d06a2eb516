#pragma once
// Our strings are UTF-8; Qt's widgets take QString.

#include <QString>
#include <string_view>

namespace sorvano {

inline QString qtext(std::string_view text) { return QString::fromUtf8(text.data(), qsizetype(text.size())); }

}  // namespace sorvano
