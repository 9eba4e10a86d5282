# Windows: the shell on the web view runtime installed on the system, the executable's
# resources, and the launcher as a program of the graphical subsystem. Included from
# src/shell/CMakeLists.txt, whose variables it uses.

enable_language(RC)
find_package(Python3 REQUIRED COMPONENTS Interpreter)

set(_webview2 ${CMAKE_CURRENT_SOURCE_DIR}/webview2)
set(VESK_WIN32_DEFINITIONS WINVER=0x0A00 _WIN32_WINNT=0x0A00 UNICODE _UNICODE)
# GCC 12 in C++23 emits the inline std::type_info::operator== that the static libstdc++ also
# defines (GCC bug 110572); both are the same function.
set(VESK_WIN32_LINK_OPTIONS -Wl,--allow-multiple-definition)

add_library(vesk_shell STATIC
  page_files.cpp
  context.cpp
  bridge.cpp
  picker_wait.cpp
  ${_webview2}/runtime.cpp
  ${_webview2}/shell.cpp
  ${_generated}/launcher_pages.cpp
  ${_generated}/launcher_icons.cpp
  ${_generated}/bridge_script.cpp
  ${_generated}/page_policy.cpp)
target_compile_definitions(vesk_shell PRIVATE ${VESK_WIN32_DEFINITIONS})
target_link_libraries(vesk_shell
  PUBLIC vesk_base
  PRIVATE vesk_brotlidec ole32 shell32 shlwapi uuid user32 gdi32 advapi32)

# --- resources: icon of every size of the icon set, manifest, version information -----------
set(_icon_pngs)
foreach(size 16 24 32 48 64 128 256)
  list(APPEND _icon_pngs ${CMAKE_CURRENT_SOURCE_DIR}/icons/icon-${size}.png)
endforeach()
set(VESK_APP_ICO ${_generated}/app.ico)
add_custom_command(OUTPUT ${VESK_APP_ICO}
  COMMAND ${Python3_EXECUTABLE} ${_webview2}/resources/make-ico.py ${VESK_APP_ICO} ${_icon_pngs}
  DEPENDS ${_webview2}/resources/make-ico.py ${_icon_pngs}
  COMMENT "Icon of the launcher executable")
add_custom_target(vesk_app_icon DEPENDS ${VESK_APP_ICO})

set(VESK_APP_MANIFEST ${_webview2}/resources/app.manifest)
set(VESK_PRODUCT_NAME "Orvel Vesk Launcher")
set(VESK_VERSION ${PROJECT_VERSION})
set(VESK_VERSION_COMMAS
  "${PROJECT_VERSION_MAJOR},${PROJECT_VERSION_MINOR},${PROJECT_VERSION_PATCH},0")
configure_file(${_webview2}/resources/app.rc.in ${_generated}/app.rc @ONLY)
set_source_files_properties(${_generated}/app.rc PROPERTIES
  OBJECT_DEPENDS "${VESK_APP_ICO};${VESK_APP_MANIFEST}")

# A launcher executable: the graphical subsystem, the 1 MiB main thread of the start-up
# order, the resources.
function(vesk_windows_launcher name)
  add_executable(${name} WIN32 ${PROJECT_SOURCE_DIR}/src/main/window_main.cpp
    ${_generated}/app.rc ${ARGN})
  add_dependencies(${name} vesk_app_icon)
  target_link_libraries(${name} PRIVATE vesk_shell vesk_core)
  target_link_options(${name} PRIVATE -Wl,--stack,1048576 ${VESK_WIN32_LINK_OPTIONS})
  set_target_properties(${name} PROPERTIES OUTPUT_NAME ${name})
endfunction()

# The per-user installer around a launcher executable (packaging/windows/installer.nsi).
find_program(VESK_MAKENSIS makensis)
function(vesk_windows_installer payload)
  if(NOT VESK_MAKENSIS)
    message(STATUS "makensis not found: no installer")
    return()
  endif()
  set(_setup ${CMAKE_RUNTIME_OUTPUT_DIRECTORY}/OrvelVeskLauncherSetup.exe)
  set(_script ${PROJECT_SOURCE_DIR}/packaging/windows/installer.nsi)
  add_custom_command(OUTPUT ${_setup}
    COMMAND ${VESK_MAKENSIS} -V2 -DLAUNCHER_EXE=$<TARGET_FILE:${payload}> -DOUTFILE=${_setup}
            -DVERSION=${PROJECT_VERSION} ${_script}
    DEPENDS ${payload} ${_script}
    COMMENT "Installer OrvelVeskLauncherSetup.exe")
  add_custom_target(vesk_installer ALL DEPENDS ${_setup})
endfunction()

if(TARGET vesk_core)
  vesk_windows_launcher(OrvelVeskLauncher)
  vesk_windows_installer(OrvelVeskLauncher)
endif()

if(VESK_BUILD_TESTS AND EXISTS ${PROJECT_SOURCE_DIR}/tests/window/webview2/webview2_tests.cmake)
  include(${PROJECT_SOURCE_DIR}/tests/window/webview2/webview2_tests.cmake)
endif()
