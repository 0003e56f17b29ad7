# Build step: writes the built-in reverb block (room descriptions -> text form -> binary form)
# into a C++ source as constant bytes. A failing generator step fails the build: a program
# without its rooms must never be produced.
# In: REVERBGEN, PARAMTOOL, WORK_DIR, OUT_CC, ROOMS_DIR (holding rooms.list).
file(STRINGS "${ROOMS_DIR}/rooms.list" ROOMS)
list(TRANSFORM ROOMS PREPEND "${ROOMS_DIR}/")
set(text "${WORK_DIR}/reverb_block_embed.txt")
set(bin "${WORK_DIR}/reverb_block.bin")
file(REMOVE "${bin}")
execute_process(COMMAND "${REVERBGEN}" "${text}" ${ROOMS}
  RESULT_VARIABLE rc ERROR_VARIABLE err)
if(rc EQUAL 0)
  execute_process(COMMAND "${PARAMTOOL}" to-binary --reverb "${text}" "${bin}"
    RESULT_VARIABLE rc ERROR_VARIABLE err)
endif()
set(bytes "")
set(count 0)
if(rc EQUAL 0 AND EXISTS "${bin}")
  file(READ "${bin}" hex HEX)
  string(LENGTH "${hex}" n)
  math(EXPR count "${n} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
else()
  message(FATAL_ERROR "reverb block not generated (${rc}): ${err}")
endif()
file(WRITE "${OUT_CC}.tmp"
  "// Generated from resources/reverb at build time; do not edit.\n"
  "#include \"rev/reverb_definitions.h\"\n\n"
  "namespace vesk {\n"
  "namespace {\n"
  "const uint8_t kBlock[] = {${bytes}0};\n"
  "}  // namespace\n"
  "const uint8_t* builtinReverbBlock() { return kBlock; }\n"
  "size_t builtinReverbBlockSize() { return ${count}; }\n"
  "}  // namespace vesk\n")
file(COPY_FILE "${OUT_CC}.tmp" "${OUT_CC}" ONLY_IF_DIFFERENT)
