# Package scale: load, pass and write of many small resources, many listings, a large package.
add_executable(package_bench ${CMAKE_CURRENT_SOURCE_DIR}/package_bench.cpp)
target_link_libraries(package_bench PRIVATE test_support dbpf benchmark::benchmark)
