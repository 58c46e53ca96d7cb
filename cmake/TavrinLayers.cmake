# The layers of the code, one static library each. A layer links only the
# layers below it, and it finds only what those layers publish:
#
#   <dir>/include/  the layer's public headers, spelt as the rest of the code
#                   spells them ("Network/Packet.h" is
#                   src/Network/include/Network/Packet.h; the server's layers
#                   use bare names, "BaseServer.h"). This folder is a PUBLIC
#                   include root, so it reaches exactly the targets that link
#                   the layer, directly or through a layer above it.
#   <dir>/          the layer's sources and private headers; a PRIVATE include
#                   root, so its own sources (in any subfolder) find a private
#                   header by its bare name ("Address.h") and no other target
#                   finds it at all.
#
# So a lower layer that includes a higher layer's header, or anybody that
# includes another layer's private header, fails to compile with "No such file
# or directory". Include roots were chosen over guarded headers because they
# need no code in the headers themselves and the rule can be read off the
# folders; tests/layers proves it on every test run.
#
# tavrin_layer(<target> <dir> [LINKS <target>...])
function(tavrin_layer TARGET DIR)
  cmake_parse_arguments(LAYER "" "" "LINKS;SOURCE_GLOBS" ${ARGN})
  set(GLOBS ${DIR}/*.cpp ${LAYER_SOURCE_GLOBS})
  file(GLOB SOURCES CONFIGURE_DEPENDS ${GLOBS})
  add_library(${TARGET} STATIC ${SOURCES})
  if(EXISTS ${DIR}/include)
    target_include_directories(${TARGET} PUBLIC ${DIR}/include)
  endif()
  target_include_directories(${TARGET} PRIVATE ${DIR})
  target_link_libraries(${TARGET} PUBLIC ${LAYER_LINKS})
endfunction()
