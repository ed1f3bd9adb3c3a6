# Unity batches: a target's files compiled TOLK_UNITY_BATCH at a time, each
# batch one generated file that includes them. Most of a file's compile time
# went to what every file of a folder shares (asio's and the JSON reader's
# headers, the same coroutine frames and templates generated again per file):
# src/session's 42 files took 133 CPU-s in batches of 7 and 101 in batches of
# 14 (44 CPU-s apart for nine of them against 15 together). A batch of 16 stays
# near 1.5 GB of compiler memory, so ninja's default jobs on a two-core
# machine still fit. CMake's own UNITY_BUILD names each file by its absolute
# path, so every clone would miss the compiler cache; these batches name them
# relative to the batch, as the build folder sits in the checkout. 0 or 1:
# one object per file.
set(TOLK_UNITY_BATCH 16 CACHE STRING "source files per unity batch (0 or 1: none)")
# tolk_unity(TARGET): batches TARGET's C++ files from the checkout
# (TOLK_UNITY_ROOT, by default the top source folder). A file with the source
# property SKIP_UNITY_BUILD_INCLUDE keeps its own object.
function(tolk_unity target)
  if(TOLK_UNITY_BATCH LESS 2)
    return()
  endif()
  get_target_property(sources ${target} SOURCES)
  set(kept)
  set(batched)
  foreach(source IN LISTS sources)
    get_filename_component(path ${source} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
    get_source_file_property(skip ${source} SKIP_UNITY_BUILD_INCLUDE)
    if(TOLK_UNITY_ROOT)
      cmake_path(IS_PREFIX TOLK_UNITY_ROOT ${path} NORMALIZE in_checkout)
    else()
      cmake_path(IS_PREFIX CMAKE_SOURCE_DIR ${path} NORMALIZE in_checkout)
    endif()
    cmake_path(IS_PREFIX CMAKE_BINARY_DIR ${path} NORMALIZE in_build)
    if(path MATCHES "\\.cpp$" AND in_checkout AND NOT in_build AND NOT skip)
      list(APPEND batched ${path})
    else()
      list(APPEND kept ${source})
    endif()
  endforeach()
  list(LENGTH batched count)
  if(count LESS 2)
    return()
  endif()
  # As many batches as the size asks, their files shared out evenly.
  math(EXPR batches "(${count} + ${TOLK_UNITY_BATCH} - 1) / ${TOLK_UNITY_BATCH}")
  set(dir ${CMAKE_CURRENT_BINARY_DIR}/${target}_unity)
  set(batch_files)
  foreach(index RANGE 1 ${batches})
    set(content "")
    math(EXPR first "(${index} - 1) * ${count} / ${batches}")
    math(EXPR end "${index} * ${count} / ${batches}")
    math(EXPR last "${end} - 1")
    foreach(i RANGE ${first} ${last})
      list(GET batched ${i} path)
      file(RELATIVE_PATH relative ${dir} ${path})
      string(APPEND content "#include \"${relative}\"\n")
    endforeach()
    file(CONFIGURE OUTPUT ${dir}/batch_${index}.cpp CONTENT "${content}" @ONLY)
    list(APPEND batch_files ${dir}/batch_${index}.cpp)
  endforeach()
  # Batches left from a larger count go, so the folder holds only what builds.
  file(GLOB earlier ${dir}/batch_*.cpp)
  list(REMOVE_ITEM earlier ${batch_files})
  if(earlier)
    file(REMOVE ${earlier})
  endif()
  # g++ warns of a type from a file-local namespace inside a coroutine's frame
  # only when that file is not the one compiled, as in a batch.
  set_source_files_properties(${batch_files} PROPERTIES COMPILE_OPTIONS $<$<CXX_COMPILER_ID:GNU>:-Wno-subobject-linkage>)
  set_property(TARGET ${target} PROPERTY SOURCES ${kept} ${batch_files})
endfunction()
