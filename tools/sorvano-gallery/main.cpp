// sorvano-gallery --scene NAME|--all --appearance dark|light --out DIR [--list]
// Renders scenes of the windows to DIR/<scene>-<appearance>.png.

#include <QApplication>
#include <QDir>
#include <cstring>
#include <iostream>
#include <string>

#include "Gallery.hpp"
#include "Support/DisplayCheck.hpp"

namespace {
// Exit status 2 marks a command line that could not be used.
int usage() {
    std::cerr << "usage: sorvano-gallery (--scene NAME | --all) [--appearance dark|light] --out DIR\n"
                 "       sorvano-gallery --list\n";
    return 2;
}
}  // namespace

int main(int argc, char** argv) {
    using namespace sorvano::gallery;
    QString sceneName, outDir;
    bool all = false, list = false;
    Appearance appearance = Appearance::dark;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // A value-taking option given as the last argument has no value, falls to the final branch
        // and prints the usage.
        const bool hasValue = i + 1 < argc;
        if (arg == "--all") {
            all = true;
        } else if (arg == "--list") {
            list = true;
        } else if (arg == "--scene" && hasValue) {
            sceneName = QString::fromLocal8Bit(argv[++i]);
        } else if (arg == "--out" && hasValue) {
            outDir = QString::fromLocal8Bit(argv[++i]);
        } else if (arg == "--appearance" && hasValue) {
            const std::string value = argv[++i];
            if (value == "dark")
                appearance = Appearance::dark;
            else if (value == "light")
                appearance = Appearance::light;
            else
                return usage();
        } else {
            return usage();
        }
    }
    // Unless --list is given, exactly one of --all and --scene is needed along with --out: both
    // makes all true and the name non-empty, neither makes both false, and either way the two
    // sides are equal.
    if (!list && ((all == !sceneName.isEmpty()) || outDir.isEmpty())) return usage();

    // Scenes are rendered off screen: the gallery needs no display and gives the same pixels everywhere.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    // Checked after the platform is chosen and before QApplication is made.
    if (const auto reason = sorvano::displayUnavailableReason()) {
        std::cerr << "sorvano-gallery: " << *reason << "\n";
        return 1;
    }
    // --list still makes the application before printing the registered names.
    QApplication app(argc, argv);
    if (list) {
        for (const Scene* scene : scenes()) std::cout << scene->name.toStdString() << "\n";
        return 0;
    }
    std::vector<const Scene*> chosen;
    if (all) {
        chosen = scenes();
    } else if (const Scene* scene = findScene(sceneName)) {
        chosen.push_back(scene);
    } else {
        std::cerr << "sorvano-gallery: no scene named \"" << sceneName.toStdString() << "\" (--list shows them)\n";
        return 2;
    }
    // mkpath also succeeds when the folder is already there.
    if (!QDir().mkpath(outDir)) {
        std::cerr << "sorvano-gallery: cannot create " << outDir.toStdString() << "\n";
        return 1;
    }
    // A scene that cannot be written does not stop the others; one or more failures make the exit
    // status 1.
    int failures = 0;
    for (const Scene* scene : chosen) {
        const Rendered rendered = render(*scene, appearance);
        const QString file = QDir(outDir).filePath(scene->name + "-" + appearanceName(appearance) + ".png");
        if (rendered.image.save(file, "PNG")) {
            std::cout << file.toStdString() << "\n";
        } else {
            std::cerr << "sorvano-gallery: cannot write " << file.toStdString() << "\n";
            ++failures;
        }
    }
    return failures == 0 ? 0 : 1;
}
