# Settings of every target built here, third-party code included: the debug information asked for
# (SORVANO_DEBUG_INFO) and a faster linker. Called once, before the first target.
function(sorvano_build_settings)
  if(SORVANO_DEBUG_INFO STREQUAL "none")
    add_compile_options(-g0)
  elseif(SORVANO_DEBUG_INFO STREQUAL "lines")
    add_compile_options(-g1)
  elseif(SORVANO_DEBUG_INFO STREQUAL "full")
    add_compile_options(-g)
  elseif(NOT SORVANO_DEBUG_INFO STREQUAL "")
    message(FATAL_ERROR "SORVANO_DEBUG_INFO is full, lines, none or empty, not '${SORVANO_DEBUG_INFO}'")
  endif()
  if(SORVANO_FAST_LINKER)
    include(CheckLinkerFlag)
    check_linker_flag(CXX -fuse-ld=mold SORVANO_HAVE_MOLD)
    if(SORVANO_HAVE_MOLD)
      add_link_options(-fuse-ld=mold)
    endif()
  endif()
endfunction()

# Compile settings shared by every target of ours (never by third-party code built in-tree).
function(sorvano_target_defaults target)
  target_compile_options(${target} PRIVATE -Wall -Wextra)
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR}/Sources ${PROJECT_SOURCE_DIR})
  if(SORVANO_FUZZ)
    target_compile_options(${target} PRIVATE -fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer
      -fno-sanitize-recover=undefined)
    target_link_options(${target} PUBLIC -fsanitize=address,undefined)
  elseif(SORVANO_SANITIZE)
    target_compile_options(${target} PRIVATE -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
    target_link_options(${target} PUBLIC -fsanitize=address,undefined)
  endif()
endfunction()

# sorvano_library(NAME SOURCES ... DEPS ...): a static library of one area.
function(sorvano_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  if(NOT ARG_SOURCES)
    return()  # an area whose sources have not landed yet
  endif()
  add_library(${name} STATIC ${ARG_SOURCES})
  sorvano_target_defaults(${name})
  if(ARG_DEPS)
    target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  endif()
  sorvano_unity(${name} ${ARG_SOURCES})
endfunction()

# Compiles a target's sources in units of several files: most of what a file costs is the headers it
# shares with its neighbours (Qt's above all). Files that see Xlib, through its own headers or ours,
# are compiled on their own: its macros (None, Bool, Status, ...) would break the next file's headers.
function(sorvano_unity target)
  sorvano_xlib_headers(xlib_headers)
  foreach(source ${ARGN})
    get_filename_component(path ${source} ABSOLUTE)
    if(NOT path MATCHES "\\.(cpp|cc|cxx)$")
      continue()
    endif()
    file(STRINGS ${path} includes REGEX "^#include")
    foreach(line ${includes})
      if(line MATCHES "<X11/")
        set_source_files_properties(${source} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
        break()
      endif()
      foreach(header ${xlib_headers})
        if(line MATCHES "[\"/]${header}\"")
          set_source_files_properties(${source} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
          break()
        endif()
      endforeach()
    endforeach()
  endforeach()
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 16)
endfunction()

# The names of our headers that bring in Xlib, directly or through another of ours (found once).
function(sorvano_xlib_headers out)
  get_property(found GLOBAL PROPERTY SORVANO_XLIB_HEADERS SET)
  if(NOT found)
    file(GLOB_RECURSE headers CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/app/*.hpp ${PROJECT_SOURCE_DIR}/Sources/*.hpp)
    set(names)
    set(pending)
    foreach(header ${headers})
      file(STRINGS ${header} lines REGEX "^#include <X11/")
      if(lines)
        get_filename_component(name ${header} NAME)
        list(APPEND names ${name})
      else()
        list(APPEND pending ${header})
      endif()
    endforeach()
    set(grew TRUE)
    while(grew)
      set(grew FALSE)
      set(still)
      foreach(header ${pending})
        file(STRINGS ${header} lines REGEX "^#include \"")
        set(sees FALSE)
        foreach(name ${names})
          if(lines MATCHES "[\"/]${name}\"")
            set(sees TRUE)
          endif()
        endforeach()
        if(sees)
          get_filename_component(name ${header} NAME)
          list(APPEND names ${name})
          set(grew TRUE)
        else()
          list(APPEND still ${header})
        endif()
      endforeach()
      set(pending ${still})
    endwhile()
    set_property(GLOBAL PROPERTY SORVANO_XLIB_HEADERS ${names})
  endif()
  get_property(names GLOBAL PROPERTY SORVANO_XLIB_HEADERS)
  set(${out} ${names} PARENT_SCOPE)
endfunction()

# sorvano_test(NAME SOURCES ... DEPS ... [LABELS ...] [TIMEOUT s] [PROCESSORS n] [BUSY suite=n ...]
# [ENV VAR=VALUE ...] [EACH_TEST suite ...] [QT]): a GoogleTest program run by CTest, one process per
# suite. TIMEOUT is that of one test (300 s by default). PROCESSORS says how many processors each of the program's tests
# keeps busy while it runs (real recognitions, say); BUSY says it of single suites (a parameterised
# suite by its full name, e.g. ShellEnd/EndDuringRecognition). A test that says nothing mostly waits on
# servers and the programs it starts: the runner counts it as half a processor (see SorvanoSuites.cmake).
# Suites named in EACH_TEST run one process per test: for suites whose tests fork children that must
# not inherit what the suite's earlier tests left in the process. QT links the Qt test main (a
# QApplication on a private X server) instead of GoogleTest's own main and runs moc over the sources.
function(sorvano_test name)
  cmake_parse_arguments(ARG "QT" "TIMEOUT;PROCESSORS" "SOURCES;DEPS;LABELS;ENV;EACH_TEST;BUSY" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  sorvano_target_defaults(${name})
  # A test program is one large file, built in two trees and run for seconds: full optimisation of
  # its own code costs more build time than it saves. The code under test keeps the build type's.
  target_compile_options(${name} PRIVATE $<$<CONFIG:RelWithDebInfo,Release>:-O1>)
  if(ARG_QT)
    set_target_properties(${name} PROPERTIES AUTOMOC ON)
    set(main sorvano_qttestmain)
  else()
    set(main GTest::gtest_main)
  endif()
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} sorvano_testsupport GTest::gtest GTest::gmock ${main})
  # The waits of a test end once what they wait on stops getting on (tests/support/Progress.hpp), not
  # at a time: CTest's time only ends a test that hangs without waiting on anything, and a test that
  # gets on, however slowly, stays well inside it. A sanitizer tree's programs run two to three times
  # slower: twice the time there.
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  if(SORVANO_SANITIZE)
    math(EXPR ARG_TIMEOUT "${ARG_TIMEOUT} * 2")
  endif()
  # Once the program is built, its suites become CTest tests (see SorvanoSuites.cmake), run from
  # the build folder.
  set(environment SORVANO_SOURCE_DIR=${PROJECT_SOURCE_DIR} SORVANO_BUILD_DIR=${PROJECT_BINARY_DIR} GGML_NO_BACKTRACE=1
    ${ARG_ENV})
  sorvano_environment_guard(${name} modification)
  set(settings ${CMAKE_CURRENT_BINARY_DIR}/${name}_suite_settings.cmake)
  set(suites ${CMAKE_CURRENT_BINARY_DIR}/${name}_suites.cmake)
  file(GENERATE OUTPUT ${settings} CONTENT
"set(PROGRAM [==[$<TARGET_FILE:${name}>]==])
set(OUTPUT [==[${suites}]==])
set(WORKING_DIRECTORY [==[${PROJECT_BINARY_DIR}]==])
set(TIMEOUT ${ARG_TIMEOUT})
set(PROCESSORS [==[${ARG_PROCESSORS}]==])
set(BUSY [==[${ARG_BUSY}]==])
set(ENVIRONMENT [==[${environment}]==])
set(ENVIRONMENT_MODIFICATION [==[${modification}]==])
set(LABELS [==[${ARG_LABELS}]==])
set(EACH_TEST [==[${ARG_EACH_TEST}]==])
")
  # Written again whenever the program, its settings here or the script change.
  add_custom_command(OUTPUT ${suites}
    COMMAND ${CMAKE_COMMAND} -D SETTINGS=${settings} -P ${PROJECT_SOURCE_DIR}/cmake/SorvanoSuites.cmake
    DEPENDS ${name} ${settings} ${PROJECT_SOURCE_DIR}/cmake/SorvanoSuites.cmake VERBATIM)
  add_custom_target(${name}_suites ALL DEPENDS ${suites})
  set(include_file ${CMAKE_CURRENT_BINARY_DIR}/${name}_include.cmake)
  file(WRITE ${include_file} "if(EXISTS [==[${suites}]==])\n  include([==[${suites}]==])\n"
    "else()\n  add_test(${name}_NOT_BUILT ${name}_NOT_BUILT)\nendif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${include_file})
endfunction()

# Runs the test program `target` under CTest with the environment guard preloaded
# (tests/support/EnvironmentGuard): a change of its environment while a second thread runs ends it
# at once, saying what changed, instead of now and then freeing the environment under a reader.
# Sets `out` to the CTest ENVIRONMENT_MODIFICATION that does it, after any preload from outside.
# A sanitizer runtime that is a shared library of its own (gcc's) must come first of all, so such a
# tree runs without the guard; clang links its runtime into the program, which always comes first.
function(sorvano_environment_guard target out)
  set(${out} "" PARENT_SCOPE)
  if(NOT TARGET sorvano-test-environment-guard)
    return()
  endif()
  if(SORVANO_SANITIZE AND NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    return()
  endif()
  add_dependencies(${target} sorvano-test-environment-guard)
  set(${out} "LD_PRELOAD=path_list_append:$<TARGET_FILE:sorvano-test-environment-guard>" PARENT_SCOPE)
endfunction()

# sorvano_tool(NAME SOURCES ... DEPS ...): a command-line front end.
function(sorvano_tool name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  sorvano_target_defaults(${name})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS})
  install(TARGETS ${name} RUNTIME DESTINATION bin)
  set_property(GLOBAL APPEND PROPERTY SORVANO_PROGRAMS ${name})
endfunction()

# The *Tests.cpp files of the calling folder become one test program, <prefix>_tests, compiled as one
# unit: the suites of a folder share their headers and template instantiations, which is most of what a
# test file costs to build, and the folder links once.
# Files named in APART (stems, e.g. ContextToolTests) become programs of their own, <prefix>_<stem>:
# for suites whose program-wide set-up (a gtest Environment) the folder's other suites must not get.
# File-local helpers of one folder share a unit, so they need names that differ between its files, and
# the unit reads the headers named in FIRST before any file: Xlib's macros (False, None, KeyPress, ...)
# break Qt headers that come after them. Takes the options of sorvano_test.
function(sorvano_test_folder prefix)
  cmake_parse_arguments(ARG "QT" "TIMEOUT;PROCESSORS" "DEPS;LABELS;ENV;APART;FIRST;EACH_TEST;BUSY" ${ARGN})
  file(GLOB files CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*Tests.cpp)
  set(extra)
  if(ARG_QT)
    list(APPEND extra QT)
  endif()
  if(ARG_TIMEOUT)
    list(APPEND extra TIMEOUT ${ARG_TIMEOUT})
  endif()
  if(ARG_PROCESSORS)
    list(APPEND extra PROCESSORS ${ARG_PROCESSORS})
  endif()
  if(ARG_LABELS)
    list(APPEND extra LABELS ${ARG_LABELS})
  endif()
  if(ARG_ENV)
    list(APPEND extra ENV ${ARG_ENV})
  endif()
  if(ARG_EACH_TEST)
    list(APPEND extra EACH_TEST ${ARG_EACH_TEST})
  endif()
  if(ARG_BUSY)
    list(APPEND extra BUSY ${ARG_BUSY})
  endif()
  set(together)
  foreach(file ${files})
    get_filename_component(stem ${file} NAME_WE)
    if(stem IN_LIST ARG_APART)
      sorvano_test(${prefix}_${stem} SOURCES ${file} DEPS ${ARG_DEPS} ${extra})
    else()
      list(APPEND together ${file})
    endif()
  endforeach()
  if(together)
    sorvano_test(${prefix}_tests SOURCES ${together} DEPS ${ARG_DEPS} ${extra})
    set_target_properties(${prefix}_tests PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 0)
    if(ARG_FIRST)
      list(TRANSFORM ARG_FIRST PREPEND "#include <")
      list(TRANSFORM ARG_FIRST APPEND ">")
      list(JOIN ARG_FIRST "\n" prelude)
      set_target_properties(${prefix}_tests PROPERTIES UNITY_BUILD_CODE_BEFORE_INCLUDE "${prelude}")
    endif()
  endif()
endfunction()

# Adds every subfolder of the calling folder that has a CMakeLists.txt.
function(sorvano_add_subfolders)
  file(GLOB entries LIST_DIRECTORIES true ${CMAKE_CURRENT_SOURCE_DIR}/*)
  foreach(dir ${entries})
    if(IS_DIRECTORY ${dir} AND EXISTS ${dir}/CMakeLists.txt)
      add_subdirectory(${dir})
    endif()
  endforeach()
endfunction()
