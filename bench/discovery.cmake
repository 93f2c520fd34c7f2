# The discovery service's benchmark: answered requests per second over loopback with a
# 1,000-name access list, beside a bare ACE UDP responder. Included from bench/CMakeLists.txt.
if(TARGET agent_core_static)
  find_package(benchmark REQUIRED)
  add_executable(bench_discovery ${CMAKE_CURRENT_LIST_DIR}/bench_discovery.cpp)
  target_link_libraries(bench_discovery PRIVATE agent_core_static benchmark::benchmark)
endif()
