# Writes a built-in settings unit from the VESK_* variables (the cache values, unless a caller
# sets others first, as the test variants do).
function(vesk_write_settings output)
  foreach(var VESK_RELEASE_KEY VESK_DOWNLOAD_URL VESK_SITE_URL VESK_CA_BUNDLE)
    string(REPLACE "\\" "\\\\" _escaped "${${var}}")
    string(REPLACE "\"" "\\\"" _escaped "${_escaped}")
    set(${var}_C "${_escaped}")
  endforeach()
  configure_file(${VESK_SETTINGS_TEMPLATE} ${output} @ONLY)
  # Generated: VESK_WERROR holds the project's own code only.
  set_source_files_properties(${output} PROPERTIES COMPILE_OPTIONS -Wno-error)
endfunction()

set(VESK_SETTINGS_TEMPLATE ${CMAKE_CURRENT_LIST_DIR}/settings.cpp.in)
set(VESK_SETTINGS_SOURCE ${CMAKE_BINARY_DIR}/generated/settings.cpp)
vesk_write_settings(${VESK_SETTINGS_SOURCE})
