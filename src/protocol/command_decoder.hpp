// Client commands: one JSON object whose "type" names the command. Decoding is
// pure; a message that is no command gives nullopt, and the caller alone
// decides what that means for the connection.
#pragma once

#include <optional>
#include <string_view>

#include "messages.hpp"
#include "protocol/json_reader.hpp"

namespace tarvel {

/// The command that `v` holds: "text", "binary", "esc", "rxmode" or "speed"
/// (never TxClose); nullopt at the first check that fails. Only the members
/// the command needs are looked at; the first of repeated names counts.
std::optional<Tx> parseTx(const JsonValue& v);

/// "lf", "cr" or "crlf" as a LineFeed; nullopt for any other value.
std::optional<LineFeed> parseLineFeed(const JsonValue& v);

/// The command in one message's payload (text and binary messages alike):
/// readJson, then parseTx. nullopt when either fails.
std::optional<Tx> decodeCommand(std::string_view payload);

}  // namespace tarvel
