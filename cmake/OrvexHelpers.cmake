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
