# Run by `cmake --install` twice: first (CORVANE_INSTALL_STEP "begin") before
# any file is installed, then ("end") after the last. The end writes the
# install's own list of what it wrote, PREFIX/share/corvane/installed-files,
# kept with the install whoever made it, which scripts/uninstall.sh reads:
# each file, the udev rule and the station's unit outside the prefix
# included, then each folder the install made ("dir PATH"), the deepest
# first. A package build (DESTDIR) leaves the list to the package manager.
#
# The build folder's install_manifest.txt, which CMake writes after the end,
# is removed first: one left by `sudo cmake --install` is root's, and the
# folder's owner may remove it but not write it.
cmake_policy(PUSH)
cmake_policy(VERSION 3.25)  # an install script runs under no policy of its own
set(corvane_list "${CMAKE_INSTALL_PREFIX}/share/corvane/installed-files")
if(NOT "$ENV{DESTDIR}" STREQUAL "")
  # A package's staging: its manager keeps the list.
elseif(CORVANE_INSTALL_STEP STREQUAL "begin")
  # The folders there before, to tell from those the install makes.
  set(corvane_dirs_before "")
  if(IS_DIRECTORY "${CMAKE_INSTALL_PREFIX}")
    file(GLOB_RECURSE corvane_found LIST_DIRECTORIES true "${CMAKE_INSTALL_PREFIX}/*")
    foreach(path IN LISTS corvane_found)
      if(IS_DIRECTORY "${path}" AND NOT IS_SYMLINK "${path}")
        list(APPEND corvane_dirs_before "${path}")
      endif()
    endforeach()
  endif()
  set(corvane_prefix_was_there FALSE)
  if(IS_DIRECTORY "${CMAKE_INSTALL_PREFIX}")
    set(corvane_prefix_was_there TRUE)
  endif()
else()

  if(CORVANE_BUILD_DIR)
    if(CMAKE_INSTALL_COMPONENT)
      file(REMOVE "${CORVANE_BUILD_DIR}/install_manifest_${CMAKE_INSTALL_COMPONENT}.txt")
    else()
      file(REMOVE "${CORVANE_BUILD_DIR}/install_manifest.txt")
    endif()
  endif()

  set(corvane_files ${CMAKE_INSTALL_MANIFEST_FILES} "${corvane_list}")
  list(REMOVE_DUPLICATES corvane_files)
  set(corvane_made "")
  foreach(path IN LISTS corvane_files)
    get_filename_component(dir "${path}" DIRECTORY)
    # Only folders inside the prefix are the install's own to make.
    while(TRUE)
      string(FIND "${dir}" "${CMAKE_INSTALL_PREFIX}/" at)
      if(NOT at EQUAL 0 OR dir IN_LIST corvane_dirs_before)
        break()
      endif()
      list(APPEND corvane_made "${dir}")
      get_filename_component(dir "${dir}" DIRECTORY)
    endwhile()
  endforeach()
  list(REMOVE_DUPLICATES corvane_made)
  # The deepest first, so that each is empty by the time it is removed.
  list(SORT corvane_made ORDER DESCENDING)
  set(corvane_text "")
  foreach(path IN LISTS corvane_files)
    string(APPEND corvane_text "file ${path}\n")
  endforeach()
  foreach(path IN LISTS corvane_made)
    string(APPEND corvane_text "dir ${path}\n")
  endforeach()
  if(NOT corvane_prefix_was_there)
    string(APPEND corvane_text "dir ${CMAKE_INSTALL_PREFIX}\n")  # a prefix the install made goes last
  endif()
  file(WRITE "${corvane_list}" "${corvane_text}")
  list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${corvane_list}")
endif()
cmake_policy(POP)
