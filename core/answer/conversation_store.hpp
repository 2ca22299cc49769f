// The stored chat: conversations, their messages and the sources each reply was given.
// This module is the one owner of the tables `conversations`, `messages` and
// `message_sources` (docs/formats/library-schema.md); everything that writes or reads
// them as exchanges goes through here. Each exchange is a user message and an
// assistant message, stored together or not at all; the sources keep the hash their
// document had when the reply was stored, so a later change shows the answer as stale.
//
// The setting `current_conversation` (decimal text) names the conversation that new
// exchanges join; a missing or unreadable one starts a new conversation.
//
// Threads: every function works on the caller's Store on the caller's thread; only one
// ask runs at a time, so two exchanges never race for one conversation. Results belong
// to the caller.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/answer/answer.hpp"
#include "core/answer/prompt.hpp"
#include "core/events.hpp"
#include "core/store/store.hpp"

namespace tavro {

inline constexpr std::string_view CONVERSATION_TITLE = "Samtal";
inline constexpr std::string_view CURRENT_CONVERSATION_KEY = "current_conversation";
// The `model` of an assistant message: the answering model, or a reply made without it.
inline constexpr std::string_view ANSWER_MODEL_NAME = "gemma-4-e4b";
inline constexpr std::string_view DIRECT_REPLY_MODEL_NAME = "tavro";
// How many of a conversation's newest replies recently_cited_documents looks at.
inline constexpr std::int64_t RECENT_REPLIES = 2;

// The text as a signed decimal 64-bit id: one optional leading "+" or "-", then digits
// only. Absent, empty, a lone sign, any other character or a value out of range: none.
[[nodiscard]] std::optional<std::int64_t> parse_conversation_id(
    const std::optional<std::string>& text);

// A new conversation titled CONVERSATION_TITLE; its id.
[[nodiscard]] LibraryResult<std::int64_t> create_conversation(Store& store);

// The conversation named by `current_conversation`; when the setting is missing or
// does not parse, a new conversation whose id is then written into the setting. A
// setting naming a conversation that no longer exists is returned as it is (storing
// into it fails).
[[nodiscard]] LibraryResult<std::int64_t> current_or_new_conversation(Store& store);

// Stores the question and the answer's text under `model`, and one `message_sources`
// row per source of the answer (cited or not), in one transaction: all rows or none.
// A document hash that cannot be read is stored as the empty text, and a source whose
// chunk is gone by now keeps its label with no chunk, as a later deletion would leave
// it; neither fails the exchange. Returns the assistant message's id.
[[nodiscard]] LibraryResult<std::int64_t> store_exchange(Store& store, std::int64_t conversation_id,
                                                         std::string_view question,
                                                         const Answer& answer,
                                                         std::string_view model);

// The distinct documents cited by the conversation's RECENT_REPLIES newest assistant
// messages, in no particular order (use as a set); sources whose chunk is gone drop out.
[[nodiscard]] LibraryResult<std::vector<std::int64_t>> recently_cited_documents(
    Store& store, std::int64_t conversation_id);

// Whether any source of the assistant message `message_id` has changed since the reply
// was stored: its chunk or document is gone, the document is an orphan, or its hash
// differs from the one kept with the source. A message without sources has not.
[[nodiscard]] LibraryResult<bool> answer_sources_changed(Store& store, std::int64_t message_id);

// Deletes every conversation, and with them their messages and sources. The caller
// holds the transaction when this is one step of a larger clearing.
[[nodiscard]] LibraryResult<void> delete_all_conversations(Store& store);

// A reply made without the model: sent to the page as one `token` event first, then
// stored in the current conversation under DIRECT_REPLY_MODEL_NAME. A failure after the
// event is still returned (the page has shown the reply by then).
[[nodiscard]] ServiceResult<AnswerPayload> store_direct_reply(Store& store,
                                                              std::string_view question,
                                                              std::string reply,
                                                              std::vector<PromptSource> sources,
                                                              const EventSink& sink);

}  // namespace tavro
