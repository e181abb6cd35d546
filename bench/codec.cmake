# Codec throughput: try_compress and decompress_data beside zlib level 9 and memcpy, on a corpus of local files.
find_package(ZLIB REQUIRED)
add_executable(codec_bench ${CMAKE_CURRENT_SOURCE_DIR}/codec_bench.cpp)
target_link_libraries(codec_bench PRIVATE codec benchmark::benchmark ZLIB::ZLIB)
