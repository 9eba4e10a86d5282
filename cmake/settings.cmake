# Writes the built-in settings unit from the VESK_* cache variables.
foreach(var VESK_RELEASE_KEY VESK_DOWNLOAD_URL VESK_SITE_URL VESK_CA_BUNDLE)
  string(REPLACE "\\" "\\\\" _escaped "${${var}}")
  string(REPLACE "\"" "\\\"" _escaped "${_escaped}")
  set(${var}_C "${_escaped}")
endforeach()
set(VESK_SETTINGS_SOURCE ${CMAKE_BINARY_DIR}/generated/settings.cpp)
configure_file(${CMAKE_CURRENT_LIST_DIR}/settings.cpp.in ${VESK_SETTINGS_SOURCE} @ONLY)
