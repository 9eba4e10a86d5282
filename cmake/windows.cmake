# Libraries of the Windows build: mingw's zlib, the folder of scripts/mingw-deps (libsodium,
# the Brotli decoder, OpenSSL for the tests' TLS server, GoogleTest) and Windows' own DLLs.
# No libcurl or OpenSSL in the product: WinHTTP and BCrypt stand in for them.
set(VESK_MINGW_PREFIX "${VESK_MINGW_PREFIX}" CACHE PATH "Folder of scripts/mingw-deps")
if(NOT EXISTS "${VESK_MINGW_PREFIX}/.complete")
  message(FATAL_ERROR "VESK_MINGW_PREFIX must name a finished scripts/mingw-deps folder")
endif()

# mingw's zlib comes with an import library too, whose name also ends in .a.
find_library(ZLIB_LIBRARY NAMES libz.a REQUIRED)

function(vesk_imported_archive target include)
  add_library(${target} STATIC IMPORTED GLOBAL)
  list(POP_FRONT ARGN first)
  set_target_properties(${target} PROPERTIES
    IMPORTED_LOCATION "${VESK_MINGW_PREFIX}/lib/${first}"
    INTERFACE_INCLUDE_DIRECTORIES "${include}")
  if(ARGN)
    list(TRANSFORM ARGN PREPEND "${VESK_MINGW_PREFIX}/lib/")
    set_target_properties(${target} PROPERTIES INTERFACE_LINK_LIBRARIES "${ARGN}")
  endif()
endfunction()

# The same target names as the Linux build, so the rest of the build does not branch.
vesk_imported_archive(PkgConfig::SODIUM "${VESK_MINGW_PREFIX}/include" libsodium.a)
vesk_imported_archive(vesk_brotlidec "${VESK_MINGW_PREFIX}/include"
  libbrotlidec-static.a libbrotlicommon-static.a)
# Never -I/usr/include: that folder holds the host's C library headers.
add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED GLOBAL)
set_target_properties(nlohmann_json::nlohmann_json PROPERTIES
  INTERFACE_INCLUDE_DIRECTORIES "${VESK_MINGW_PREFIX}/json/include")

set(VESK_WINDOWS_SYSTEM_LIBRARIES winhttp bcrypt crypt32 ws2_32 ole32 shell32 advapi32 uuid)

if(VESK_BUILD_TESTS)
  vesk_imported_archive(OpenSSL::Crypto "${VESK_MINGW_PREFIX}/include" libcrypto.a)
  set_target_properties(OpenSSL::Crypto PROPERTIES INTERFACE_LINK_LIBRARIES "ws2_32;crypt32")
  vesk_imported_archive(OpenSSL::SSL "${VESK_MINGW_PREFIX}/include" libssl.a)
  set_target_properties(OpenSSL::SSL PROPERTIES INTERFACE_LINK_LIBRARIES OpenSSL::Crypto)
  set(GTest_DIR "${VESK_MINGW_PREFIX}/lib/cmake/GTest" CACHE PATH "")
endif()

