/*
 * Parses and prints four-part versions. Every input form is reduced to a dotted string and checked
 * by SetVersion: the JSON form joins release_id and build, the file form gathers four KEY=VALUE
 * texts and joins them with dots.
 */
#include "app/AgentVersion.h"

#include <fstream>
#include <vector>

#include <boost/algorithm/string/split.hpp>
#include <boost/format.hpp>

#include "common/Json.h"
#include "logger/Log.h"
#include "logger/ScopeTracer.h"

namespace Zembrix::Kzp {
namespace {

constexpr const char* kChannel = "AgentVersion";

// Keeps empty pieces: "1..2" gives three pieces, the middle one empty.
std::vector<std::string> Split(const std::string& text, char separator) {
    std::vector<std::string> pieces;
    boost::algorithm::split(pieces, text, [separator](char c) { return c == separator; });
    return pieces;
}

// The value of `key` on `line`: the text after "=" when the line holds the
// key and exactly one "="; otherwise `current` is kept.
void TakeValue(const std::string& line, const std::string& key, std::string& current) {
    // A substring test, so a line like OLD_MAJOR_VERSION=5 also matches, and a later matching line
    // overwrites an earlier one.
    if (line.find(key) == std::string::npos) {
        return;
    }
    const auto pieces = Split(line, '=');
    // A line with more than one "=", such as A=b=c, leaves the value as it was.
    if (pieces.size() == 2) {
        current = pieces[1];
    }
}

}  // namespace

std::string AgentVersion::ToString() const {
    return (boost::format("%1%.%2%.%3%.%4%") % major % minor % patch % build).str();
}

bool AgentVersion::SetVersion(const std::string& version) {
    ScopeTracer tracer(debug, "SetVersion()", kChannel);
    const auto pieces = Split(version, '.');
    // "1.2.3" and "1.2.3.4.5" fail here with every field untouched.
    if (pieces.size() != 4) {
        KZP_LOG(kChannel, error) << "Invalid version string " << version;
        return false;
    }
    std::uint64_t* fields[] = {&major, &minor, &patch, &build};
    try {
        // Fields are written in order, so "1.x.3.4" sets major to 1 before stoul throws on x;
        // stoul also reads a numeric prefix, so "3a" becomes 3.
        for (std::size_t i = 0; i < pieces.size(); ++i) {
            *fields[i] = std::stoul(pieces[i]);
        }
    } catch (const std::exception& e) {
        KZP_LOG(kChannel, error) << "Failed to get version part: " << e.what();
        return false;
    }
    return true;
}

bool AgentVersion::SetVersionFromJson(const std::string& json) {
    rapidjson::Document doc;
    if (Kzp::json::Parse(doc, json).HasParseError() || !doc.IsObject()) {
        KZP_LOG(kChannel, error) << "Cannot parse json " << json;
        return false;
    }
    const auto release = doc.FindMember("release_id");
    if (release == doc.MemberEnd() || !release->value.IsString()) {
        KZP_LOG(kChannel, error) << "Failed to get release_id. " << json;
        return false;
    }
    const auto build = doc.FindMember("build");
    if (build == doc.MemberEnd() || !build->value.IsUint()) {
        KZP_LOG(kChannel, error) << "Failed to get build number. " << json;
        return false;
    }
    return SetVersion(std::string(release->value.GetString(), release->value.GetStringLength()) + "." +
                      std::to_string(build->value.GetUint()));
}

bool AgentVersion::SetVersionFromFile(const std::string& path) {
    ScopeTracer tracer(debug, "SetVersionFromFile()", kChannel);
    std::ifstream in(path);
    if (!in) {
        KZP_LOG(kChannel, error) << "Cannot open file " << path;
        return false;
    }
    std::string majorText, minorText, patchText, buildText;
    for (std::string line; std::getline(in, line);) {
        if (line.empty()) {
            continue;
        }
        TakeValue(line, "MAJOR_VERSION", majorText);
        TakeValue(line, "MINOR_VERSION", minorText);
        // The file's patch value is ignored and 0 used instead.
        if (ignorePatch) {
            patchText = "0";
        } else {
            TakeValue(line, "PATCH_VERSION", patchText);
        }
        TakeValue(line, "BUILD_NUMBER", buildText);
    }
    // A key absent from the file leaves an empty piece, e.g. "1.2..4", so stoul throws and the
    // call returns false.
    return SetVersion((boost::format("%1%.%2%.%3%.%4%") % majorText % minorText % patchText % buildText).str());
}

}  // namespace Zembrix::Kzp
