# posnode_pkg(<target> <module>): an imported target for the pkg-config module
# <module>. With POSNODE_STATIC on it carries the module's --static link flags,
# so the private dependencies of a static archive (OpenSSL behind libcurl,
# say) are linked too.
find_package(PkgConfig REQUIRED)

function(posnode_pkg target module)
  if(TARGET ${target})
    return()
  endif()
  string(MAKE_C_IDENTIFIER "POSNODE_PKG_${module}" prefix)
  add_library(${target} INTERFACE IMPORTED GLOBAL)
  if(NOT POSNODE_STATIC)
    pkg_check_modules(${prefix} REQUIRED QUIET IMPORTED_TARGET GLOBAL ${module})
    set_target_properties(${target} PROPERTIES INTERFACE_LINK_LIBRARIES PkgConfig::${prefix})
    return()
  endif()
  pkg_check_modules(${prefix} REQUIRED QUIET ${module})
  set_target_properties(${target} PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES "${${prefix}_STATIC_INCLUDE_DIRS}"
    INTERFACE_COMPILE_OPTIONS "${${prefix}_STATIC_CFLAGS_OTHER}"
    INTERFACE_LINK_LIBRARIES "${${prefix}_STATIC_LDFLAGS}")
endfunction()
