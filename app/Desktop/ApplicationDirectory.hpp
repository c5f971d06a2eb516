#pragma once
// The applications a profile can be made for: those with a window open on the X display and those
// installed with a desktop entry, each named by the id the frontmost-application detector reports
// for it, so that a profile made from a choice applies when that application is in front.

#include <string>
#include <vector>

namespace sorvano {

struct ApplicationChoice {
    /// What a profile stores: the desktop-entry id, else the window class.
    std::string id;
    std::string name;
    /// A theme icon name or an absolute file path; empty when the application has none.
    std::string icon;
    /// The window class of a running application; empty for one that is only installed.
    std::string windowClass;
    bool isRunning = false;

    bool operator==(const ApplicationChoice&) const = default;
};

class ApplicationListing {
public:
    virtual ~ApplicationListing() = default;
    /// Running applications first, then installed ones, each group by name; one choice per id
    /// (ignoring case). Reads every desktop entry and asks the X server: call it off the GUI thread.
    virtual std::vector<ApplicationChoice> applications() const = 0;
};

class DesktopApplications final : public ApplicationListing {
public:
    /// `displayName` empty: $DISPLAY. Without a display only the installed applications are listed.
    explicit DesktopApplications(std::string displayName = {});
    std::vector<ApplicationChoice> applications() const override;

private:
    std::string displayName_;
};

}  // namespace sorvano
