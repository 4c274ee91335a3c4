// readaloud/realtime.h — OpenAI speech synthesis over its real-time
// WebSocket service: one connection per part, audio only (16-bit PCM at
// 24 kHz), fixed reading instructions, the streamed audio joined and
// returned as Voiced.
// Guarantees: the key travels only in the upgrade's authorization header and
// shows as "***" in every message; a key that is not a valid header value
// fails before anything is sent; every wait is bounded (RealtimeTimings) and
// pings and pongs restart the wait for a message; a cancelled token ends the
// call at once and drops the connection without a Close.
// Not here: retries and playback (reader.h), the voice list (voices.h).
#pragma once

#include "base/json.h"
#include "base/result.h"
#include "base/runtime.h"
#include "net/error.h"
#include "net/websocket.h"
#include "readaloud/tts.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelmor::tts::openai {

// The WebSocket address for the OpenAI base address.
std::string realtime_url(std::string_view base);

// The voice and speed that go out: one of the ten names (else "alloy"), and
// the speed clamped to 0.25…1.5 (1.0 when not finite).
std::string_view voice_of(std::string_view voice);
float speed_of(float speed);

// An error the service reported, its code (and a server error's type)
// mapped, the key masked and the message cut to 300 characters.
providers::ProviderError api_error(const std::optional<std::string>& code, std::string_view message,
                                   std::string_view key, const std::optional<std::string>& type = std::nullopt);

// What one text message of the service means: nothing more to do, the
// session is set (the response is asked for), or the audio is complete.
// Audio deltas are appended; a failed, incomplete or cancelled response or
// an error event is the error.
enum class Heard : uint8_t { nothing, updated, completed };
Result<Heard, providers::ProviderError> hear(std::string_view message, std::string_view key,
                                             std::vector<uint8_t>& audio);

Result<Voiced, providers::ProviderError> synthesize(std::string_view base, const secrets::ApiKey& key,
                                                    std::string_view text, std::string_view voice, float speed,
                                                    const RealtimeTimings& timings,
                                                    const runtime::CancelToken& cancel = runtime::CancelToken());

}  // namespace kelmor::tts::openai
