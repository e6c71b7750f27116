# Third-party libraries, each behind a zorv:: target.
#
# The release binary (ZORV_STATIC) takes every library from its static archive, glibc and OpenSSL
# included, so the one file runs on any x86-64 Linux and starts fast: each shared library costs
# the loader time at every start. cpp-httplib, which Debian ships only as a shared library, is
# linked by two benchmark stand-ins alone, never by the program.
#
# The static link warns that five calls "require at runtime the shared libraries from the glibc
# version used for linking". None is on a road of the program:
# - dlopen (OpenSSL's module loader): reached only through OpenSSL's configuration file, which
#   the program never reads (base::standalone::UseBuiltInCrypto).
# - getaddrinfo (ours, and gRPC's resolver when GRPC_DNS_RESOLVER=native), gethostbyname
#   (OpenSSL's BIO_gethostbyname, which nothing calls) and getservbyname, getservbyport_r
#   (c-ares, for service names, which gRPC never passes): name services are pinned to glibc's
#   built-in files and dns before the first lookup (base::standalone::UseBuiltInNameServices).
# No iconv or character-set conversion is linked, and no locale is read: the case mapping beyond
# ASCII is built in (src/base/case_table_gen.cc), so that it is the same on every machine.
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
find_package(nlohmann_json REQUIRED)

find_program(ZORV_PROTOC protoc REQUIRED)
find_program(ZORV_GRPC_PLUGIN grpc_cpp_plugin REQUIRED)

# Named as -l flags: the C library's parts and libatomic (static ones under ZORV_STATIC's -static)
# and cpp-httplib.
set(ZORV_SHARED_ONLY dl rt pthread m c atomic cpp-httplib)

# zorv_pkg(<target> <pkg-config modules...>): an INTERFACE target for the modules.
function(zorv_pkg target)
  add_library(${target} INTERFACE IMPORTED GLOBAL)
  execute_process(COMMAND ${PKG_CONFIG_EXECUTABLE} --cflags-only-I ${ARGN}
                  OUTPUT_VARIABLE incs OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
  separate_arguments(incs UNIX_COMMAND "${incs}")
  list(TRANSFORM incs REPLACE "^-I" "")
  if(incs)
    set_property(TARGET ${target} PROPERTY INTERFACE_INCLUDE_DIRECTORIES ${incs})
  endif()
  if(ZORV_STATIC)
    execute_process(COMMAND ${PKG_CONFIG_EXECUTABLE} --static --libs-only-l ${ARGN}
                    OUTPUT_VARIABLE libs OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
    separate_arguments(libs UNIX_COMMAND "${libs}")
    set(static_libs)
    set(shared_libs)
    foreach(flag IN LISTS libs)
      string(REGEX REPLACE "^-l" "" name "${flag}")
      if(name IN_LIST ZORV_SHARED_ONLY)
        list(APPEND shared_libs "${flag}")
        continue()
      endif()
      find_library(ZORV_A_${name} NAMES lib${name}.a)
      if(ZORV_A_${name})
        list(APPEND static_libs "${ZORV_A_${name}}")
      else()
        list(APPEND shared_libs "${flag}")
      endif()
    endforeach()
    list(REMOVE_DUPLICATES static_libs)
    list(REMOVE_DUPLICATES shared_libs)
    set_property(TARGET ${target} PROPERTY INTERFACE_LINK_LIBRARIES
                 "-Wl,--start-group" ${static_libs} "-Wl,--end-group" ${shared_libs})
  else()
    execute_process(COMMAND ${PKG_CONFIG_EXECUTABLE} --libs ${ARGN}
                    OUTPUT_VARIABLE libs OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
    separate_arguments(libs UNIX_COMMAND "${libs}")
    set_property(TARGET ${target} PROPERTY INTERFACE_LINK_LIBRARIES ${libs})
  endif()
endfunction()

add_library(zorv::json INTERFACE IMPORTED GLOBAL)
set_property(TARGET zorv::json PROPERTY INTERFACE_LINK_LIBRARIES nlohmann_json::nlohmann_json)

zorv_pkg(zorv::ssl openssl)
zorv_pkg(zorv::httplib cpp-httplib)
# The shared httplib was built with these switches; its header must see the same ones.
set_property(TARGET zorv::httplib PROPERTY INTERFACE_COMPILE_DEFINITIONS
             CPPHTTPLIB_OPENSSL_SUPPORT CPPHTTPLIB_ZLIB_SUPPORT CPPHTTPLIB_BROTLI_SUPPORT)
zorv_pkg(zorv::grpc grpc++ protobuf)
zorv_pkg(zorv::re2 re2)
zorv_pkg(zorv::yaml yaml-cpp)
# Only the archive reader is used; its headers are included as <minizip/...>, so the folder
# itself stays off the include path (its zip.h would shadow other headers of that name).
zorv_pkg(zorv::minizip minizip)
set_property(TARGET zorv::minizip PROPERTY INTERFACE_INCLUDE_DIRECTORIES "")
zorv_pkg(zorv::snappy snappy)
zorv_pkg(zorv::xxhash libxxhash)
zorv_pkg(zorv::treesitter tree-sitter)
zorv_pkg(zorv::zlib zlib)
# The gzip members of the hash cache: several times faster than zlib at the same format.
zorv_pkg(zorv::deflate libdeflate)

# The Java grammar: the generated parser from the npm package that scripts/setup unpacks under
# .deps (never committed), built as plain C without our warnings or sanitizers.
if(DEFINED ENV{ZORV_DEPS_DIR})
  set(ZORV_DEPS_DIR $ENV{ZORV_DEPS_DIR})
else()
  set(ZORV_DEPS_DIR ${CMAKE_SOURCE_DIR}/.deps)
endif()
set(ZORV_JAVA_GRAMMAR ${ZORV_DEPS_DIR}/tree-sitter-java/src)
if(NOT EXISTS ${ZORV_JAVA_GRAMMAR}/parser.c)
  message(FATAL_ERROR "${ZORV_JAVA_GRAMMAR}/parser.c is missing: run scripts/setup")
endif()
add_library(zorv_java_grammar STATIC ${ZORV_JAVA_GRAMMAR}/parser.c)
target_include_directories(zorv_java_grammar PRIVATE ${ZORV_JAVA_GRAMMAR})
target_compile_options(zorv_java_grammar PRIVATE -O2 -g0 -w)
target_link_libraries(zorv_java_grammar PUBLIC zorv::treesitter)
add_library(zorv::java_grammar ALIAS zorv_java_grammar)
