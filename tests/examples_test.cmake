# Makes the sample folder again with examples/make_mods.cmake and compares it
# with the committed examples/Mods byte for byte, file for file, so that the
# folder and its generator cannot drift apart.
set(fresh "${BUILD}/examples-test/Mods")
execute_process(COMMAND "${CMAKE_COMMAND}" -DGENERATOR=${GENERATOR} -DOUT=${fresh} -P "${SOURCE}/examples/make_mods.cmake"
                RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "examples/make_mods.cmake failed: ${rc}")
endif()
file(GLOB_RECURSE committed RELATIVE "${SOURCE}/examples/Mods" "${SOURCE}/examples/Mods/*")
file(GLOB_RECURSE made RELATIVE "${fresh}" "${fresh}/*")
list(SORT committed)
list(SORT made)
if(NOT committed STREQUAL made)
  message(FATAL_ERROR "examples/Mods holds\n  ${committed}\nbut its generator makes\n  ${made}")
endif()
foreach(name ${made})
  execute_process(COMMAND "${CMAKE_COMMAND}" -E compare_files "${SOURCE}/examples/Mods/${name}" "${fresh}/${name}"
                  RESULT_VARIABLE differ)
  if(NOT differ EQUAL 0)
    message(FATAL_ERROR "examples/Mods/${name} is not what examples/make_mods.cmake makes")
  endif()
endforeach()
file(REMOVE_RECURSE "${BUILD}/examples-test")
