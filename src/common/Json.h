#pragma once
// The project's one way in to RapidJSON: include this header, never the
// library's own. Parsing is iterative everywhere, so the nesting depth of a
// document cannot overflow the stack; checks throw (RapidJsonAssert.h).
#include "common/RapidJsonAssert.h"

#include <rapidjson/document.h>
#include <rapidjson/error/en.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/prettywriter.h>
#include <rapidjson/schema.h>
#include <rapidjson/writer.h>

static_assert((rapidjson::kParseDefaultFlags & rapidjson::kParseIterativeFlag) != 0,
              "RapidJSON must parse iteratively: include common/Json.h before any RapidJSON header");
