#pragma once
// The one place that knows which page each settings section shows and what it is given.

#include <QWidget>

#include "Views/Settings/SettingsSection.hpp"
#include "Views/Settings/SettingsServices.hpp"

namespace sorvano {

/// A new page for the section; the caller owns it.
QWidget* makeSettingsPage(SettingsSection section, const SettingsServices& services);

}  // namespace sorvano
