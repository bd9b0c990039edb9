# telclock_library(NAME DIR ... DEPS ...)
#   A static library of every .cpp in the calling folder except *_test.cpp and
#   *_main.cpp, so that a new file needs no edit here.
# telclock_unit_tests(NAME DEPS ...)
#   One GoogleTest program of every *_test.cpp in the calling folder; each test
#   becomes a CTest entry so that ctest -j runs them side by side.
function(telclock_library name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  list(FILTER sources EXCLUDE REGEX "(_test|_main)\\.cpp$")
  add_library(${name} STATIC ${sources})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
endfunction()

function(telclock_unit_tests name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  if(NOT TELCLOCK_TESTS)
    return()
  endif()
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  if(NOT sources)
    return()
  endif()
  add_executable(${name} ${sources})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gtest_main GTest::gmock)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 30
    PROPERTIES ENVIRONMENT "TELCLOCK_BUILD_DIR=${PROJECT_BINARY_DIR}")
endfunction()
