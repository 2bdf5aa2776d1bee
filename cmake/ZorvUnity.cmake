# Unity builds: a target's sources compiled in batches, one generated file per
# batch that includes a run of sources in path order. Most of a unit's compile time
# goes to the same Asio, Boost and JSON headers, parsed once per batch here.
# The generated files name the sources by paths relative to themselves, so a
# clone in another folder makes the same files and hits the compiler cache.
# A source with compile properties of its own, or one listed in
# ZORV_UNITY_ALONE (names its anonymous namespace shares with a neighbour),
# is compiled alone. -DZORV_UNITY=OFF compiles every source alone.
option(ZORV_UNITY "Compile each target's sources in batches" ON)
set(ZORV_UNITY_BATCH 8 CACHE STRING "Sources per unity batch")
set(ZORV_UNITY_ALONE
    src/cache/module.cpp src/queue/backends/redis.cpp src/queue/backends/memory.cpp
    tests/cpp/cache_module_test.cpp tests/cpp/queue_manager_test.cpp tests/cpp/queue_memory_test.cpp
    tests/cpp/queue_redis_test.cpp
    CACHE STRING "Sources, relative to the top folder, that a unity build compiles alone")

function(zorv_unity target)
  if(NOT ZORV_UNITY)
    return()
  endif()
  get_target_property(srcs ${target} SOURCES)
  get_target_property(target_dir ${target} SOURCE_DIR)
  set(unity_dir ${CMAKE_BINARY_DIR}/unity/${target})
  set(kept)
  set(batched)
  foreach(src ${srcs})
    if(NOT IS_ABSOLUTE ${src})
      set(src ${target_dir}/${src})
    endif()
    file(RELATIVE_PATH rel ${ZORV_TOP} ${src})
    get_source_file_property(defs ${src} COMPILE_DEFINITIONS)
    get_source_file_property(opts ${src} COMPILE_OPTIONS)
    if(NOT src MATCHES "\\.cpp$" OR defs OR opts OR rel IN_LIST ZORV_UNITY_ALONE)
      list(APPEND kept ${src})
    else()
      list(APPEND batched ${src})
    endif()
  endforeach()
  # In path order, so that a folder's sources share batches.
  list(SORT batched)
  set(n 0)
  set(i 0)
  set(content "")
  set(firsts)
  foreach(src ${batched})
    if(i EQUAL 0)
      list(APPEND firsts ${src})
    endif()
    file(RELATIVE_PATH inc ${unity_dir} ${src})
    string(APPEND content "#include \"${inc}\"\n")
    math(EXPR i "${i} + 1")
    if(i EQUAL ZORV_UNITY_BATCH)
      zorv_unity_write(${unity_dir}/unity_${n}.cpp "${content}")
      math(EXPR n "${n} + 1")
      set(i 0)
      set(content "")
    endif()
  endforeach()
  if(NOT content STREQUAL "")
    zorv_unity_write(${unity_dir}/unity_${n}.cpp "${content}")
  endif()
  # Each batch where its first source was: the link order, and so the order
  # in which the tests run, stays what it is without batches.
  set(ordered)
  foreach(src ${srcs})
    if(NOT IS_ABSOLUTE ${src})
      set(src ${target_dir}/${src})
    endif()
    if(src IN_LIST kept)
      list(APPEND ordered ${src})
    else()
      list(FIND firsts ${src} k)
      if(k GREATER -1)
        list(APPEND ordered ${unity_dir}/unity_${k}.cpp)
      endif()
    endif()
  endforeach()
  set(kept ${ordered})
  set_property(TARGET ${target} PROPERTY SOURCES ${kept})
  # Types of one source's anonymous namespace held by another's coroutine
  # frames: harmless in a batch.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
  endif()
endfunction()

# Rewritten only when it changes, so that a new configure rebuilds nothing.
function(zorv_unity_write path content)
  set(old "")
  if(EXISTS ${path})
    file(READ ${path} old)
  endif()
  if(NOT old STREQUAL content)
    file(WRITE ${path} "${content}")
  endif()
endfunction()
