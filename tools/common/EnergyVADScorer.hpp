#pragma once
// Speech probability from loudness alone: enough to find speech in clean recordings when no model
// is at hand, and fully predictable.

#include "Shared/EngineInterfaces.hpp"

namespace sorvano {

class EnergyVADScorer final : public VADScoring {
public:
    /// The probability climbs linearly from 0 at `floorDb` to 1 at `floorDb + spanDb` (frame RMS in dBFS),
    /// so with the defaults a frame at -40 dBFS scores 0.5 (quiet room noise stays well below).
    explicit EnergyVADScorer(double floorDb = -50, double spanDb = 20);
    float speechProbability(const SampleArray& chunk) override;
    void reset() override {}

private:
    double floorDb_;
    double spanDb_;
};

}  // namespace sorvano
