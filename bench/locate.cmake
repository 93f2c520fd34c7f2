# The whole-call benchmark: LocaterStart on generated projects of 1 to 64 MiB beside the chunk
# coder on the same bytes, with the call's peak memory. Included from bench/CMakeLists.txt.
add_executable(bench_locate
  ${CMAKE_CURRENT_LIST_DIR}/bench_locate.cpp
  ${CMAKE_CURRENT_LIST_DIR}/codec_corpus.cpp
)
target_include_directories(bench_locate PRIVATE ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(bench_locate PRIVATE locator_host locator_core locator_project_builder benchmark::benchmark)
