# One place for the language level, the warnings and -Werror of every target.
function(quilvorn_target target)
  target_compile_features(${target} PUBLIC cxx_std_20)
  set_target_properties(${target} PROPERTIES CXX_EXTENSIONS OFF)
  target_compile_options(${target} PRIVATE
    $<$<COMPILE_LANGUAGE:CXX>:-Wall -Wextra -Wpedantic -Wshadow -Werror>
    $<$<COMPILE_LANGUAGE:C>:-Wall -Wextra -Werror>)
endfunction()

# A GoogleTest executable whose tests CTest discovers, with labels. Its tests require the
# quilvorn_test_media fixture: CTest sweeps leftover loop devices and mounts before and after.
function(quilvorn_gtest target)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${target} ${ARG_SOURCES})
  quilvorn_target(${target})
  target_link_libraries(${target} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  gtest_discover_tests(${target}
    PROPERTIES LABELS "${ARG_LABELS}" FIXTURES_REQUIRED quilvorn_test_media
    DISCOVERY_TIMEOUT 60)
endfunction()

# For tests added with add_test that make loop devices or simulated cards.
function(quilvorn_device_tests)
  set_tests_properties(${ARGN} PROPERTIES FIXTURES_REQUIRED quilvorn_test_media)
endfunction()
