# Build helpers shared by every folder.
#
# Floating point is part of each unit's contract, so the arithmetic flags are
# carried by two interface targets that units, and the tests that must match
# them bit for bit, link:
#   vorn_fp_baseline: baseline x86-64, no contraction of multiply-adds
#   vorn_fp_v3:       x86-64-v3 (AVX2, FMA) with contraction
# Never -ffast-math. Which multiply-adds GCC contracts depends on the
# optimisation level (none at -O0; -O3 vectorises loops that -O2 leaves
# scalar, and contracts them differently), so both targets also pin -O2,
# after the build type's own level: Debug, Release and RelWithDebInfo
# trees compile these objects alike and give the same bits.

add_library(vorn_warnings INTERFACE)
target_compile_options(vorn_warnings INTERFACE
  $<$<COMPILE_LANGUAGE:CXX>:-Wall -Wextra -Wpedantic -Wno-unused-parameter>)

add_library(vorn_fp_baseline INTERFACE)
target_compile_options(vorn_fp_baseline INTERFACE
  $<$<COMPILE_LANGUAGE:CXX>:-O2 -march=x86-64 -mtune=generic -ffp-contract=off>)

add_library(vorn_fp_v3 INTERFACE)
target_compile_options(vorn_fp_v3 INTERFACE
  $<$<COMPILE_LANGUAGE:CXX>:-O2 -march=x86-64-v3 -mtune=generic -ffp-contract=fast>)

if(VORN_SANITIZE STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
elseif(VORN_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
elseif(NOT VORN_SANITIZE STREQUAL "")
  message(FATAL_ERROR "VORN_SANITIZE must be address, thread or empty")
endif()

# A shared library that the host loads or that a unit links. Lists
# libvorn_runtime as a load-time dependency even when nothing is imported.
function(vorn_shared_library name)
  add_library(${name} SHARED ${ARGN})
  target_link_libraries(${name} PRIVATE vorn_warnings)
  target_link_options(${name} PRIVATE -Wl,--no-undefined -Wl,-z,defs)
endfunction()

# The tests that the sanitizer builds run are gathered here.
if(NOT TARGET sanitize_tests)
  add_custom_target(sanitize_tests)
endif()

# vorn_add_test(name SOURCES ... [LIBS ...] [LABELS ...] [SANITIZE] [ENV ...])
# A GoogleTest executable registered as one CTest test. SANITIZE marks tests
# that the ASan and TSan builds also run (label "sanitize").
function(vorn_add_test name)
  cmake_parse_arguments(T "SANITIZE" "" "SOURCES;LIBS;LABELS;ENV" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE vorn_warnings GTest::gtest GTest::gtest_main ${T_LIBS})
  set(labels ${T_LABELS})
  if(T_SANITIZE)
    list(APPEND labels sanitize)
    add_dependencies(sanitize_tests ${name})
  endif()
  add_test(NAME ${name} COMMAND ${name})
  set_tests_properties(${name} PROPERTIES LABELS "${labels}" TIMEOUT 1500)
  # The leak check at exit walks the dynamic TLS blocks that its
  # __tls_get_addr interception recorded; with the units dlopened, one of
  # them is now and then stale and the checker itself crashes ("Tracer
  # caught signal 11", about one run in ten of a test that loads
  # unit_solve). Without the interception it scans the static TLS only.
  if(VORN_SANITIZE STREQUAL "address")
    list(APPEND T_ENV "ASAN_OPTIONS=intercept_tls_get_addr=0")
  endif()
  if(T_ENV)
    set_tests_properties(${name} PROPERTIES ENVIRONMENT "${T_ENV}")
  endif()
endfunction()

# vorn_add_bench(name SOURCES ... [LIBS ...])
function(vorn_add_bench name)
  cmake_parse_arguments(B "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${B_SOURCES})
  target_link_libraries(${name} PRIVATE vorn_warnings benchmark::benchmark ${B_LIBS})
endfunction()

# vorn_check_exports(target symbol...): a test that the library's dynamic
# symbol table defines exactly these names (nm -D --defined-only).
function(vorn_check_exports target)
  add_test(NAME exports_${target}
    COMMAND ${CMAKE_COMMAND} -DLIB=$<TARGET_FILE:${target}> "-DEXPECTED=${ARGN}"
            -P ${PROJECT_SOURCE_DIR}/cmake/check_exports.cmake)
  set_tests_properties(exports_${target} PROPERTIES LABELS exports)
endfunction()

# vorn_check_needed(target lib...): a test that the library lists these
# sonames as load-time dependencies (readelf -d).
function(vorn_check_needed target)
  add_test(NAME needed_${target}
    COMMAND ${CMAKE_COMMAND} -DLIB=$<TARGET_FILE:${target}> "-DNEEDED=${ARGN}"
            -P ${PROJECT_SOURCE_DIR}/cmake/check_needed.cmake)
  set_tests_properties(needed_${target} PROPERTIES LABELS exports)
endfunction()
