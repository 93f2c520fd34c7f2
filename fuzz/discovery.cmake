# The discovery service's fuzz target, built when the service is (it needs ACE); included by
# fuzz/CMakeLists.txt. It links the service's sources as the unit tests do.
if(TARGET agent_core_static)
  add_executable(fuzz_discovery ${CMAKE_CURRENT_LIST_DIR}/fuzz_discovery.cpp)
  target_link_libraries(fuzz_discovery PRIVATE agent_core_static)
  target_link_options(fuzz_discovery PRIVATE -fsanitize=fuzzer)
endif()
