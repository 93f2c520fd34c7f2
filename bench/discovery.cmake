# The discovery service's benchmarks: answered requests per second over loopback with a
# 1,000-name access list, beside a bare ACE UDP responder. Included from bench/CMakeLists.txt.
if(TARGET agent_core_static)
  find_package(benchmark REQUIRED)
  add_executable(bench_discovery ${CMAKE_CURRENT_LIST_DIR}/bench_discovery.cpp)
  target_link_libraries(bench_discovery PRIVATE agent_core_static benchmark::benchmark)
endif()

# The same two side by side in alternating rounds, with pinned threads and batched requesters.
if(TARGET agent_core_static)
  find_package(Threads REQUIRED)
  add_executable(bench_discovery_rounds ${CMAKE_CURRENT_LIST_DIR}/bench_discovery_rounds.cpp)
  target_link_libraries(bench_discovery_rounds PRIVATE agent_core_static Threads::Threads)
endif()
