# The fuzz targets' committed inputs (tests/fuzz/corpus/<target>/), replayed through the
# same decoders in the normal build by unit_fuzz_corpus_test, so every input a fuzzer once
# found fixed stays fixed. Each target is compiled once more with its entry point renamed.
if(TARGET unit_fuzz_corpus_test)
  file(GLOB FUZZ_REPLAY_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/*.cpp)
  set(FUZZ_REPLAY_NAMES)
  foreach(src ${FUZZ_REPLAY_SOURCES})
    get_filename_component(name ${src} NAME_WE)
    add_library(fuzz_replay_${name} OBJECT ${src})
    target_compile_definitions(fuzz_replay_${name} PRIVATE LLVMFuzzerTestOneInput=fuzz_replay_${name})
    target_include_directories(fuzz_replay_${name} PRIVATE ${CMAKE_CURRENT_LIST_DIR})
    target_link_libraries(fuzz_replay_${name} PRIVATE velorin_lib)
    target_precompile_headers(fuzz_replay_${name} REUSE_FROM velorin_base)
    target_sources(unit_fuzz_corpus_test PRIVATE $<TARGET_OBJECTS:fuzz_replay_${name}>)
    list(APPEND FUZZ_REPLAY_NAMES ${name})
  endforeach()
  list(JOIN FUZZ_REPLAY_NAMES "," FUZZ_REPLAY_LIST)
  target_compile_definitions(unit_fuzz_corpus_test PRIVATE
    VELORIN_FUZZ_CORPUS_DIR="${CMAKE_CURRENT_LIST_DIR}/corpus" VELORIN_FUZZ_TARGETS="${FUZZ_REPLAY_LIST}")
endif()
