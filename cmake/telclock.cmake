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

# The folders under the install prefix that installed files name, as
# VARIABLE=folder (relative to the prefix, or absolute).
include(GNUInstallDirs)
set(TELCLOCK_INSTALL_PATHS
  TELCLOCK_BINDIR=${CMAKE_INSTALL_BINDIR}
  TELCLOCK_MANDIR=${CMAKE_INSTALL_MANDIR}
  TELCLOCK_UNITDIR=lib/systemd/system
  TELCLOCK_EXAMPLEDIR=${CMAKE_INSTALL_DOCDIR}/examples)

# telclock_install_configured(TEMPLATE DESTINATION [RENAME NAME] [ROFF])
#   Installs TEMPLATE (a .in file) into DESTINATION under the prefix, with its
#   @VARIABLE@s filled in. The folders of TELCLOCK_INSTALL_PATHS are filled in
#   at install time, from the prefix given then (cmake --install --prefix), so
#   that every installed file names the tree it is installed in; the rest when
#   configuring. ROFF: a manual page, in which the folders' backslashes and
#   hyphens are escaped, so that a page shows a path as it is typed.
function(telclock_install_configured template destination)
  cmake_parse_arguments(ARG "ROFF" "RENAME" "" ${ARGN})
  get_filename_component(name ${template} NAME)
  string(REGEX REPLACE "\\.in$" "" name "${name}")
  if(ARG_RENAME)
    set(name ${ARG_RENAME})
  endif()
  set(prefixless ${CMAKE_CURRENT_BINARY_DIR}/prefixless/${name})
  set(final ${CMAKE_CURRENT_BINARY_DIR}/install/${name})
  set(code "")
  foreach(pair ${TELCLOCK_INSTALL_PATHS})
    string(REPLACE "=" ";" pair "${pair}")
    list(GET pair 0 variable)
    list(GET pair 1 folder)
    set(${variable} "@${variable}@")
    string(APPEND code
      "if(IS_ABSOLUTE \"${folder}\")\n"
      "  cmake_path(SET ${variable} NORMALIZE \"${folder}\")\n"
      "else()\n"
      "  cmake_path(SET ${variable} NORMALIZE \"\${CMAKE_INSTALL_PREFIX}/${folder}\")\n"
      "endif()\n")
    if(ARG_ROFF)
      string(APPEND code
        "string(REPLACE \"\\\\\" \"\\\\\\\\\" ${variable} \"\${${variable}}\")\n"
        "string(REPLACE \"-\" \"\\\\-\" ${variable} \"\${${variable}}\")\n")
    endif()
  endforeach()
  configure_file(${template} ${prefixless} @ONLY)
  string(APPEND code "configure_file(\"${prefixless}\" \"${final}\" @ONLY)\n")
  install(CODE "${code}")
  install(FILES ${final} DESTINATION ${destination})
endfunction()
