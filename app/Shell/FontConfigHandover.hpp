#pragma once
// At its very end the Qt platform integration releases the font configuration it was using, and
// asking for that configuration loads and scans every font configuration file on the system when no
// text was ever drawn (a tray application that was never opened): a tenth of a second or more of the
// quit. Declared right after the QApplication, this object goes just before it and hands fontconfig
// an empty configuration, so that release costs nothing; a configuration already loaded is let go
// here instead of there.

namespace sorvano {

class FontConfigHandover {
public:
    FontConfigHandover() = default;
    ~FontConfigHandover();
    FontConfigHandover(const FontConfigHandover&) = delete;
    FontConfigHandover& operator=(const FontConfigHandover&) = delete;
};

}  // namespace sorvano
