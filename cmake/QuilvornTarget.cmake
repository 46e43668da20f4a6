# One place for the language level and the warnings of every target. Warnings are errors with
# QUILVORN_WERROR (the dev and asan presets, and so CI): a newer compiler's new warnings then
# stop the developer, not someone who only builds the program.
function(quilvorn_target target)
  target_compile_features(${target} PUBLIC cxx_std_20)
  set_target_properties(${target} PROPERTIES CXX_EXTENSIONS OFF)
  target_compile_options(${target} PRIVATE
    $<$<COMPILE_LANGUAGE:CXX>:-Wall -Wextra -Wpedantic -Wshadow>
    $<$<COMPILE_LANGUAGE:C>:-Wall -Wextra>
    $<$<BOOL:${QUILVORN_WERROR}>:-Werror>)
endfunction()

# Tests carry the label "unit" when they need nothing of the machine (a normal user runs them
# with `ctest -L unit`), or "device" when they need root for loop devices, FUSE or mounts, and
# the name of their folder (a directory label). Device tests require the quilvorn_test_media
# fixture: CTest sweeps leftover media of killed test processes before and after them.
function(quilvorn_test_properties kind)
  set(properties LABELS ${kind})
  if(kind STREQUAL "device")
    list(APPEND properties FIXTURES_REQUIRED quilvorn_test_media)
  elseif(NOT kind STREQUAL "unit")
    message(FATAL_ERROR "tests are of kind unit or device, not ${kind}")
  endif()
  set(quilvorn_test_properties ${properties} PARENT_SCOPE)
endfunction()

# One GoogleTest program of kind "unit" or "device" whose cases CTest discovers.
function(quilvorn_gtest target kind)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${target} ${ARG_SOURCES})
  quilvorn_target(${target})
  target_link_libraries(${target} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock)
  quilvorn_test_properties(${kind})
  gtest_discover_tests(${target}
    PROPERTIES ${quilvorn_test_properties}
    DISCOVERY_TIMEOUT 60)
endfunction()

# The GoogleTest programs of one test folder: every *_test.cpp there joins <folder>_tests
# ("unit"), except the files named in DEVICE, which join <folder>_device_tests ("device").
# MAIN names a main() of the folder's own instead of GoogleTest's.
function(quilvorn_gtest_folder folder)
  cmake_parse_arguments(ARG "" "MAIN" "DEVICE;LIBS" ${ARGN})
  set_property(DIRECTORY PROPERTY LABELS ${folder})
  file(GLOB unit_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  set(device_sources)
  foreach(file IN LISTS ARG_DEVICE)
    set(path ${CMAKE_CURRENT_SOURCE_DIR}/${file})
    if(NOT path IN_LIST unit_sources)
      message(FATAL_ERROR "${file}, named as a device test, is no *_test.cpp of ${folder}")
    endif()
    list(REMOVE_ITEM unit_sources ${path})
    list(APPEND device_sources ${path})
  endforeach()
  if(ARG_MAIN)
    set(main ${CMAKE_CURRENT_SOURCE_DIR}/${ARG_MAIN})
  else()
    set(main)
    list(APPEND ARG_LIBS GTest::gtest_main)
  endif()
  if(unit_sources)
    quilvorn_gtest(${folder}_tests unit SOURCES ${unit_sources} ${main} LIBS ${ARG_LIBS})
  endif()
  if(device_sources)
    quilvorn_gtest(${folder}_device_tests device SOURCES ${device_sources} ${main} LIBS ${ARG_LIBS})
  endif()
endfunction()
