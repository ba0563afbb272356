# orvex_add_gtest(NAME SOURCES src... [LIBS lib...] [ENV VAR=value...] [LABELS l...])
# One test program per module area; every TEST in it becomes a ctest test.
function(orvex_add_gtest name)
  cmake_parse_arguments(A "" "" "SOURCES;LIBS;ENV;LABELS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_LIBS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads
    testkit_tempdir testkit_tsan_app testkit_lsan)
  orvex_test_suppressions(${name})
  set(props "")
  if(A_ENV)
    # Run through env(1): a list of VAR=value does not survive test discovery as a property.
    set_property(TARGET ${name} PROPERTY CROSSCOMPILING_EMULATOR env ${A_ENV})
  endif()
  if(A_LABELS)
    list(APPEND props LABELS "${A_LABELS}")
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST NO_PRETTY_VALUES
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
    PROPERTIES ${props} TIMEOUT 600)
endfunction()

# orvex_add_fuzzer(NAME SOURCES src... [LIBS lib...] CORPUS dir)
# Normal build: a plain program that replays the corpus, run by ctest.
# -DFUZZ=ON with clang: a libFuzzer binary (see scripts/fuzz.sh).
function(orvex_add_fuzzer name)
  cmake_parse_arguments(A "" "CORPUS" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_LIBS} Threads::Threads)
  # Where scripts/fuzz.sh finds the program and its seed corpus.
  file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/fuzz-targets/${name} CONTENT "$<TARGET_FILE:${name}>\n${A_CORPUS}\n")
  if(FUZZ)
    target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  else()
    target_link_libraries(${name} PRIVATE orvex_fuzz_replay)
    orvex_test_suppressions(${name})
    add_test(NAME ${name}_corpus COMMAND ${name} ${A_CORPUS})
  endif()
endfunction()

# orvex_test_suppressions(TARGET): under ThreadSanitizer the program carries testkit/tsan/tsan.supp
# and its options for uninstrumented system libraries; a station program also the annotations of
# Qt's synchronisation (testkit/tsan/QtSync.cpp).
function(orvex_test_suppressions name)
  if(SANITIZE MATCHES "thread")
    target_link_libraries(${name} PRIVATE testkit_tsan)
    if(CMAKE_CURRENT_SOURCE_DIR MATCHES "/station(/|$)")
      target_link_libraries(${name} PRIVATE testkit_tsan_qt ${CMAKE_DL_LIBS})
    endif()
  endif()
endfunction()

# orvex_without_vptr_check(PROGRAM): under the undefined-behaviour checker, PROGRAM and copies of the
# static libraries of this tree it links are built without its dynamic-type check; every other user
# of those libraries keeps the check. The check proves an object's type through a pipe: in a program
# whose descriptor table is full, every type it has not checked before then reads as a wrong one and
# ends the program. The copies are made in the top folder once every target is defined.
function(orvex_without_vptr_check program)
  if(SANITIZE MATCHES "undefined")
    # A deferred call reads its arguments when it runs: the name goes in as text.
    cmake_language(EVAL CODE "cmake_language(DEFER DIRECTORY [[${CMAKE_SOURCE_DIR}]] CALL _orvex_novptr_program [[${program}]])")
  endif()
endfunction()

function(_orvex_novptr_program program)
  _orvex_novptr_links(${program} ${program} LINK_LIBRARIES)
  target_compile_options(${program} PRIVATE -fno-sanitize=vptr)
endfunction()

# Sets the link property of target to that of from, each library of this tree in it replaced by its
# copy.
function(_orvex_novptr_links target from property)
  get_target_property(items ${from} ${property})
  if(NOT items)
    return()
  endif()
  set(result "")
  foreach(item IN LISTS items)
    set(name "${item}")
    if(item MATCHES "^\\$<LINK_ONLY:([^$<>]+)>$")
      set(name "${CMAKE_MATCH_1}")
    endif()
    _orvex_novptr_import(${name})
    if(TARGET "${name}")
      _orvex_novptr_copy(${name} copy)
      string(REPLACE "${name}" "${copy}" item "${item}")
    endif()
    list(APPEND result "${item}")
  endforeach()
  set_property(TARGET ${target} PROPERTY ${property} "${result}")
endfunction()

# A package's imported target (Pkg::Name) is seen only below the folder that found the package: the
# copies, made in the top folder, find it again here, as Pkg or pkg.
function(_orvex_novptr_import name)
  if(TARGET "${name}" OR NOT name MATCHES "^([A-Za-z0-9_]+)::")
    return()
  endif()
  set(package ${CMAKE_MATCH_1})
  string(TOLOWER ${package} lower)
  foreach(p IN ITEMS ${package} ${lower})
    if(NOT TARGET "${name}")
      find_package(${p} QUIET)
    endif()
  endforeach()
  if(NOT TARGET "${name}")
    message(FATAL_ERROR "orvex_without_vptr_check: ${name} is not seen in the top folder; find its package there")
  endif()
endfunction()

# The copy of a static or interface library of this tree (made on first use), else the name itself.
function(_orvex_novptr_copy name out)
  get_target_property(aliased ${name} ALIASED_TARGET)
  if(aliased)
    set(name ${aliased})
  endif()
  get_target_property(imported ${name} IMPORTED)
  get_target_property(type ${name} TYPE)
  if(imported OR NOT type MATCHES "^(STATIC|INTERFACE)_LIBRARY$")
    set(${out} ${name} PARENT_SCOPE)
    return()
  endif()
  set(copy ${name}_novptr)
  set(${out} ${copy} PARENT_SCOPE)
  if(TARGET ${copy})
    return()
  endif()
  if(type STREQUAL "STATIC_LIBRARY")
    get_target_property(dir ${name} SOURCE_DIR)
    get_target_property(sources ${name} SOURCES)
    set(absolute "")
    foreach(s IN LISTS sources)
      if(IS_ABSOLUTE "${s}" OR s MATCHES "^\\$<")
        list(APPEND absolute "${s}")
      else()
        list(APPEND absolute "${dir}/${s}")
      endif()
    endforeach()
    add_library(${copy} STATIC EXCLUDE_FROM_ALL ${absolute})
    # The original's own settings, its folder's options included, in place of this folder's.
    foreach(p INCLUDE_DIRECTORIES COMPILE_DEFINITIONS COMPILE_OPTIONS COMPILE_FEATURES)
      get_target_property(v ${name} ${p})
      if(NOT v)
        set(v "")
      endif()
      set_property(TARGET ${copy} PROPERTY ${p} "${v}")
    endforeach()
    target_compile_options(${copy} PRIVATE -fno-sanitize=vptr)
    _orvex_novptr_links(${copy} ${name} LINK_LIBRARIES)
  else()
    add_library(${copy} INTERFACE)
  endif()
  foreach(p INTERFACE_INCLUDE_DIRECTORIES INTERFACE_SYSTEM_INCLUDE_DIRECTORIES INTERFACE_COMPILE_DEFINITIONS
            INTERFACE_COMPILE_OPTIONS INTERFACE_COMPILE_FEATURES INTERFACE_LINK_OPTIONS)
    get_target_property(v ${name} ${p})
    if(v)
      set_property(TARGET ${copy} PROPERTY ${p} "${v}")
    endif()
  endforeach()
  _orvex_novptr_links(${copy} ${name} INTERFACE_LINK_LIBRARIES)
endfunction()
