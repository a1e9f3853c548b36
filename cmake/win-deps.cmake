# The Windows build's libraries, cross-built by scripts/win/build-deps.sh
# into LUMEN_WIN_DEPS, under the target names the Linux build gets from
# pkg-config and FindOpenSSL, so every directory links the same way. A
# library that is not there leaves its target undefined; lumen_library
# then names it for the directory that needs it.

# what Winsock, the IP helper and the crypto providers need
set(LUMEN_WIN_SYSTEM_LIBS ws2_32 mswsock iphlpapi crypt32 bcrypt advapi32 user32)

set(OPENSSL_ROOT_DIR ${LUMEN_WIN_DEPS})
set(OPENSSL_USE_STATIC_LIBS TRUE)
find_package(OpenSSL QUIET)
foreach(_t OpenSSL::Crypto OpenSSL::SSL)
  if(TARGET ${_t})
    set_property(TARGET ${_t} APPEND PROPERTY INTERFACE_LINK_LIBRARIES ws2_32 crypt32 bcrypt)
  endif()
endforeach()

find_package(GTest CONFIG QUIET PATHS ${LUMEN_WIN_DEPS}/lib/cmake/GTest NO_DEFAULT_PATH)

# lumen_win_import(TARGET HEADER LIBRARY... [DEPS targets-or-libs...])
function(lumen_win_import target header)
  cmake_parse_arguments(_a "" "" "DEPS" ${ARGN})
  find_path(_inc_${header} ${header} PATHS ${LUMEN_WIN_DEPS}/include NO_DEFAULT_PATH)
  set(_libs)
  foreach(_l ${_a_UNPARSED_ARGUMENTS})
    find_library(_lib_${_l} NAMES ${_l} PATHS ${LUMEN_WIN_DEPS}/lib NO_DEFAULT_PATH)
    if(NOT _lib_${_l})
      message(STATUS "Windows library ${_l} not found in ${LUMEN_WIN_DEPS}: ${target} undefined")
      return()
    endif()
    list(APPEND _libs ${_lib_${_l}})
  endforeach()
  if(NOT _inc_${header})
    message(STATUS "Windows header ${header} not found in ${LUMEN_WIN_DEPS}: ${target} undefined")
    return()
  endif()
  foreach(_d ${_a_DEPS})
    if(_d MATCHES "::" AND NOT TARGET ${_d})
      message(STATUS "${target} needs ${_d}: ${target} undefined")
      return()
    endif()
  endforeach()
  # each archive a target of its own that links the ones after it, so the
  # link line keeps every archive before what it uses
  set(_next ${_a_DEPS})
  list(REVERSE _libs)
  foreach(_f ${_libs})
    get_filename_component(_n ${_f} NAME_WE)
    set(_t lumen_win_dep_${_n})
    add_library(${_t} STATIC IMPORTED GLOBAL)
    set_target_properties(${_t} PROPERTIES IMPORTED_LOCATION ${_f}
      INTERFACE_LINK_LIBRARIES "${_next}")
    set(_next ${_t})
  endforeach()
  add_library(${target} INTERFACE IMPORTED GLOBAL)
  set_target_properties(${target} PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES "${_inc_${header}}"
    INTERFACE_LINK_LIBRARIES "${_next}")
endfunction()

lumen_win_import(PkgConfig::PUGIXML pugixml.hpp pugixml)
lumen_win_import(PkgConfig::JSONCPP json/json.h jsoncpp)
lumen_win_import(PkgConfig::SQLITE3 sqlite3.h sqlite3)
lumen_win_import(PkgConfig::SRT srt/srt.h srt DEPS OpenSSL::Crypto ws2_32)
lumen_win_import(PkgConfig::SRTP2 srtp2/srtp.h srtp2 DEPS OpenSSL::Crypto)
lumen_win_import(PkgConfig::OSIP2 osipparser2/osip_parser.h osip2 osipparser2 DEPS ws2_32)
# its public condition-variable header declares timespec unless told that
# the C runtime has one; its headers test WIN32, which strict C++ modes do
# not predefine, and without it they name allocator hooks the Windows
# library does not have
if(TARGET PkgConfig::OSIP2)
  set_property(TARGET PkgConfig::OSIP2 APPEND PROPERTY INTERFACE_COMPILE_DEFINITIONS HAVE_STRUCT_TIMESPEC=1 WIN32)
endif()
