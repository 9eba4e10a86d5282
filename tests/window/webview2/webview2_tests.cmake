# Windows window tests (under Wine and Xvfb): the stand-in runtime, the probe and the tests.
# Included from src/shell/webview2/webview2.cmake.

enable_testing()  # this folder comes before the top level's own call
find_package(GTest REQUIRED)
include(GoogleTest)
set(_window_tests ${PROJECT_SOURCE_DIR}/tests/window)

# The stand-in for the runtime's embedded-browser library; the tests copy it to where an
# installed runtime keeps it.
add_library(vesk_runtime_double SHARED ${_window_tests}/webview2/runtime_double.cpp)
set_target_properties(vesk_runtime_double PROPERTIES PREFIX "" OUTPUT_NAME
  EmbeddedBrowserWebView)
target_include_directories(vesk_runtime_double PRIVATE ${PROJECT_SOURCE_DIR}/src)
target_compile_definitions(vesk_runtime_double PRIVATE ${VESK_WIN32_DEFINITIONS})
target_link_libraries(vesk_runtime_double PRIVATE nlohmann_json::nlohmann_json ole32 shlwapi
  user32 gdi32)
target_link_options(vesk_runtime_double PRIVATE -static ${VESK_WIN32_LINK_OPTIONS})

add_executable(vesk-shell-probe WIN32 ${_window_tests}/webview2/probe_main.cpp
  ${_window_tests}/probe_calls.cpp ${_generated}/test_pages.cpp ${_generated}/app.rc)
add_dependencies(vesk-shell-probe vesk_app_icon)
target_include_directories(vesk-shell-probe PRIVATE ${_window_tests})
target_compile_definitions(vesk-shell-probe PRIVATE ${VESK_WIN32_DEFINITIONS})
target_link_libraries(vesk-shell-probe PRIVATE vesk_shell shell32 ole32)
target_link_options(vesk-shell-probe PRIVATE ${VESK_WIN32_LINK_OPTIONS})

add_executable(window_windows_test ${_window_tests}/webview2/window_test.cpp
  ${_generated}/test_pages.cpp)
target_compile_definitions(window_windows_test PRIVATE ${VESK_WIN32_DEFINITIONS}
  VESK_RUNTIME_DOUBLE="EmbeddedBrowserWebView.dll")
target_link_libraries(window_windows_test PRIVATE vesk_shell GTest::gtest_main shell32 ole32
  advapi32 user32)
target_link_options(window_windows_test PRIVATE ${VESK_WIN32_LINK_OPTIONS})
add_dependencies(window_windows_test vesk-shell-probe vesk_runtime_double)
# The tests share the prefix's one runtime registration; they need a display.
gtest_discover_tests(window_windows_test DISCOVERY_MODE PRE_TEST
  PROPERTIES LABELS window RESOURCE_LOCK webview2_runtime TIMEOUT 180)

# The launcher itself, built without a release key, once the whole Windows build links.
if(TARGET vesk_core)
  set(_keyless_settings ${_generated}/settings-keyless.cpp)
  block()
    set(VESK_RELEASE_KEY "")
    vesk_write_settings(${_keyless_settings})
  endblock()
  vesk_windows_launcher(OrvelVeskLauncher-keyless ${_keyless_settings})
  add_executable(launcher_windows_test ${_window_tests}/webview2/launcher_test.cpp)
  target_compile_definitions(launcher_windows_test PRIVATE ${VESK_WIN32_DEFINITIONS}
    VESK_RUNTIME_DOUBLE="EmbeddedBrowserWebView.dll")
  target_include_directories(launcher_windows_test PRIVATE ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(launcher_windows_test PRIVATE GTest::gtest_main nlohmann_json::nlohmann_json
    shell32 ole32 advapi32 user32)
  target_link_options(launcher_windows_test PRIVATE ${VESK_WIN32_LINK_OPTIONS})
  add_dependencies(launcher_windows_test OrvelVeskLauncher-keyless vesk_runtime_double)
  gtest_discover_tests(launcher_windows_test DISCOVERY_MODE PRE_TEST
    PROPERTIES LABELS window RESOURCE_LOCK webview2_runtime TIMEOUT 180)
endif()

# The installer test: around the launcher, or where it cannot be built yet around the probe
# on the launcher's page files in its place.
if(NOT TARGET vesk_installer)
  vesk_windows_installer(vesk-shell-probe)
endif()
if(TARGET vesk_installer)
  add_executable(installer_windows_test ${_window_tests}/webview2/installer_test.cpp)
  target_compile_definitions(installer_windows_test PRIVATE ${VESK_WIN32_DEFINITIONS}
    VESK_RUNTIME_DOUBLE="EmbeddedBrowserWebView.dll")
  target_link_libraries(installer_windows_test PRIVATE GTest::gtest_main shell32 ole32 advapi32
    user32)
  target_link_options(installer_windows_test PRIVATE ${VESK_WIN32_LINK_OPTIONS})
  add_dependencies(installer_windows_test vesk_installer vesk_runtime_double)
  gtest_discover_tests(installer_windows_test DISCOVERY_MODE PRE_TEST
    PROPERTIES LABELS window RESOURCE_LOCK webview2_runtime TIMEOUT 180)
endif()
