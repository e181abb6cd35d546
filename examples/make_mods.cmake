# Makes the sample folder examples/Mods, the same bytes on every run and every machine:
#
#   cmake -DGENERATOR=build/bench/make_game_package -DOUT=examples/Mods -P examples/make_mods.cmake
#
# GENERATOR is bench/make_game_package built in any build folder with tests or
# benchmarks (`cmake --build build --target make_game_package`); python3 runs
# bench/make_s3pack.py. Every package holds resources that the game-like corpus
# generates (no thumbnails, which would come from this machine), stored
# uncompressed. OUT is emptied first.
foreach(var GENERATOR OUT)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "usage: cmake -DGENERATOR=.../make_game_package -DOUT=examples/Mods -P ${CMAKE_CURRENT_LIST_FILE}")
  endif()
endforeach()
find_program(PYTHON NAMES python3 python REQUIRED)
get_filename_component(source "${CMAKE_CURRENT_LIST_DIR}/.." ABSOLUTE)
get_filename_component(out "${OUT}" ABSOLUTE)
set(work "${out}.work")
file(REMOVE_RECURSE "${out}" "${work}")
file(MAKE_DIRECTORY "${out}/CAS" "${out}/Objects" "${out}/Tuning" "${work}")

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_QUIET)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "failed (${rc}): ${ARGN}")
  endif()
endfunction()

# NAME, size in KiB and kinds, as make_game_package takes them.
run("${GENERATOR}" "${out}/CAS/Hair_Sunset.package" 360K dxt5,mesh)
run("${GENERATOR}" "${out}/Objects/Bookcase_Oak.package" 100K dxt1,mesh)
run("${GENERATOR}" "${out}/Tuning/Faster_Cooking.package" 60K tuning)
run("${GENERATOR}" "${out}/Tuning/Strings_English.package" 60K strings)
# A Sims3Pack holding one package, as the game's launcher installs it.
run("${GENERATOR}" "${work}/Garden_Set.package" 100K mesh,tuning)
run("${PYTHON}" "${source}/bench/make_s3pack.py" "${out}/Garden_Set.sims3pack" "${work}/Garden_Set.package")
file(REMOVE_RECURSE "${work}")
# A file of another kind, which the tool passes over.
file(WRITE "${out}/Readme.txt" "Sample mods for trying compressify. Every package here was made by the
project's own generator (bench/make_game_package); nothing comes from a game.
The tool passes this file over: it is neither a package nor a Sims3Pack.
")
