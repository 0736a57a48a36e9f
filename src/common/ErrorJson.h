#pragma once
#include <string>

namespace Zembrix::Kzp::Utils {

// The string member "message" of a JSON object text; empty (and an error
// line in the log) when the text is not a JSON object.
std::string GetMsgFromErrorJson(const std::string& json);

}  // namespace Zembrix::Kzp::Utils
