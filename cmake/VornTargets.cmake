# vorn_library(<name> [TARGET t] [DEPS ...] [PCH ...]): the static library vorn-<name> (or t) from every .cpp below the current
# folder except main.cpp; headers are included as "<name>/file.h" from src/.
function(vorn_library name)
  cmake_parse_arguments(A "" "TARGET" "DEPS;PCH" ${ARGN})
  set(t vorn-${name})
  if(A_TARGET)
    set(t ${A_TARGET})
  endif()
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*.cpp")
  list(FILTER srcs EXCLUDE REGEX "/main\\.cpp$")
  if(srcs)
    add_library(${t} STATIC ${srcs})
    target_include_directories(${t} PUBLIC "${PROJECT_SOURCE_DIR}/src")
    target_link_libraries(${t} PUBLIC ${A_DEPS})
    if(A_PCH)
      target_precompile_headers(${t} PRIVATE ${A_PCH})
    endif()
  else()
    add_library(${t} INTERFACE)
    target_include_directories(${t} INTERFACE "${PROJECT_SOURCE_DIR}/src")
    target_link_libraries(${t} INTERFACE ${A_DEPS})
  endif()
endfunction()

# vorn_tests(<name> DEPS ... [SHARDS n]): one GoogleTest binary from every .cpp below the current
# folder, registered with CTest as n shards that run side by side.
function(vorn_tests name)
  cmake_parse_arguments(A "" "SHARDS" "DEPS" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*.cpp")
  if(NOT srcs)
    return()
  endif()
  if(NOT A_SHARDS)
    set(A_SHARDS 1)
  endif()
  set(bin vorn-${name}-tests)
  add_executable(${bin} ${srcs})
  target_link_libraries(${bin} PRIVATE ${A_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_include_directories(${bin} PRIVATE "${PROJECT_SOURCE_DIR}/tests")
  # GCC 12 at -O2/-O3 reports out-of-bounds and overlap in std::string and std::vector copies inlined
  # into test bodies that cannot happen (its flow analysis of libstdc++); the library code builds
  # clean with them on.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
    target_compile_options(${bin} PRIVATE
      $<$<NOT:$<CONFIG:Debug>>:-Wno-restrict -Wno-array-bounds -Wno-maybe-uninitialized>)
  endif()
  set(env "VORN_TEST_DATA=${PROJECT_SOURCE_DIR}/tests/data"
          "VORN_NODE_BIN=$<TARGET_FILE:vorn-node>"
          "VORN_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
  math(EXPR last "${A_SHARDS} - 1")
  foreach(i RANGE ${last})
    add_test(NAME ${name}.${i} COMMAND ${bin})
    set_tests_properties(${name}.${i} PROPERTIES
      ENVIRONMENT "${env};GTEST_TOTAL_SHARDS=${A_SHARDS};GTEST_SHARD_INDEX=${i}")
  endforeach()
endfunction()
