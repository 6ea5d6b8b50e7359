# Every folder under src/ is one library whose sources are the folder's .cpp files.
# Files ending in _linux.cpp build only on Linux, files ending in _macos.cpp only on macOS.
# Each library exports its own folder only, through an include root of its own in the build tree
# (a link to the folder), so a file sees the headers of the libraries its target links and no
# others: an include that the CMake edges do not state fails to compile.
function(zc_library name)
  cmake_parse_arguments(ZL "" "" "DEPS;PRIVATE_DEPS" ${ARGN})
  get_filename_component(_folder ${CMAKE_CURRENT_SOURCE_DIR} NAME)
  set(_root ${PROJECT_BINARY_DIR}/include/${_folder})
  set(_link ${_root}/${_folder})
  if(IS_SYMLINK ${_link})
    file(READ_SYMLINK ${_link} _points_to)
    if(NOT _points_to STREQUAL CMAKE_CURRENT_SOURCE_DIR)
      file(REMOVE ${_link})
    endif()
  endif()
  if(NOT IS_SYMLINK ${_link})
    file(MAKE_DIRECTORY ${_root})
    file(CREATE_LINK ${CMAKE_CURRENT_SOURCE_DIR} ${_link} SYMBOLIC)
  endif()
  file(GLOB _src CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  list(FILTER _src EXCLUDE REGEX "/main\\.cpp$")
  if(NOT CMAKE_SYSTEM_NAME STREQUAL "Linux")
    list(FILTER _src EXCLUDE REGEX "_linux\\.cpp$")
  endif()
  if(NOT APPLE)
    list(FILTER _src EXCLUDE REGEX "_macos\\.cpp$")
  endif()
  if(_src)
    add_library(${name} STATIC ${_src})
    target_include_directories(${name} PUBLIC ${_root} ${PROJECT_BINARY_DIR}/generated)
    target_link_libraries(${name} PUBLIC ${ZL_DEPS} PRIVATE ${ZL_PRIVATE_DEPS})
    target_compile_options(${name} PRIVATE ${ZC_WARNINGS})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${_root} ${PROJECT_BINARY_DIR}/generated)
    target_link_libraries(${name} INTERFACE ${ZL_DEPS})
  endif()
endfunction()

# One test executable per subsystem: every *_test.cpp of the folder.
# Printed by the one skip a test may make (tests/support/skip.h).
set(ZC_NOT_ROOT_MARK "zc-skipped-not-root")

function(zc_test_suite name)
  cmake_parse_arguments(ZT "" "" "DEPS;LABELS" ${ARGN})
  file(GLOB _src CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  # Tests of the Linux stand-ins (*_linux_test.cpp) build only where those stand-ins do.
  if(NOT CMAKE_SYSTEM_NAME STREQUAL "Linux")
    list(FILTER _src EXCLUDE REGEX "_linux_test\\.cpp$")
  endif()
  if(NOT _src)
    return()
  endif()
  add_executable(${name} ${_src})
  target_link_libraries(${name} PRIVATE ${ZT_DEPS} GTest::gmock zc_test_main Threads::Threads)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  target_compile_definitions(${name} PRIVATE ZC_FIXTURES_DIR="${PROJECT_SOURCE_DIR}/tests/fixtures")
  target_compile_options(${name} PRIVATE ${ZC_WARNINGS})
  if(NOT ZT_LABELS)
    set(ZT_LABELS unit)
  endif()
  # Each test is named after its folder ("util.Process.ExitCodesAndOutputs"), so that
  # `ctest -R util` picks one subsystem.
  get_filename_component(_folder ${CMAKE_CURRENT_SOURCE_DIR} NAME)
  # A case that skips because it is not run as root prints ZC_NOT_ROOT_MARK (tests/support/skip.h):
  # CTest shows it as skipped. No other skip exists; a missing tool or harness fails.
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST TEST_PREFIX "${_folder}."
                       PROPERTIES LABELS "${ZT_LABELS}" SKIP_REGULAR_EXPRESSION "${ZC_NOT_ROOT_MARK}")
endfunction()

set(ZC_WARNINGS -Wall -Wextra -Wpedantic -Wno-missing-field-initializers)
# GCC 12 at -O2 reports a false -Wrestrict inside libstdc++ for "literal" + std::string&&
# (GCC bug 105329) and false -Wmaybe-uninitialized on the payload of a disengaged
# std::optional (GCC bug 80635); neither says anything about our code.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  list(APPEND ZC_WARNINGS -Wno-restrict -Wno-maybe-uninitialized)
endif()
