#pragma once
// How a new burst of speech revises what the dictation session inserted so far: the candidate alone
// when it restates the earlier text, or the earlier text merged with the candidate when the candidate
// looks like a fragment continuing a finished sentence. Stateless rules; text is handled as
// user-perceived characters.

#include <optional>
#include <string>

namespace sorvano {

class ContinuationTextResolver {
public:
    ContinuationTextResolver() = delete;

    /// The text that replaces the previous insertion. Any fallback reason that is present counts,
    /// whatever it says.
    static std::string resolvedContinuationText(const std::string& previousText, const std::string& candidateText,
                                                const std::optional<std::string>& fallbackReason);
    /// Whether the candidate may replace the previous insertion while recording goes on: it restates
    /// the previous text or shares enough of its leading words.
    static bool shouldReplaceLiveDuringRecording(const std::string& previousText, const std::string& candidateText);

    // The steps, public so that each can be checked on its own.
    static std::string normalizeContinuationText(const std::string& text);
    static bool shouldMergeContinuationFragment(const std::string& previousText, const std::string& candidateText,
                                                const std::optional<std::string>& fallbackReason);
    static std::string mergeContinuation(const std::string& previousText, const std::string& fragmentText);
    static std::string lowercasedContinuationLead(const std::string& text);

    static constexpr double liveReplacementRatio = 0.7;
    static constexpr size_t sharedLeadingWordsForLiveReplacement = 2;
    static constexpr size_t capitalisedFragmentWordLimit = 5;
    static constexpr size_t fragmentWordLimit = 13;
};

}  // namespace sorvano
