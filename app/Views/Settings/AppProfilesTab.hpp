#pragma once
// The "App Profiles" settings page: the user's profiles and the built-in ones no user profile replaces,
// one row each with its main settings, and the actions add, edit and delete. It keeps no copy of the
// profiles: the rows are drawn again from the profile manager after every change the page makes.

#include <QPointer>
#include <memory>

#include "PostProcessing/AppProfileManager.hpp"
#include "Views/FrostSurfaces.hpp"
#include "Views/Settings/ProfileEditSheet.hpp"

class QToolButton;
class QVBoxLayout;

namespace sorvano {



class AppProfilesTab final : public FrostContentBackground {
    Q_OBJECT
public:
    /// `applications`: what the profile sheet offers to pick from; none offers nothing.
    explicit AppProfilesTab(std::shared_ptr<AppProfileManager> profileManager,
                            std::shared_ptr<const ApplicationListing> applications = nullptr, QWidget* parent = nullptr);

    /// Reads the profiles again and rebuilds the rows.
    void refreshProfiles();

    QToolButton* addButton() const { return add_; }
    /// One row per listed profile, in list order; each row is named by its profile's id.
    QList<QWidget*> profileRows() const;
    /// The open add or edit sheet, or null.
    ProfileEditSheet* sheet() const { return sheet_; }

    void showAddSheet();
    void showEditSheet(const AppProfile& profile);

private:
    QWidget* makeRow(const AppProfile& profile, QWidget* parent);
    void present(std::optional<AppProfile> profile);
    void closeSheet();

    std::shared_ptr<AppProfileManager> profileManager_;
    std::shared_ptr<const ApplicationListing> applications_;
    QToolButton* add_;
    QVBoxLayout* listLayout_;
    QWidget* list_ = nullptr;
    QPointer<ProfileEditSheet> sheet_;
};

}  // namespace sorvano
