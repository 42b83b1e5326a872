# The tests of the Windows build: cross-compiled, and run under Wine by
# `./dev.sh test` (CMAKE_CROSSCOMPILING_EMULATOR puts `wine` before each).
# One CTest test per program: Wine starts a program in about a second, too
# slow to start one for every test case.
find_package(GTest REQUIRED)

# Where the test programs find the source tree: Wine shows the host's root
# directory as drive Z:.
set(WENDRA_TEST_SOURCE_ROOT "Z:${PROJECT_SOURCE_DIR}" CACHE STRING
    "The source tree as a path the Windows test programs can open")

# The Node runtime for Windows, given by ./dev.sh test, becomes the `node`
# sidecar beside the test programs, as an installation has it.
set(WENDRA_WINDOWS_NODE "" CACHE FILEPATH "node.exe for the tests that run the real runtime")
if(WENDRA_WINDOWS_NODE)
  file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
  file(CREATE_LINK ${WENDRA_WINDOWS_NODE} ${CMAKE_BINARY_DIR}/bin/node.exe SYMBOLIC)
endif()

# The portable unit tests that need no window shell.
add_executable(unit_tests
  unit/text_test.cpp
  unit/line_splitter_test.cpp
  unit/assets_test.cpp
  unit/commands_test.cpp
  unit/log_ring_test.cpp
  unit/log_file_test.cpp
  unit/bridge_test.cpp
  unit/web_messages_test.cpp
  unit/presentation_test.cpp
  unit/provision_test.cpp
  unit/instance_lock_test.cpp
  unit/open_request_test.cpp
  unit/open_request_win32_test.cpp
  unit/supervisor_test.cpp
  unit/directory_watch_test.cpp
  support/os_files_win32.cpp)
target_include_directories(unit_tests PRIVATE .)
target_link_libraries(unit_tests PRIVATE wendra_warnings)
target_compile_definitions(unit_tests PRIVATE FRONTEND_DIR="${WENDRA_TEST_SOURCE_ROOT}/src")
target_link_libraries(unit_tests PRIVATE wendra_composition ${BROTLIENC_TARGET} GTest::gtest_main)
add_test(NAME unit_tests COMMAND unit_tests)

# The Windows services, and the child they start in their process tests.
add_executable(win32_child fixtures/win32_child.cpp)
target_link_options(win32_child PRIVATE -municode)
target_link_libraries(win32_child PRIVATE wendra_os wendra_warnings)

add_executable(win32_tests
  unit/text_win32_test.cpp
  unit/paths_win32_test.cpp
  unit/net_win32_test.cpp
  unit/process_win32_test.cpp
  unit/autostart_win32_test.cpp
  unit/webview_runtime_win32_test.cpp
  unit/webview_win32_test.cpp
  unit/notification_win32_test.cpp
  unit/file_tree_win32_test.cpp
  unit/installation_access_win32_test.cpp
  unit/instance_lock_win32_test.cpp)
target_include_directories(win32_tests PRIVATE .)
target_link_libraries(win32_tests PRIVATE wendra_warnings)
target_link_libraries(win32_tests PRIVATE wendra_setup GTest::gtest_main)
add_dependencies(win32_tests win32_child)
add_test(NAME win32_tests COMMAND win32_tests)
set_tests_properties(unit_tests win32_tests PROPERTIES TIMEOUT 600 LABELS unit)

# Starts the installer and the uninstaller with "/D=" as NSIS reads it.
add_executable(win32_run fixtures/win32_run.cpp)
target_link_options(win32_run PRIVATE -municode)
target_link_libraries(win32_run PRIVATE wendra_warnings)

# Looks at the running launcher from beside it in the end-to-end test.
add_executable(win32_probe fixtures/win32_probe.cpp)
target_link_options(win32_probe PRIVATE -municode)
target_link_libraries(win32_probe PRIVATE wendra_warnings)
target_link_libraries(win32_probe PRIVATE wendra_os nlohmann_json::nlohmann_json user32)

# A stand-in for the WebView2 loader, put beside the launcher in the
# end-to-end test: the real runtime cannot run under Wine. Its fakes derive
# from stubs written from the SDK's header at build time, one for each
# interface named here.
set(WEBVIEW2_DOUBLE_SOURCE ${CMAKE_CURRENT_SOURCE_DIR}/fixtures/webview2_double)
set(WEBVIEW2_DOUBLE_STUBS ${CMAKE_CURRENT_BINARY_DIR}/webview2_double/webview2_stubs.h)
set(WEBVIEW2_HEADER ${WENDRA_WEBVIEW2_SDK}/build/native/include/WebView2.h)
add_custom_command(
  OUTPUT ${WEBVIEW2_DOUBLE_STUBS}
  COMMAND /usr/bin/python3 ${WEBVIEW2_DOUBLE_SOURCE}/gen_stubs.py ${WEBVIEW2_HEADER}
          ${WEBVIEW2_DOUBLE_STUBS}
          ICoreWebView2Environment10 ICoreWebView2ControllerOptions ICoreWebView2Controller4
          ICoreWebView2 ICoreWebView2Settings4 ICoreWebView2WebResourceRequest
          ICoreWebView2WebResourceRequestedEventArgs ICoreWebView2WebResourceResponse
          ICoreWebView2WebMessageReceivedEventArgs ICoreWebView2Deferral
          ICoreWebView2NavigationStartingEventArgs ICoreWebView2NewWindowRequestedEventArgs
          ICoreWebView2ProcessFailedEventArgs
  DEPENDS ${WEBVIEW2_DOUBLE_SOURCE}/gen_stubs.py ${WEBVIEW2_HEADER}
  COMMENT "Writing the stubs of the WebView2 double")
add_library(webview2_double SHARED
  fixtures/webview2_double/webview2_double.cpp
  fixtures/webview2_double/fake.cpp
  fixtures/webview2_double/webview2_double.def
  ${WEBVIEW2_DOUBLE_STUBS})
# In a directory of its own: beside the programs of the build, it would
# stand in for the real loader there too.
set_target_properties(webview2_double PROPERTIES
  OUTPUT_NAME WebView2Loader PREFIX ""
  RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/webview2_double)
target_include_directories(webview2_double PRIVATE
  ${WEBVIEW2_DOUBLE_SOURCE} ${CMAKE_CURRENT_BINARY_DIR}/webview2_double)
target_compile_definitions(webview2_double PRIVATE _WIN32_WINNT=0x0A00 WINVER=0x0A00 UNICODE
                                                   _UNICODE WIN32_LEAN_AND_MEAN NOMINMAX)
target_link_libraries(webview2_double PRIVATE wendra_warnings WebView2::headers ole32 user32)
# Nothing of the toolchain's runtime to be found beside it.
target_link_options(webview2_double PRIVATE -static)

# What the executable carries for the system, read back with python3-pefile.
add_test(NAME windows_resources
         COMMAND /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/e2e/windows_resources_test.py
                 $<TARGET_FILE:wendra-server> ${PROJECT_VERSION})

# Nothing imported that Windows 10 1507 lacks, read back with objdump.
add_test(NAME windows_imports
         COMMAND /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/e2e/windows_imports_test.py
                 ${CMAKE_OBJDUMP} $<TARGET_FILE:wendra-server>
                 ${CMAKE_CURRENT_SOURCE_DIR}/e2e/windows_imports_allowed.txt)
add_test(NAME windows_imports_parser
         COMMAND /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/e2e/windows_imports_test.py --self-test)
set_tests_properties(windows_imports_parser PROPERTIES LABELS unit)

# The whole launcher under Wine, from the staged installation that
# `./dev.sh build-windows` leaves in install/; it needs the Wine prefix and
# the X display that `./dev.sh test-windows` makes for the run.
add_test(NAME launcher_wine
         COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/e2e/wine_launcher_test.sh
                 ${CMAKE_BINARY_DIR}/install $<TARGET_FILE:win32_probe>
                 $<TARGET_FILE:webview2_double>)
set_tests_properties(launcher_wine PROPERTIES TIMEOUT 600)

# The installer that `./dev.sh package-windows` builds from the staged
# installation, installed, upgraded over a running launcher and uninstalled.
add_test(NAME installer_wine
         COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/e2e/installer_wine_test.sh
                 ${CMAKE_BINARY_DIR}/Wendra-Server-Setup-${WENDRA_VERSION}-x64.exe
                 ${CMAKE_BINARY_DIR}/package-root $<TARGET_FILE:win32_run> ${PROJECT_VERSION})
set_tests_properties(installer_wine PROPERTIES TIMEOUT 600 LABELS e2e)
set_tests_properties(windows_resources windows_imports launcher_wine PROPERTIES LABELS e2e)
