# vk_add_transport(NAME SOURCES_DIR dir EXPORTS list... [LIBS l...] [INCLUDES d...])
#
# Builds one transport library from Common/ and the .cpp files of its folder:
#  - NAME_objects: the compiled sources (hidden visibility, no exceptions);
#  - NAME: the shared library, exporting exactly the names of the EXPORTS
#    lists (one symbol a line, '#' comments) through a generated version
#    script, with a versioned SONAME;
#  - NAME_internal: a static library of the same objects, for unit tests of
#    internal functions.
function(vk_add_transport NAME)
  cmake_parse_arguments(ARG "" "SOURCES_DIR" "EXPORTS;LIBS;INCLUDES" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS "${ARG_SOURCES_DIR}/*.cpp")
  if(NOT sources)
    # A library with nothing of its own yet still carries Common/.
    set(sources "${CMAKE_SOURCE_DIR}/cmake/empty_unit.cpp")
  endif()

  add_library(${NAME}_objects OBJECT ${sources})
  target_compile_options(${NAME}_objects PRIVATE -fvisibility=hidden -fvisibility-inlines-hidden -fno-exceptions)
  target_compile_definitions(${NAME}_objects PUBLIC VK_BUILDING_TRANSPORT)
  target_include_directories(${NAME}_objects PUBLIC "${CMAKE_SOURCE_DIR}" ${ARG_INCLUDES})
  target_link_libraries(${NAME}_objects PUBLIC vk_common_objects ${ARG_LIBS})

  set(symbols "")
  foreach(list_file ${ARG_EXPORTS})
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${list_file}")
    file(STRINGS "${list_file}" lines REGEX "^[A-Za-z_][A-Za-z0-9_]*$")
    list(APPEND symbols ${lines})
  endforeach()
  list(JOIN symbols ";\n    " body)
  set(map "${CMAKE_CURRENT_BINARY_DIR}/${NAME}.map")
  file(WRITE "${map}" "{\n  global:\n    ${body};\n  local: *;\n};\n")
  string(REPLACE ";" "\n" symbol_lines "${symbols}")
  file(WRITE "${CMAKE_BINARY_DIR}/${NAME}.symbols" "${symbol_lines}\n")

  add_library(${NAME} SHARED $<TARGET_OBJECTS:${NAME}_objects> $<TARGET_OBJECTS:vk_common_objects>)
  target_link_libraries(${NAME} PRIVATE ${ARG_LIBS})
  target_link_options(${NAME} PRIVATE "-Wl,--version-script=${map}")
  if(NOT (VK_SANITIZE AND CMAKE_CXX_COMPILER_ID STREQUAL "Clang"))
    # clang leaves the sanitizer runtime of a shared library to the program.
    target_link_options(${NAME} PRIVATE "-Wl,--no-undefined" "-Wl,-z,defs")
  endif()
  set_target_properties(${NAME} PROPERTIES
    VERSION ${PROJECT_VERSION} SOVERSION ${PROJECT_VERSION_MAJOR}
    LINK_DEPENDS "${map}")
  target_include_directories(${NAME} INTERFACE
    "$<BUILD_INTERFACE:${CMAKE_SOURCE_DIR}>"
    "$<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}/vktransport>")

  add_library(${NAME}_internal STATIC $<TARGET_OBJECTS:${NAME}_objects> $<TARGET_OBJECTS:vk_common_objects>)
  target_include_directories(${NAME}_internal PUBLIC "${CMAKE_SOURCE_DIR}" ${ARG_INCLUDES})
  target_compile_definitions(${NAME}_internal PUBLIC VK_BUILDING_TRANSPORT)
  target_link_libraries(${NAME}_internal PUBLIC ${ARG_LIBS})
endfunction()
