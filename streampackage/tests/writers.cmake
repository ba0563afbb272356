# Tests of the stream and container writers; sources listed one per line.
orvex_add_gtest(streampackage_writer_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/WriterTestKit.cpp
    ${CMAKE_CURRENT_LIST_DIR}/ps_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/ts_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/rtp_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/flv_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/avi_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/wav_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/mkv_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/asf_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/writer_components_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/mpeg4_test.cpp
  LIBS streampackage
  ENV "WRITERCHECK_DIR=${CMAKE_SOURCE_DIR}/testkit/writercheck" TZ=UTC)
target_compile_definitions(streampackage_writer_tests PRIVATE
  WRITERCHECK_SOURCE_DIR="${CMAKE_SOURCE_DIR}/testkit/writercheck")
add_subdirectory(${CMAKE_CURRENT_LIST_DIR}/writers_fuzz ${CMAKE_CURRENT_BINARY_DIR}/writers_fuzz)
