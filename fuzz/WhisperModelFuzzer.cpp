// Whisper model files in ggml form: the model check refuses what whisper.cpp cannot build a model
// from, so a load either fails with a WhisperError or gives a usable model; it never ends the process.

#include "FuzzSupport.hpp"
#include "SusurraEngine/WhisperRecognizer.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace sorvano;
    fuzz::quietLog();
    fuzz::MemoryFile file(data, size);
    try {
        WhisperRecognizer recognizer(file.path());
    } catch (const WhisperError&) {
    }
    return 0;
}
