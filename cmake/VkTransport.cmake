# vk_add_transport(NAME SOURCES_DIR dir EXPORTS file VERSION_NODE node
#                  [LIBS l...] [INCLUDES d...])
#
# Builds one transport library from Common/ and the .cpp files of its folder:
#  - NAME_objects: the compiled sources (hidden visibility, no exceptions);
#  - NAME: the shared library, exporting exactly the names of the EXPORTS
#    file (one symbol a line, '#' comments), all at the symbol version
#    VERSION_NODE, through a generated version script; versioned SONAME.
#    The library's own references to these names carry the same version, so
#    they bind to its own definitions even when another library that
#    exports the same names sits earlier in the process's lookup scope;
#    a program's copy of an exported variable (copy relocation) still wins,
#    as it does for any default-visibility symbol;
#  - NAME_internal: a static library of the same objects, for unit tests of
#    internal functions.
# The exports file and the version node are kept as the target properties
# VK_EXPORTS_FILE and VK_VERSION_NODE for the ABI tests.
function(vk_add_transport NAME)
  cmake_parse_arguments(ARG "" "SOURCES_DIR;EXPORTS;VERSION_NODE" "LIBS;INCLUDES" ${ARGN})
  if(NOT ARG_EXPORTS OR NOT ARG_VERSION_NODE)
    message(FATAL_ERROR "vk_add_transport(${NAME}): EXPORTS and VERSION_NODE are required")
  endif()
  file(GLOB sources CONFIGURE_DEPENDS "${ARG_SOURCES_DIR}/*.cpp")

  add_library(${NAME}_objects OBJECT ${sources})
  target_compile_options(${NAME}_objects PRIVATE -fvisibility=hidden -fvisibility-inlines-hidden -fno-exceptions)
  target_compile_definitions(${NAME}_objects PUBLIC VK_BUILDING_TRANSPORT)
  target_include_directories(${NAME}_objects PUBLIC "${CMAKE_SOURCE_DIR}" ${ARG_INCLUDES})
  target_link_libraries(${NAME}_objects PUBLIC vk_common_objects ${ARG_LIBS})

  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${ARG_EXPORTS}")
  file(STRINGS "${ARG_EXPORTS}" lines)
  set(symbols "")
  foreach(line IN LISTS lines)
    if(line MATCHES "^[A-Za-z_][A-Za-z0-9_]*$")
      list(APPEND symbols "${line}")
    elseif(NOT line MATCHES "^(#.*)?$")
      message(FATAL_ERROR "${ARG_EXPORTS}: not a symbol name or a comment: '${line}'")
    endif()
  endforeach()
  list(JOIN symbols ";\n    " body)
  set(map "${CMAKE_CURRENT_BINARY_DIR}/${NAME}.map")
  file(WRITE "${map}" "${ARG_VERSION_NODE} {\n  global:\n    ${body};\n  local: *;\n};\n")

  add_library(${NAME} SHARED $<TARGET_OBJECTS:${NAME}_objects> $<TARGET_OBJECTS:vk_common_objects>)
  target_link_libraries(${NAME} PRIVATE ${ARG_LIBS})
  target_link_options(${NAME} PRIVATE "-Wl,--version-script=${map}")
  if(NOT (VK_SANITIZE AND CMAKE_CXX_COMPILER_ID STREQUAL "Clang"))
    # clang leaves the sanitizer runtime of a shared library to the program.
    target_link_options(${NAME} PRIVATE "-Wl,--no-undefined" "-Wl,-z,defs")
  endif()
  set_target_properties(${NAME} PROPERTIES
    VERSION ${PROJECT_VERSION} SOVERSION ${PROJECT_VERSION_MAJOR}
    LINK_DEPENDS "${map}"
    VK_EXPORTS_FILE "${ARG_EXPORTS}"
    VK_VERSION_NODE "${ARG_VERSION_NODE}")
  target_include_directories(${NAME} INTERFACE
    "$<BUILD_INTERFACE:${CMAKE_SOURCE_DIR}>"
    "$<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}/vktransport>")

  add_library(${NAME}_internal STATIC $<TARGET_OBJECTS:${NAME}_objects> $<TARGET_OBJECTS:vk_common_objects>)
  target_include_directories(${NAME}_internal PUBLIC "${CMAKE_SOURCE_DIR}" ${ARG_INCLUDES})
  target_compile_definitions(${NAME}_internal PUBLIC VK_BUILDING_TRANSPORT)
  target_link_libraries(${NAME}_internal PUBLIC ${ARG_LIBS})
endfunction()
