/*
 * Builds the editors the settings pages share: text fields labelled for assistive technology,
 * combo-box pickers over the post-processing enumerations, and a spin box that snaps to multiples
 * of its step counted from its minimum. Each picker item carries its enum case's int value as
 * data, and selectData later finds the item by that value. SteppedSpinBox sends both typed text
 * and arrow presses through nearestStep, so every value it sets lies on a step within the range.
 */
#include "Views/Settings/SettingsEditors.hpp"

#include <algorithm>
#include <cstdint>

#include "PostProcessing/AppProfile.hpp"
#include "PostProcessing/PersonalDictionary.hpp"
#include "PostProcessing/TextFormattingMode.hpp"

namespace sorvano {
namespace {

// Shows each case by its displayName and stores int(value) as item data. The title is only the
// accessible name, not a visible label.
template <typename Cases>
QComboBox* picker(const QString& title, const Cases& cases, QWidget* parent) {
    auto* box = new QComboBox(parent);
    box->setAccessibleName(title);
    for (const auto value : cases) {
        const auto name = displayName(value);
        box->addItem(QString::fromUtf8(name.data(), qsizetype(name.size())), int(value));
    }
    return box;
}

}  // namespace

QLineEdit* labelledLineEdit(const QString& title, QWidget* parent) {
    auto* field = new QLineEdit(parent);
    field->setAccessibleName(title);
    field->setPlaceholderText(title);
    return field;
}

QComboBox* dictionaryCategoryPicker(QWidget* parent) {
    return picker(QStringLiteral("Category"), allPersonalDictionaryCategories(), parent);
}
QComboBox* dictionaryMatchPicker(QWidget* parent) {
    return picker(QStringLiteral("Match"), allPersonalDictionaryMatchTypes(), parent);
}
QComboBox* formattingModePicker(QWidget* parent) {
    return picker(QStringLiteral("Mode"), allTextFormattingModes(), parent);
}
QComboBox* profileTonePicker(QWidget* parent) { return picker(QStringLiteral("Tone"), allAppProfileTones(), parent); }
QComboBox* profileCapitalizationPicker(QWidget* parent) {
    return picker(QStringLiteral("Capitalization"), allAppProfileCapitalizationStyles(), parent);
}
QComboBox* profilePunctuationPicker(QWidget* parent) {
    return picker(QStringLiteral("Punctuation"), allAppProfilePunctuationStyles(), parent);
}

int SteppedSpinBox::nearestStep(int value, int low, int high, int step) {
    // A step of 1 or less, or an empty range, makes every value in range a step. The max keeps
    // clamp valid when high is below low.
    if (step <= 1 || high <= low) return std::clamp(value, low, std::max(low, high));
    // top is the highest step not above high, so the result never leaves the range. The arithmetic
    // is done in int64 so high - low cannot overflow int. For low 0, high 10, step 3, top is 9.
    const int64_t top = low + int64_t(high - low) / step * step;
    const int64_t offset = std::clamp<int64_t>(value, low, top) - low;
    // Adding half a step before the integer division rounds to the nearest step, with halves going
    // up. With low 0 and step 3, value 5 gives (5 + 1) / 3 * 3 = 6, and value 10 is clamped to 9
    // and stays 9.
    return int(low + (offset + step / 2) / step * step);
}

void SteppedSpinBox::stepBy(int steps) {
    const int step = singleStep();
    const int start = value();
    const int onStep = nearestStep(start, minimum(), maximum(), step);
    // From between two steps, the first step in the pressed direction is the next one.
    int target = onStep + steps * step;
    // Take range 0..10, step 3 and value 5. onStep is 6, so one press up would give 9, but 6
    // already lies above 5 in the pressed direction, so the target drops back to 6. One press down
    // gives 3 unchanged.
    if (onStep != start && (onStep > start) == (steps > 0)) target -= (steps > 0 ? step : -step);
    setValue(nearestStep(target, minimum(), maximum(), step));
}

int SteppedSpinBox::valueFromText(const QString& text) const {
    // QSpinBox parses the text, and the parsed number is then moved to the nearest step on commit.
    return nearestStep(QSpinBox::valueFromText(text), minimum(), maximum(), singleStep());
}

void selectData(QComboBox* picker, int value) {
    const int index = picker->findData(value);
    // A value that no item carries leaves the current item as it is.
    if (index >= 0) picker->setCurrentIndex(index);
}

}  // namespace sorvano
