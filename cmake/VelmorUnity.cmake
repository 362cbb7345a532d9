# velmor_unity_build(target [BATCH n])
# Compiles the target's sources in batches (CMake's unity build): files that share heavy
# headers (Asio, nlohmann, GTK, GoogleTest) then parse them and instantiate their templates
# once a batch instead of once a file. Names at file scope, anonymous namespaces included,
# must differ between the files of one target.
function(velmor_unity_build target)
  cmake_parse_arguments(U "" "BATCH" "" ${ARGN})
  if(NOT U_BATCH)
    set(U_BATCH 8)
  endif()
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${U_BATCH})
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # A batch includes its .cpp files, so g++ takes their anonymous-namespace types for a
    # header's and warns about each use of one in a template: no fault in a .cpp.
    target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
  endif()
endfunction()
