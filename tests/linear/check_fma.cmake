# The AVX2+FMA build of the unit must contain fused multiply-add instructions
# and the baseline build none (its std::fma calls go to the C library).
foreach(var BASE V3)
  execute_process(COMMAND objdump -d --no-show-raw-insn ${${var}}
                  OUTPUT_VARIABLE asm RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "objdump failed on ${${var}}")
  endif()
  string(REGEX MATCHALL "[ \t]vfn?m(add|sub)[0-9a-z]*[ \t]" hits "${asm}")
  list(LENGTH hits count_${var})
endforeach()
message(STATUS "fused multiply-adds: baseline ${count_BASE}, x86-64-v3 ${count_V3}")
if(NOT count_BASE EQUAL 0)
  message(FATAL_ERROR "${BASE} contains ${count_BASE} fused multiply-add instructions")
endif()
if(count_V3 EQUAL 0)
  message(FATAL_ERROR "${V3} contains no fused multiply-add instruction")
endif()
