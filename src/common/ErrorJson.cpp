/*
 * Pulls the message out of an error JSON text. The text goes through the project's depth-limited
 * parser; a parse failure or a non-object root is logged and gives an empty string, and a found
 * message is logged at debug level.
 */
#include "common/ErrorJson.h"

#include "common/Json.h"
#include "logger/Log.h"

namespace Zembrix::Kzp::Utils {

std::string GetMsgFromErrorJson(const std::string& json) {
    rapidjson::Document document;
    Kzp::json::Parse(document, json.c_str());
    if (document.HasParseError() || !document.IsObject()) {
        KZP_LOG("Utils", error) << "Cannot parse json: " << json;
        return {};
    }
    // A missing or non-string "message" gives an empty message.
    std::string message;
    const auto member = document.FindMember("message");
    if (member != document.MemberEnd() && member->value.IsString()) {
        // Assigning with the length keeps any NUL characters that the JSON escaped inside the
        // message.
        message.assign(member->value.GetString(), member->value.GetStringLength());
    }
    KZP_LOG("Utils", debug) << "Error json;" << " message=" << message;
    return message;
}

}  // namespace Zembrix::Kzp::Utils
