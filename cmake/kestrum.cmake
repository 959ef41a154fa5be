# Source lists come from the folders: every .cpp of a folder belongs to its target, except
# that files ending in _win.cpp or _win_test.cpp build only for Windows, files ending in
# _linux.cpp or _linux_test.cpp only for Linux, files ending in _sdl.cpp or _sdl_test.cpp go to
# targets of their own (kestrum_sdl_sources) that link SDL, and main*.cpp files are programs
# rather than library code.

function(kestrum_sources out dir)
  file(GLOB all CONFIGURE_DEPENDS "${dir}/*.cpp")
  set(result)
  foreach(file IN LISTS all)
    get_filename_component(name "${file}" NAME)
    if(name MATCHES "_win(_test)?\\.cpp$" AND NOT WIN32)
      continue()
    endif()
    if(name MATCHES "_linux(_test)?\\.cpp$" AND WIN32)
      continue()
    endif()
    if(name MATCHES "^main" OR name MATCHES "_sdl(_test)?\\.cpp$")
      continue()
    endif()
    list(APPEND result "${file}")
  endforeach()
  set(${out} "${result}" PARENT_SCOPE)
endfunction()

# The folder's _sdl.cpp and _sdl_test.cpp files, programs (main*.cpp) left out.
function(kestrum_sdl_sources out dir)
  file(GLOB all CONFIGURE_DEPENDS "${dir}/*_sdl.cpp" "${dir}/*_sdl_test.cpp")
  set(result)
  foreach(file IN LISTS all)
    get_filename_component(name "${file}" NAME)
    if(NOT name MATCHES "^main")
      list(APPEND result "${file}")
    endif()
  endforeach()
  set(${out} "${result}" PARENT_SCOPE)
endfunction()

# kestrum_add_library(<target> DEPS <libs...>): a static library of the current folder.
function(kestrum_add_library target)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  kestrum_sources(srcs "${CMAKE_CURRENT_SOURCE_DIR}")
  if(srcs)
    add_library(${target} STATIC ${srcs})
    target_include_directories(${target} PUBLIC "${PROJECT_SOURCE_DIR}/src")
    target_link_libraries(${target} PUBLIC ${ARG_DEPS} PRIVATE kestrum_warnings)
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE "${PROJECT_SOURCE_DIR}/src")
    target_link_libraries(${target} INTERFACE ${ARG_DEPS})
  endif()
endfunction()

# kestrum_add_tests(<target> LIBS <libs...>): one GoogleTest program from the current folder.
# Natively its tests are registered with ctest; the Windows build's programs run under Wine.
function(kestrum_add_tests target)
  cmake_parse_arguments(ARG "" "" "LIBS" ${ARGN})
  kestrum_sources(srcs "${CMAKE_CURRENT_SOURCE_DIR}")
  if(NOT srcs)
    return()
  endif()
  add_executable(${target} ${srcs})
  target_include_directories(${target} PRIVATE "${PROJECT_SOURCE_DIR}/tests")
  target_link_libraries(${target} PRIVATE ${ARG_LIBS} kestrum::gtest kestrum_warnings)
  if(NOT WIN32)
    # Each test carries its program's name as a label, so that a test preset can pick
    # programs (the ThreadSanitizer run takes the viewer's and the host's).
    gtest_discover_tests(${target} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300 LABELS ${target})
  endif()
endfunction()
