# Precompiled headers for the targets whose sources nearly all include Qt Widgets, QtTest,
# GoogleTest or CLI11: parsing those headers once per target (once per folder for the test
# programs, which share one) instead of once per source takes a quarter to a half off the time
# of compiling each such source. The headers are the libraries' and the standard library's,
# never the project's, and warnings in them are off as in any system header. A source that
# forgets to include one of them would still compile here: clang-tidy (cmake/check-tidy.sh) and
# the package build compile the program's sources without them.
option(QUILVORN_PCH "Precompile the Qt, GoogleTest and CLI11 headers of the heavy targets" OFF)

# A compiler launcher (ccache) cannot cache a compile that reads a precompiled header unless
# told to be lenient, and its cached objects beat precompiled headers: such builds go without.
if(QUILVORN_PCH AND CMAKE_CXX_COMPILER_LAUNCHER)
  message(STATUS "QUILVORN_PCH: off, the build goes through ${CMAKE_CXX_COMPILER_LAUNCHER}")
  set(QUILVORN_PCH OFF)
endif()

set(quilvorn_pch_std <algorithm> <filesystem> <fstream> <functional> <memory> <optional>
  <string> <vector>)
set(quilvorn_pch_qt_widgets <QCheckBox> <QComboBox> <QDialog> <QHBoxLayout> <QLabel>
  <QLineEdit> <QObject> <QPushButton> <QString> <QTimer> <QVBoxLayout> <QWidget>)

# The headers one target precompiles, by what it is: a QtTest program, a GoogleTest program or
# library, the window's library or the command line's; none for the rest.
function(quilvorn_pch_kind target out)
  get_target_property(libs ${target} LINK_LIBRARIES)
  if(NOT libs)
    set(libs)
  endif()
  if(Qt6::Test IN_LIST libs)
    set(${out} qtest PARENT_SCOPE)
  elseif(GTest::gtest IN_LIST libs)
    set(${out} gtest PARENT_SCOPE)
  elseif(target STREQUAL "quilvorn_gui" OR target STREQUAL "quilvorn_cli")
    set(${out} ${target} PARENT_SCOPE)
  else()
    set(${out} "" PARENT_SCOPE)
  endif()
endfunction()

# The headers of one kind, as the target that makes them for its folder precompiles them.
function(quilvorn_pch_headers target kind)
  if(kind STREQUAL "qtest")
    target_precompile_headers(${target} PRIVATE
      ${quilvorn_pch_qt_widgets} <QApplication> <QTest> ${quilvorn_pch_std})
  elseif(kind STREQUAL "gtest")
    target_precompile_headers(${target} PRIVATE
      <gmock/gmock.h> <gtest/gtest.h> <map> <sstream> ${quilvorn_pch_std})
  elseif(kind STREQUAL "quilvorn_gui")
    target_precompile_headers(${target} PRIVATE ${quilvorn_pch_qt_widgets} ${quilvorn_pch_std})
  elseif(kind STREQUAL "quilvorn_cli")
    target_precompile_headers(${target} PRIVATE <CLI/CLI.hpp> ${quilvorn_pch_std})
  endif()
endfunction()

# Gives every target of dir and the folders below it its precompiled headers; called once, at
# the end of the top-level file, when all targets and their libraries are known. The test
# programs of one kind in one folder share the header the first of them makes: they have the
# same flags and definitions (QtTest's name the folder), as GCC requires; a header made with
# others is refused, and -Winvalid-pch with -Werror makes that an error, not a slow build.
function(quilvorn_precompile_all dir)
  if(NOT QUILVORN_PCH)
    return()
  endif()
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  unset(owner_qtest)
  unset(owner_gtest)
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(NOT type MATCHES "^(EXECUTABLE|STATIC_LIBRARY|SHARED_LIBRARY|OBJECT_LIBRARY)$")
      continue()
    endif()
    quilvorn_pch_kind(${target} kind)
    if(NOT kind)
      continue()
    endif()
    if(DEFINED owner_${kind})
      target_precompile_headers(${target} REUSE_FROM ${owner_${kind}})
    else()
      quilvorn_pch_headers(${target} ${kind})
      set(owner_${kind} ${target})
    endif()
    if(kind STREQUAL "qtest")
      # A test program's moc output is included by its own source; the file AUTOMOC adds is
      # empty and would only pay a second for loading the header.
      get_target_property(binary_dir ${target} BINARY_DIR)
      set_source_files_properties(${binary_dir}/${target}_autogen/mocs_compilation.cpp
        TARGET_DIRECTORY ${target} PROPERTIES SKIP_PRECOMPILE_HEADERS ON)
    endif()
  endforeach()
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(subdir IN LISTS subdirs)
    quilvorn_precompile_all(${subdir})
  endforeach()
endfunction()
