# The sweep's benchmark: locate-hosts --sweep over a /24 of 254 services under ace_netsvcs in
# network namespaces of their own (run as root). It stands up the fleet of the sweep's tests,
# so it needs the test suites as well. Included from bench/CMakeLists.txt.
if(TARGET agent_fleet)
  find_package(nlohmann_json 3 REQUIRED)
  add_executable(bench_sweep ${CMAKE_CURRENT_LIST_DIR}/bench_sweep.cpp)
  target_link_libraries(bench_sweep PRIVATE agent_fleet nlohmann_json::nlohmann_json
                                            benchmark::benchmark)
  target_compile_definitions(bench_sweep PRIVATE
    AGENT_PLUGIN="$<TARGET_FILE:agent_locator>"
    AGENT_LOCATE_HOSTS="$<TARGET_FILE:locate-hosts>")
  add_dependencies(bench_sweep agent_locator locate-hosts)
endif()
