#pragma once
// A formatter-availability answer set by the test. Link sorvano_fake_models.

#include <map>
#include <string>

#include "Models/FormatterAvailability.hpp"

namespace sorvano::test {

class FakeFormatterAvailability final : public FormatterAvailabilityProviding {
public:
    /// Answers per model id; an id without an answer reads as "not probed yet".
    std::map<std::string, FormatterAvailability> answers;
    std::map<std::string, int> asked;

    std::optional<FormatterAvailability> formatterAvailability(const std::string& modelId) override {
        ++asked[modelId];
        auto found = answers.find(modelId);
        if (found == answers.end()) return std::nullopt;
        return found->second;
    }

    void answer(const std::string& modelId, FormatterAvailability availability) {
        answers[modelId] = std::move(availability);
        emit formatterAvailabilityChanged(QString::fromStdString(modelId));
    }
};

}  // namespace sorvano::test
