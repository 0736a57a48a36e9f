# cmake -DROOT=<source dir> -P CheckJsonIncludes.cmake
# Fails when a source outside common/Json.h includes a RapidJSON header
# itself: every parse must go through the one header that makes parsing
# iterative (a recursive parse overflows the stack on deep nesting). The
# agent's and the platform stand-ins' sources must also parse through
# json::Parse, which refuses nesting that writing or copying a value could not
# take, never through the document's own Parse.
file(GLOB_RECURSE sources
  "${ROOT}/src/*.h" "${ROOT}/src/*.cpp" "${ROOT}/tests/*.h" "${ROOT}/tests/*.cpp"
  "${ROOT}/platform/*.h" "${ROOT}/platform/*.cpp" "${ROOT}/bench/*.h" "${ROOT}/bench/*.cpp")
set(offenders "")
set(parsers "")
foreach(source IN LISTS sources)
  if(source STREQUAL "${ROOT}/src/common/Json.h")
    continue()
  endif()
  file(STRINGS "${source}" lines REGEX "^[ \t]*#[ \t]*include[ \t]*[<\"]rapidjson/")
  if(lines)
    list(APPEND offenders "${source}")
  endif()
  if(source MATCHES "^${ROOT}/(src|platform)/")
    file(STRINGS "${source}" lines REGEX "\\.(Parse|ParseStream|ParseInsitu)(<[^>]*>)?\\(")
    if(lines)
      list(APPEND parsers "${source}")
    endif()
  endif()
endforeach()
if(offenders)
  list(JOIN offenders "\n  " text)
  message(FATAL_ERROR "Include \"common/Json.h\" instead of RapidJSON's headers in:\n  ${text}")
endif()
if(parsers)
  list(JOIN parsers "\n  " text)
  message(FATAL_ERROR "Parse with json::Parse (common/Json.h) instead of a document's own Parse in:\n  ${text}")
endif()
