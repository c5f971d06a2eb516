// Audio files of any format the loader reads (WAV, AU, FLAC, ... headers and bodies): loading either
// fails with the loader's own errors or gives finite samples. The fuzzer's memory limit catches a
// header whose claim is believed.

#include <cmath>

#include "Audio/WaveFileLoader.hpp"
#include "FuzzSupport.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace sorvano;
    fuzz::quietLog();
    fuzz::MemoryFile file(data, size);
    SampleArray samples;
    try {
        samples = WaveFileLoader::loadMono16kFloat(file.path());
    } catch (const AudioFileError&) {
        return 0;
    } catch (const WaveFileLoaderError&) {
        return 0;
    }
    for (float sample : samples) {
        if (!std::isfinite(sample)) fuzz::broken("a loaded sample is not a finite number");
    }
    return 0;
}
