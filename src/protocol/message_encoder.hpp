// Messages for the clients as compact JSON: {"value":...,"type":"text"} for a
// line and {"value":[...],"type":"binary"} for a chunk of bytes, "value" first.
#pragma once

#include <string>

#include "messages.hpp"

namespace tarvel {

/// Appends the JSON text of `rx` to `out`. Precondition: `rx` is RxText (whose
/// text is valid UTF-8) or RxBinary; RxClose has no JSON form.
void appendJSON(std::string& out, const Rx& rx);

/// The JSON text of `rx`, with the precondition of appendJSON.
std::string toJSON(const Rx& rx);

}  // namespace tarvel
