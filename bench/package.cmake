# Package scale: load, pass and write of many small resources, many listings, a large package.
add_executable(package_bench ${CMAKE_CURRENT_SOURCE_DIR}/package_bench.cpp)
target_link_libraries(package_bench PRIVATE test_support dbpf benchmark::benchmark)
# A package of game-like resources for the scripts (bench/tool_vs_gzip.sh).
add_executable(make_game_package ${CMAKE_CURRENT_SOURCE_DIR}/make_game_package.cpp)
target_link_libraries(make_game_package PRIVATE test_support)
