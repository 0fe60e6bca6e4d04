# Helpers shared by every module of the tree.

# Common libraries of every module.
set(VORN_COMMON_LIBS vorn_base Poco::Foundation Boost::headers Boost::system Boost::filesystem Threads::Threads)

# vorn_plugin(<short name> SOURCES ... [LIBS ...])
# A plug-in is a module named "<short name>.so" in the program directory.
function(vorn_plugin name)
  cmake_parse_arguments(P "" "" "SOURCES;LIBS" ${ARGN})
  add_library(${name} MODULE ${P_SOURCES})
  set_target_properties(${name} PROPERTIES
    PREFIX "" SUFFIX ".so"
    LIBRARY_OUTPUT_DIRECTORY ${VORN_STAGE_DIR})
  target_link_libraries(${name} PRIVATE ${VORN_COMMON_LIBS} ${P_LIBS})
  install(TARGETS ${name} LIBRARY DESTINATION .)
  set_property(GLOBAL APPEND PROPERTY VORN_MODULES ${name})
endfunction()

# vorn_program(<name> SOURCES ... [LIBS ...])
function(vorn_program name)
  cmake_parse_arguments(P "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${P_SOURCES})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${VORN_STAGE_DIR})
  target_link_libraries(${name} PRIVATE ${VORN_COMMON_LIBS} ${P_LIBS})
  install(TARGETS ${name} RUNTIME DESTINATION .)
  set_property(GLOBAL APPEND PROPERTY VORN_PROGRAMS ${name})
endfunction()

# vorn_test(<name> SOURCES ... [LIBS ...] [LABELS ...] [MODULES ...])
# A test that forgets to give what it starts a state directory of its own
# (the service records, the registry, the driver's port) uses one in the build
# tree, never the machine's /var/lib/vorn. Run at the end of each directory
# that defines a test, for every test there (after their own properties).
function(vorn_test_state_dirs)
  get_property(tests DIRECTORY PROPERTY TESTS)
  foreach(test IN LISTS tests)
    set_property(TEST ${test} APPEND PROPERTY ENVIRONMENT "VORN_STATE_DIR=${CMAKE_BINARY_DIR}/test-state/${test}"
      "VORN_SYSCTL_DIR=${CMAKE_BINARY_DIR}/test-state/${test}/sysctl.d")
  endforeach()
endfunction()
macro(vorn_defer_test_state_dirs)
  get_property(deferred DIRECTORY PROPERTY VORN_TEST_STATE_DIRS_DEFERRED)
  if(NOT deferred)
    set_property(DIRECTORY PROPERTY VORN_TEST_STATE_DIRS_DEFERRED TRUE)
    cmake_language(DEFER CALL vorn_test_state_dirs)
  endif()
endmacro()

# A GoogleTest executable; it knows the staged program directory and depends
# on what it loads from there, so that building one test builds no more than
# it needs and it always loads fresh ones: MODULES (the plug-ins it loads) and
# PROGRAMS (the staged programs it runs, which do not load the product's
# plug-ins), or STAGE, the whole staged directory (the system tests and the
# tests that run the product itself). The builds for sanitizers leave STAGE
# out. Tests labelled "tsan" are the ones the ThreadSanitizer build runs
# (target vorn_tsan_tests).
function(vorn_test name)
  cmake_parse_arguments(P "STAGE" "" "SOURCES;LIBS;LABELS;MODULES;PROGRAMS" ${ARGN})
  add_executable(${name} ${P_SOURCES})
  # Test files keep their helpers file-local under the same names; they are a
  # small share of the build.
  set_target_properties(${name} PROPERTIES UNITY_BUILD OFF)
  target_link_libraries(${name} PRIVATE ${VORN_COMMON_LIBS} vorn_testing ${P_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_definitions(${name} PRIVATE VORN_STAGE_DIR="${VORN_STAGE_DIR}" VORN_TEST_MODULE_DIR="${CMAKE_BINARY_DIR}/testmods")
  if(P_MODULES OR P_PROGRAMS)
    add_dependencies(${name} ${P_MODULES} ${P_PROGRAMS})
  endif()
  if(P_STAGE AND NOT (VORN_TSAN OR VORN_FUZZ))
    add_dependencies(${name} vorn_stage)
  endif()
  add_test(NAME ${name} COMMAND ${name})
  set_tests_properties(${name} PROPERTIES TIMEOUT 600)
  vorn_defer_test_state_dirs()
  if(P_LABELS)
    set_tests_properties(${name} PROPERTIES LABELS "${P_LABELS}")
    if("tsan" IN_LIST P_LABELS)
      add_dependencies(vorn_tsan_tests ${name})
    endif()
  endif()
endfunction()

# vorn_test_module(<name> SOURCES ...): a small real module that tests load by path.
function(vorn_test_module name)
  cmake_parse_arguments(P "" "" "SOURCES;LIBS" ${ARGN})
  add_library(${name} MODULE ${P_SOURCES})
  set_target_properties(${name} PROPERTIES PREFIX "" SUFFIX ".so"
    LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/testmods)
  target_link_libraries(${name} PRIVATE ${VORN_COMMON_LIBS} ${P_LIBS})
endfunction()

# vorn_install_unit(<template>): a systemd unit for the installed program
# directory, made at install time so that it names the prefix the install goes
# to (cmake --install --prefix …), not the one the build was configured with,
# and the state directory the install records the services in
# ($VORN_STATE_DIR at install time, /var/lib/vorn by default).
function(vorn_install_unit template)
  get_filename_component(abs ${template} ABSOLUTE)
  install(CODE "set(VORN_UNIT_TEMPLATE \"${abs}\")")
  install(CODE [[
    get_filename_component(unit "${VORN_UNIT_TEMPLATE}" NAME)
    string(REGEX REPLACE "\\.in$" "" unit "${unit}")
    set(VORN_STATE_DIR "$ENV{VORN_STATE_DIR}")
    if(VORN_STATE_DIR STREQUAL "")
      set(VORN_STATE_DIR /var/lib/vorn)
    endif()
    # systemd makes a state directory under /var/lib itself; elsewhere it must exist.
    set(VORN_STATE_SUBDIR "")
    if(VORN_STATE_DIR MATCHES "^/var/lib/(.+)$")
      set(VORN_STATE_SUBDIR "${CMAKE_MATCH_1}")
    endif()
    set(VORN_UNIT_FILE "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/${unit}")
    message(STATUS "Installing: ${VORN_UNIT_FILE}")
    configure_file("${VORN_UNIT_TEMPLATE}" "${VORN_UNIT_FILE}" @ONLY)
    list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${VORN_UNIT_FILE}")
  ]])
endfunction()
