# ENet, built here into this build tree from Debian's enet source package with
# the project's patch (scripts/enet/enet.patch says what it changes and why):
# the server, the tests and the benchmarks link this static library, not the
# system's libenet. fetch-source.sh lays the patched source into the build tree;
# it returns at once when the source there already carries this patch.
set(TAVRIN_ENET_ROOT ${CMAKE_BINARY_DIR}/enet)
set(TAVRIN_ENET_FETCH ${PROJECT_SOURCE_DIR}/scripts/enet/fetch-source.sh)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
  ${TAVRIN_ENET_FETCH} ${PROJECT_SOURCE_DIR}/scripts/enet/enet.patch ${PROJECT_SOURCE_DIR}/scripts/debian-source.sh)
execute_process(COMMAND ${TAVRIN_ENET_FETCH} ${TAVRIN_ENET_ROOT} RESULT_VARIABLE TAVRIN_ENET_FETCHED)
if(NOT TAVRIN_ENET_FETCHED EQUAL 0)
  message(FATAL_ERROR "The ENet source could not be laid into ${TAVRIN_ENET_ROOT}")
endif()
set(TAVRIN_ENET_SOURCE ${TAVRIN_ENET_ROOT}/source)
add_library(enet STATIC ${TAVRIN_ENET_SOURCE}/callbacks.c ${TAVRIN_ENET_SOURCE}/compress.c ${TAVRIN_ENET_SOURCE}/host.c
  ${TAVRIN_ENET_SOURCE}/list.c ${TAVRIN_ENET_SOURCE}/packet.c ${TAVRIN_ENET_SOURCE}/peer.c ${TAVRIN_ENET_SOURCE}/protocol.c
  ${TAVRIN_ENET_SOURCE}/unix.c)
target_include_directories(enet SYSTEM PUBLIC ${TAVRIN_ENET_SOURCE}/include)
# What ENet's own configure step finds on every Linux system with glibc.
target_compile_definitions(enet PRIVATE HAS_FCNTL=1 HAS_POLL=1 HAS_GETADDRINFO=1 HAS_GETNAMEINFO=1
  HAS_GETHOSTBYNAME_R=1 HAS_GETHOSTBYADDR_R=1 HAS_INET_PTON=1 HAS_INET_NTOP=1 HAS_MSGHDR_FLAGS=1 HAS_SOCKLEN_T=1)
# Its range coder shifts bytes into the sign bit of an int, which GCC and Clang
# define as ENet expects; the undefined-behaviour sanitizer would stop every
# compressed datagram there.
target_compile_options(enet PRIVATE -w $<$<BOOL:${TAVRIN_SANITIZE}>:-fno-sanitize=shift-base>)
