# The launcher's reader and compiler, instrumented, for the profile fuzz target.
set(READER_SOURCES
  ${CMAKE_SOURCE_DIR}/src/sandbox-exec/Compiler.cpp
  ${CMAKE_SOURCE_DIR}/src/sandbox-exec/Errors.cpp
  ${CMAKE_SOURCE_DIR}/src/sandbox-exec/Plan.cpp
  ${CMAKE_SOURCE_DIR}/src/sandbox-exec/ProfileReader.cpp)
add_library(ProfileReaderFuzz STATIC ${READER_SOURCES})
target_include_directories(ProfileReaderFuzz PUBLIC ${CMAKE_SOURCE_DIR}/src/sandbox-exec)
target_link_libraries(ProfileReaderFuzz PUBLIC KelvorCommon)
target_compile_options(ProfileReaderFuzz PRIVATE -fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer)
kelvor_fuzz_target(fuzz_profile_reader profile_reader.cpp ProfileReaderFuzz)
