#include "audio/recording.h"

#include "audio/resample.h"
#include "audio/wav.h"

namespace kelmor::audio {

std::vector<uint8_t> Recording::to_wav() const {
    if (rate == kTranscriptionRate || rate == 0) return encode_wav(samples, kTranscriptionRate);
    return encode_wav(resample(samples, rate, kTranscriptionRate), kTranscriptionRate);
}

}  // namespace kelmor::audio
