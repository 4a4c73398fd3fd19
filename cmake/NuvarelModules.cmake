# Script modules register themselves at program load (NV_EXPORT_MODULE), from static
# initialisers that nothing else refers to: a linker that picks only the object files it
# needs from a static library would drop them. Every module library is therefore recorded
# in one list, and the app and the test binaries link the whole list as whole archives.
#
#   nv_add_module_library(NAME [SOURCES file.cpp ...] [LIBS library ...])
#       Builds the static library NAME from SOURCES (default: every .cpp of the calling
#       folder), linked PUBLIC with nv_runtime and LIBS, and records it.
#   nv_link_module_libraries(TARGET)
#       Links TARGET with every recorded module library as a whole archive, including
#       the ones recorded by folders that come later in the build.
#
# Link a module library only through nv_link_module_libraries; code that uses a module's
# headers may also link it as a plain dependency.

function(nv_add_module_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  if(NOT ARG_SOURCES)
    file(GLOB ARG_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  endif()
  add_library(${name} STATIC ${ARG_SOURCES})
  target_link_libraries(${name} PUBLIC nv_runtime ${ARG_LIBS})
  set_property(GLOBAL APPEND PROPERTY NV_MODULE_LIBRARIES ${name})
endfunction()

function(nv_link_module_libraries target)
  # At the end of the top-level folder, when every module library is known.
  cmake_language(EVAL CODE "
    cmake_language(DEFER DIRECTORY [[${CMAKE_SOURCE_DIR}]] CALL nv_link_module_libraries_now [[${target}]])")
endfunction()

function(nv_link_module_libraries_now target)
  get_property(libraries GLOBAL PROPERTY NV_MODULE_LIBRARIES)
  get_target_property(direct ${target} LINK_LIBRARIES)
  foreach(library IN LISTS libraries)
    # Wherever the library comes in (linked directly, or as another library's dependency),
    # it is linked whole, once.
    set_property(TARGET ${target} PROPERTY LINK_LIBRARY_OVERRIDE_${library} WHOLE_ARCHIVE)
    if(NOT library IN_LIST direct AND NOT "$<LINK_LIBRARY:WHOLE_ARCHIVE,${library}>" IN_LIST direct)
      target_link_libraries(${target} PRIVATE $<LINK_LIBRARY:WHOLE_ARCHIVE,${library}>)
    endif()
  endforeach()
endfunction()
