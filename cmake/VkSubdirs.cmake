# vk_add_subdirs(): adds every direct subfolder that has a CMakeLists.txt,
# so that parts of the tree can grow without editing a shared list.
function(vk_add_subdirs)
  file(GLOB entries LIST_DIRECTORIES true CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*")
  foreach(dir ${entries})
    if(IS_DIRECTORY "${dir}" AND EXISTS "${dir}/CMakeLists.txt")
      get_filename_component(leaf "${dir}" NAME)
      add_subdirectory(${leaf})
    endif()
  endforeach()
endfunction()
