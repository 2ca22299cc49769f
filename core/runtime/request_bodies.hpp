// The JSON bodies of the two model requests (docs/formats/model-server.md), byte for
// byte: members in ascending byte order of their names, compact, invalid UTF-8 in a
// text replaced by U+FFFD rather than refused.
//
// Threads: pure functions, callable from any thread; results are owned by the caller.
#pragma once

#include <string>
#include <vector>

#include "core/runtime/client.hpp"

namespace tavro {

// {"input":[texts…],"model":"embedding"}
std::string embeddings_request_body(const std::vector<std::string>& texts);
// The streamed chat completion: max_tokens, messages, stream, stream_options,
// temperature and top_p widened to double (null when not finite), top_k.
std::string chat_request_body(const std::vector<ChatMessage>& messages,
                              const SamplingParams& params);
// The "messages" array alone; a message with images has content parts.
std::string chat_messages_json(const std::vector<ChatMessage>& messages);

}  // namespace tavro
