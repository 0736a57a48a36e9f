#pragma once
// The project's one way in to RapidJSON: include this header, never the
// library's own. Parsing is iterative everywhere, so the nesting depth of a
// document cannot overflow the stack; checks throw (RapidJsonAssert.h).
#include "common/RapidJsonAssert.h"

#ifndef RAPIDJSON_PARSE_DEFAULT_FLAGS
#define RAPIDJSON_PARSE_DEFAULT_FLAGS kParseIterativeFlag
#endif

#include <rapidjson/document.h>
#include <rapidjson/error/en.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>
