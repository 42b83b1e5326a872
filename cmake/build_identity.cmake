# Writes the header that names this build of the launcher (cmake -P):
#   -D SOURCE_DIR=<the launcher's sources> -D VERSION=<version>
#   -D TOOLCHAIN=<compiler, flags and build type> -D OUTPUT=<header>
#
# The identity is a digest of everything that shapes the binaries: the
# version, the toolchain and every source file, by name and content. Two
# builds of one tree with one toolchain share it, so the build stays
# reproducible; any change to a source gives another. The header is
# rewritten only when the identity changes, so a build that changed nothing
# compiles nothing again.
file(GLOB_RECURSE sources LIST_DIRECTORIES false RELATIVE ${SOURCE_DIR} ${SOURCE_DIR}/*)
list(SORT sources)
set(summary "${VERSION}\n${TOOLCHAIN}\n")
foreach(source IN LISTS sources)
  file(SHA256 ${SOURCE_DIR}/${source} digest)
  string(APPEND summary "${source} ${digest}\n")
endforeach()
string(SHA256 identity "${summary}")
string(SUBSTRING ${identity} 0 16 identity)
file(WRITE ${OUTPUT}.new
"// Written by the build (cmake/build_identity.cmake): the identity of the
// build that made this launcher, a bare token for symbol names.
#pragma once

#ifndef WENDRA_BUILD_IDENTITY
#define WENDRA_BUILD_IDENTITY b${identity}
#endif
")
file(COPY_FILE ${OUTPUT}.new ${OUTPUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUTPUT}.new)
