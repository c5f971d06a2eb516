#pragma once
// What the user has begun to fill in on a settings page and not stored yet (the dictionary's add row).
// Pages are built afresh at every choice of a section; the settings view takes the drafts' contents
// from the page it replaces and gives them back to the next build of the same page, so a switch to
// another section loses nothing. They go with the view: closing the window lets them go.

#include <QString>
#include <QVariant>
#include <map>

class QWidget;

namespace sorvano {

/// A page's drafts by input name.
using SettingsDrafts = std::map<QString, QVariant>;

/// Marks an input (a line edit, a picker, a check box) as a draft of its page. Its name, unique on
/// the page, finds it again on the next build.
void keepAsDraft(QWidget* input);

/// The contents of the drafts on `page`.
SettingsDrafts takeDrafts(const QWidget& page);
/// Puts contents taken from an earlier build of the same page back into its drafts, as if typed.
void restoreDrafts(QWidget& page, const SettingsDrafts& drafts);

}  // namespace sorvano
