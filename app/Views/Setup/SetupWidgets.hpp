#pragma once
// The small pieces the setup window is built from. The window is not themed: it uses the platform's
// text styles and palette, with the system's green, orange and red for granted, warning and error,
// each in its variant that reads on the window.

#include <QLabel>
#include <QPushButton>

class QHBoxLayout;
class QProgressBar;
class QVBoxLayout;
#include <QString>

#include <functional>
#include <memory>
#include <string_view>

#include "Views/FrostTheme.hpp"

namespace sorvano {

class AnimationClock;
class ScheduledCall;

namespace setup {

enum class TextStyle { title, title2, body, headline, caption, caption2 };
enum class Tone { primary, secondary, red };

/// A label in one of the platform's text styles. The secondary and red tones follow the palette, so a
/// switch between light and dark needs no code.
QLabel* makeLabel(const QString& text, TextStyle style, Tone tone, QWidget* parent, const char* objectName = nullptr);

/// A small push button (the caption-sized control) with its accessible name.
QPushButton* makeSmallButton(const QString& title, const QString& accessibleName, QWidget* parent,
                             const char* objectName = nullptr);

/// A symbol of the icon table in the readable variant of a system colour, as tall as the text style's line.
QLabel* makeSymbol(std::string_view symbol, FrostInk colour, TextStyle sizedLike, const QString& accessibleName,
                   QWidget* parent, const char* objectName = nullptr);

/// The orange warning symbol beside red caption text. The whole text shows, word-wrapped, and can be
/// selected and copied: a cause worth reporting is never cut off.
class ErrorLine : public QWidget {
    Q_OBJECT
public:
    explicit ErrorLine(QWidget* parent = nullptr);
    void setText(const QString& text);
    QString text() const { return label_->text(); }
    QLabel* label() const { return label_; }

private:
    QLabel* label_;
};

/// What both model sections are made of: a header (a headline over a secondary caption, a stretch and
/// the green check mark, before which a section may add its own buttons), a thin progress bar over its
/// percentage line, and the error line with Retry below it.
struct DownloadSectionParts {
    QHBoxLayout* header;
    QLabel* caption;
    QLabel* checkMark;
    QProgressBar* progressBar;
    QLabel* progressLabel;
    ErrorLine* errorLine;
    QPushButton* retryButton;
};

struct DownloadSectionTexts {
    /// Object names are this followed by "Title", "Caption", "Check", "Progress", "Percent", "Error", "Retry".
    const char* objectPrefix;
    QString title;
    QString checkMarkName;
    QString progressName;
    QString retryName;
};

/// Lays the parts out in `section` (leading, spacing 8, 4 px above and below).
DownloadSectionParts buildDownloadSection(QWidget* section, const DownloadSectionTexts& texts);

/// "Downloading... N%" with N the progress in percent, the fraction dropped.
QString progressText(double progress);
/// The bar in thousandths and the percentage line.
void showProgress(const DownloadSectionParts& parts, double progress);

/// A call repeated every `interval` seconds on an animation clock until stopped.
class RepeatingCall {
public:
    RepeatingCall();
    ~RepeatingCall();
    void start(AnimationClock& clock, double interval, std::function<void()> tick);
    void stop();
    bool isActive() const { return call_ != nullptr; }

private:
    void arm();

    AnimationClock* clock_ = nullptr;
    double interval_ = 0;
    std::function<void()> tick_;
    std::unique_ptr<ScheduledCall> call_;
};

}  // namespace setup
}  // namespace sorvano
