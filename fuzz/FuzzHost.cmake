# The lean host shared by the fuzz targets, their replay, the benchmarks and the fault tests; defined once
# by whichever of them comes first.
if(NOT TARGET vrx_fuzzhost)
  add_library(vrx_fuzzhost STATIC ${PROJECT_SOURCE_DIR}/fuzz/support/FuzzHost.cpp)
  target_link_libraries(vrx_fuzzhost PUBLIC vrxbeidou_static DIZOVEZ)
  target_include_directories(vrx_fuzzhost PUBLIC ${PROJECT_SOURCE_DIR})
endif()

# The fuzz targets, each one file with LLVMFuzzerTestOneInput.
set(VRX_FUZZ_TARGETS receive framing configure channel sl651)
