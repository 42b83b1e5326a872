# The application manifest's identity, read from its source, for what is
# built around the executable (installers, packages): the names are written
# in the manifest only, the version in the top CMakeLists.txt's project()
# only (the manifest takes it from the build).
#
# Sets WENDRA_PRODUCT_NAME, WENDRA_VERSION, WENDRA_IDENTIFIER,
# WENDRA_DESCRIPTION and WENDRA_SHORT_NAME.
set(_manifest_dir ${CMAKE_CURRENT_LIST_DIR}/../launcher/src/app)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
             ${_manifest_dir}/manifest.cpp ${_manifest_dir}/manifest.h)
file(READ ${_manifest_dir}/manifest.cpp _manifest)
file(READ ${_manifest_dir}/manifest.h _manifest_header)

function(_wendra_manifest_value variable pattern text)
  if(NOT text MATCHES "${pattern}")
    message(FATAL_ERROR "the manifest's source no longer has ${variable} as ${pattern}")
  endif()
  set(${variable} "${CMAKE_MATCH_1}" PARENT_SCOPE)
endfunction()

_wendra_manifest_value(WENDRA_PRODUCT_NAME "\\.product_name = \"([^\"]+)\"" "${_manifest}")
if(DEFINED PROJECT_VERSION AND NOT PROJECT_VERSION STREQUAL "")
  set(WENDRA_VERSION ${PROJECT_VERSION})
else()
  # Run as a script (cmake -P): read from project() itself.
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
               ${CMAKE_CURRENT_LIST_DIR}/../CMakeLists.txt)
  file(READ ${CMAKE_CURRENT_LIST_DIR}/../CMakeLists.txt _top)
  _wendra_manifest_value(WENDRA_VERSION "project\\([^)]* VERSION ([0-9]+\\.[0-9]+\\.[0-9]+)" "${_top}")
endif()
_wendra_manifest_value(WENDRA_DESCRIPTION "\\.description = \"([^\"]+)\"" "${_manifest}")
_wendra_manifest_value(WENDRA_SHORT_NAME "\\.short_name = \"([^\"]+)\"" "${_manifest}")
_wendra_manifest_value(WENDRA_IDENTIFIER "kIdentifier = \"([^\"]+)\"" "${_manifest_header}")
