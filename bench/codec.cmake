# Codec throughput: try_compress and decompress beside zlib level 9, LZ4 and memcpy, on a corpus of local files.
# LZ4 (liblz4, a yardstick for the decoder) is optional: without it those columns read 0.
find_package(ZLIB REQUIRED)
add_executable(codec_bench ${CMAKE_CURRENT_SOURCE_DIR}/codec_bench.cpp)
target_link_libraries(codec_bench PRIVATE codec benchmark::benchmark ZLIB::ZLIB)
find_path(LZ4_INCLUDE_DIR NAMES lz4hc.h)
find_library(LZ4_LIBRARY NAMES lz4)
if(LZ4_INCLUDE_DIR AND LZ4_LIBRARY)
  target_include_directories(codec_bench PRIVATE ${LZ4_INCLUDE_DIR})
  target_link_libraries(codec_bench PRIVATE ${LZ4_LIBRARY})
  target_compile_definitions(codec_bench PRIVATE COMPRESSIFY_BENCH_LZ4)
else()
  message(STATUS "liblz4 not found: codec_bench runs without the LZ4 yardstick")
endif()
