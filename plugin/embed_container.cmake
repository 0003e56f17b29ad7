# Build step: writes the packed resource container into a C++ source as constant bytes.
# In: CONTAINER, OUT_CC.
file(READ "${CONTAINER}" hex HEX)
string(LENGTH "${hex}" n)
math(EXPR count "${n} / 2")
if(count EQUAL 0)
  message(FATAL_ERROR "empty resource container: ${CONTAINER}")
endif()
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
file(WRITE "${OUT_CC}.tmp"
  "// Generated from the packed resources at build time; do not edit.\n"
  "#include \"plugin/embedded_resources.h\"\n\n"
  "namespace vesk {\n"
  "namespace {\n"
  "alignas(16) const uint8_t kContainer[] = {${bytes}};\n"
  "}  // namespace\n"
  "const uint8_t* embeddedResourceContainer() { return kContainer; }\n"
  "uint64_t embeddedResourceContainerSize() { return ${count}; }\n"
  "}  // namespace vesk\n")
file(COPY_FILE "${OUT_CC}.tmp" "${OUT_CC}" ONLY_IF_DIFFERENT)
