# Turns the packed built-in archive (INPUT) into a C++ source (OUTPUT) that
# defines its bytes and their count.
file(READ "${INPUT}" TAVRIN_HEX HEX)
string(LENGTH "${TAVRIN_HEX}" TAVRIN_HEX_LENGTH)
math(EXPR TAVRIN_SIZE "${TAVRIN_HEX_LENGTH} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f])" "\\1\n" TAVRIN_HEX "${TAVRIN_HEX}")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," TAVRIN_HEX "${TAVRIN_HEX}")
file(WRITE "${OUTPUT}.tmp"
"// Generated at build time from data/builtin: do not edit.
#include <cstddef>

extern const unsigned char g_aTavrinBuiltinArchive[];
extern const size_t g_TavrinBuiltinArchiveSize;

alignas(16) const unsigned char g_aTavrinBuiltinArchive[] = {
${TAVRIN_HEX}
};
const size_t g_TavrinBuiltinArchiveSize = ${TAVRIN_SIZE};
")
configure_file("${OUTPUT}.tmp" "${OUTPUT}" COPYONLY)
file(REMOVE "${OUTPUT}.tmp")
