# Writes the resource table: one byte array per binary schema and the table
# of records, sorted by name in byte order, ending with an all-zero record.
# Arguments: BFBS_DIR, NAMES (comma-separated resource names), OUTPUT.

string(REPLACE "," ";" names "${NAMES}")
list(SORT names COMPARE STRING CASE SENSITIVE)

set(arrays "")
set(records "")
set(index 0)
foreach(name ${names})
  file(READ "${BFBS_DIR}/${name}" hex HEX)
  string(LENGTH "${hex}" hex_length)
  math(EXPR size "${hex_length} / 2")
  if(size EQUAL 0)
    message(FATAL_ERROR "empty binary schema ${name}")
  endif()
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  # Keep the lines of the generated source short.
  string(REPEAT "0x..," 16 line_pattern)
  string(REGEX REPLACE "(${line_pattern})" "\\1\n    " bytes "${bytes}")
  string(APPEND arrays "alignas(16) const unsigned char resource_${index}[${size}] = {\n    ${bytes}\n};\n\n")
  string(APPEND records "    {\"${name}\", resource_${index}, ${size}u},\n")
  math(EXPR index "${index} + 1")
endforeach()

set(content "// Generated at build time from the binary schemas; do not edit.\n")
string(APPEND content "#include \"common/SchemaResources.h\"\n\nnamespace {\n\n${arrays}}  // namespace\n\n")
string(APPEND content "const ResourceFile _resource_files[] = {\n${records}    {nullptr, nullptr, 0u},\n};\n")

file(WRITE "${OUTPUT}" "${content}")
