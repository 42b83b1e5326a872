# Writes the package's files that carry the manifest's names and version into
# the package's source tree:
#   cmake -D TREE=<dir> -D DEBIAN_REVISION=<n> -D RELEASE_EPOCH=<seconds> -P templates.cmake
# The release date is that of the commit built, so that one commit always
# gives the same package.
include(${CMAKE_CURRENT_LIST_DIR}/../../cmake/manifest_values.cmake)

set(DEBIAN_VERSION ${WENDRA_VERSION}-${DEBIAN_REVISION})
set(ENV{SOURCE_DATE_EPOCH} ${RELEASE_EPOCH})
string(TIMESTAMP RELEASE_DATE "%Y-%m-%d" UTC)
# RFC 5322, as the changelog's trailer wants it.
string(TIMESTAMP CHANGELOG_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)

set(source ${CMAKE_CURRENT_LIST_DIR})
configure_file(${source}/debian/changelog.in ${TREE}/debian/changelog @ONLY)
configure_file(${source}/dev.wendra.server.desktop.in ${TREE}/${WENDRA_IDENTIFIER}.desktop @ONLY)
configure_file(${source}/dev.wendra.server.metainfo.xml.in
               ${TREE}/${WENDRA_IDENTIFIER}.metainfo.xml @ONLY)
