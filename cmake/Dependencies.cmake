# pump_c_library(<target> PKG <pkg-config module>
#                [HEADER <header> NAMES <library names...>]
#                [PACKAGE <CMake package> LINK <targets...>])
# An INTERFACE target for a C library: pkg-config where it is there (Debian),
# else the library's own CMake package or a plain search for its header and
# library (vcpkg on Windows installs one or the other).
find_package(PkgConfig QUIET)

function(pump_c_library target)
  cmake_parse_arguments(ARG "" "PKG;HEADER;PACKAGE" "NAMES;LINK" ${ARGN})
  add_library(${target} INTERFACE)
  if(PkgConfig_FOUND)
    pkg_check_modules(${target}_pc QUIET IMPORTED_TARGET ${ARG_PKG})
  endif()
  if(TARGET PkgConfig::${target}_pc)
    target_link_libraries(${target} INTERFACE PkgConfig::${target}_pc)
  elseif(ARG_PACKAGE)
    find_package(${ARG_PACKAGE} CONFIG REQUIRED)
    target_link_libraries(${target} INTERFACE ${ARG_LINK})
  else()
    find_path(${target}_include_dir ${ARG_HEADER} REQUIRED)
    find_library(${target}_library NAMES ${ARG_NAMES} REQUIRED)
    target_include_directories(${target} INTERFACE ${${target}_include_dir})
    target_link_libraries(${target} INTERFACE ${${target}_library})
  endif()
endfunction()
