/*
 * Wraps a soxr handle that converts mono float audio between two rates. make checks the rates and
 * builds the handle with high quality on one thread. process feeds input and flush drains the
 * filter's tail, and both go through run, which grows the output, asks soxr to fill it, then trims
 * it.
 */
#include "Audio/Resampler.hpp"

#include <soxr.h>

#include <cmath>

namespace sorvano {

std::unique_ptr<Resampler> Resampler::make(double inputRate, double outputRate, std::string* error) {
    // NaN, infinity, zero or negative rates are refused before soxr sees them.
    if (!std::isfinite(inputRate) || !std::isfinite(outputRate) || inputRate <= 0 || outputRate <= 0) {
        if (error) *error = "invalid sample rate";
        return nullptr;
    }
    soxr_error_t failure = nullptr;
    soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
    soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
    // One thread: conversion runs on a serial queue already and must not fan out behind its back.
    soxr_runtime_spec_t runtime = soxr_runtime_spec(1);
    soxr_t handle = soxr_create(inputRate, outputRate, 1, &failure, &io, &quality, &runtime);
    if (failure || !handle) {
        if (error) *error = failure ? failure : "resampler unavailable";
        if (handle) soxr_delete(handle);
        return nullptr;
    }
    return std::unique_ptr<Resampler>(new Resampler(handle, inputRate, outputRate));
}

Resampler::Resampler(soxr* handle, double inputRate, double outputRate)
    : handle_(handle), inputRate_(inputRate), outputRate_(outputRate) {}

Resampler::~Resampler() { soxr_delete(handle_); }

size_t Resampler::outputCapacity(size_t inputCount) const {
    // For 44100 to 16000 Hz and 1000 samples: ceil(362.8) + 2 = 365.
    return static_cast<size_t>(std::ceil(outputRate_ / inputRate_ * double(inputCount))) + 2;
}

bool Resampler::process(const float* input, size_t count, SampleArray& output) {
    // An empty call appends nothing and never reaches soxr.
    if (count == 0) return true;
    return run(input, count, output, false);
}

bool Resampler::flush(SampleArray& output) { return run(nullptr, 0, output, true); }

bool Resampler::run(const float* input, size_t count, SampleArray& output, bool ending) {
    size_t consumed = 0;
    // soxr may hold output back; keep asking until it has taken all input and has nothing more to give.
    for (int rounds = 0; rounds < 1024; ++rounds) {
        const size_t room = outputCapacity(count - consumed) + 64;
        const size_t start = output.size();
        output.resize(start + room);
        size_t used = 0;
        size_t produced = 0;
        soxr_error_t failure =
            soxr_process(handle_, ending ? nullptr : input + consumed, ending ? 0 : count - consumed, &used,
                         output.data() + start, room, &produced);
        // Trimmed even on failure, so `output` holds only real samples.
        output.resize(start + produced);
        if (failure) return false;
        consumed += used;
        const bool inputDone = ending || consumed >= count;
        // A full room means soxr may still hold output, so another round asks for it.
        if (inputDone && produced < room) return true;
    }
    // After 1024 rounds without finishing, the conversion counts as failed.
    return false;
}

}  // namespace sorvano
