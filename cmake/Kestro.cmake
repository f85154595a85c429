# Shared build helpers.

function(kestro_warnings target)
  # No -Wpedantic: TRY() relies on GNU statement expressions.
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wshadow=local -Wnon-virtual-dtor
    -Wimplicit-fallthrough)
endfunction()

# One test executable per *_test.cpp file, one CTest test per executable.
# A test source may carry, in its first lines:
#   // ctest-labels: integration slow       (default: unit)
#   // ctest-wrapper: keyring | xvfb | keyring-xvfb
#   // ctest-timeout: 600                    (seconds, default 300)
#   // ctest-processors: 4                   (slots of `ctest -j` it takes; for
#                                             tests that start heavy compilers
#                                             with time-outs of their own)
function(kestro_add_tests)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS" ${ARGN})
  foreach(src IN LISTS T_SOURCES)
    get_filename_component(name ${src} NAME_WE)
    add_executable(${name} ${src})
    target_link_libraries(${name} PRIVATE ${T_LIBS} kestro_test_support GTest::gtest GTest::gmock GTest::gtest_main)
    kestro_warnings(${name})
    file(STRINGS ${src} header LIMIT_COUNT 12)
    set(labels unit)
    set(wrapper "")
    set(timeout 300)
    set(processors 1)
    foreach(line IN LISTS header)
      if(line MATCHES "^// ctest-labels: *(.*)$")
        string(REPLACE " " ";" labels "${CMAKE_MATCH_1}")
      elseif(line MATCHES "^// ctest-wrapper: *([a-z-]+)")
        set(wrapper ${CMAKE_MATCH_1})
      elseif(line MATCHES "^// ctest-timeout: *([0-9]+)")
        set(timeout ${CMAKE_MATCH_1})
      elseif(line MATCHES "^// ctest-processors: *([0-9]+)")
        set(processors ${CMAKE_MATCH_1})
      endif()
    endforeach()
    set(cmd $<TARGET_FILE:${name}>)
    if(wrapper)
      set(cmd ${PROJECT_SOURCE_DIR}/scripts/with-${wrapper} ${cmd})
    endif()
    add_test(NAME ${name} COMMAND ${cmd})
    set_tests_properties(${name} PROPERTIES LABELS "${labels}" TIMEOUT ${timeout} PROCESSORS ${processors}
      ENVIRONMENT "KESTRO_TEST_TOOLS=${PROJECT_BINARY_DIR}/tools;KESTRO_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
  endforeach()
endfunction()
