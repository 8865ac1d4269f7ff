# Helpers that build one subsystem as a pair of static libraries (serial and OpenMP),
# its GoogleTest binary, and the thin program mains on top of them.

set(QEM_WARNINGS -Wall -Wextra)
if(QEM_WERROR)
  list(APPEND QEM_WARNINGS -Werror)
endif()

# Options shared by every target: the last digits of results must not depend on the
# machine, so no contraction of multiply-add and no fast-math. Nothing reads errno after a
# math call, so square roots need not set it; that lets loops with them vectorise.
set(QEM_COMMON_OPTIONS ${QEM_WARNINGS} -ffp-contract=off -fno-math-errno)
if(QEM_SANITIZE)
  list(APPEND QEM_COMMON_OPTIONS -fsanitize=address,undefined -fno-omit-frame-pointer
       -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()
# The thread sanitizer sees the synchronisation of OpenMP only through the LLVM run-time and
# its race-detection tool (the tsan presets link libomp in place of libgomp and load
# libarcher.so); under libgomp, which is not instrumented, every barrier would look like a race.
if(QEM_SANITIZE_THREAD)
  list(APPEND QEM_COMMON_OPTIONS -fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
endif()

# The tests that read HDF5 data sets make the library look for filters in its plug-in directory,
# and so load whatever plug-ins the machine has. Under the address sanitizer they run with the
# leak suppressions of tests/lsan_suppressions.txt, which name only what those plug-ins allocate
# while they are loaded; a leak of ours is still reported.
# (A property of its own, as the test discovery cannot pass a list as one property's value.)
set(QEM_HDF5_TEST_PROPERTIES "")
if(QEM_SANITIZE)
  set(QEM_HDF5_TEST_PROPERTIES ENVIRONMENT_MODIFICATION
      "LSAN_OPTIONS=set:suppressions=${CMAKE_SOURCE_DIR}/tests/lsan_suppressions.txt:fast_unwind_on_malloc=0")
endif()

# The option text that "-v" reports.
string(TOUPPER "${CMAKE_BUILD_TYPE}" _qem_bt)
set(QEM_BUILD_OPTIONS_TEXT "${CMAKE_CXX_FLAGS} ${CMAKE_CXX_FLAGS_${_qem_bt}} ${QEM_COMMON_OPTIONS}")
string(STRIP "${QEM_BUILD_OPTIONS_TEXT}" QEM_BUILD_OPTIONS_TEXT)
string(REPLACE ";" " " QEM_BUILD_OPTIONS_TEXT "${QEM_BUILD_OPTIONS_TEXT}")

function(_qem_variant_options target parallel)
  target_compile_options(${target} PRIVATE ${QEM_COMMON_OPTIONS})
  target_include_directories(${target} PUBLIC ${CMAKE_SOURCE_DIR})
  if(parallel)
    target_link_libraries(${target} PUBLIC OpenMP::OpenMP_CXX)
  else()
    # The serial build keeps the SIMD hints and ignores every other OpenMP pragma.
    target_compile_options(${target} PUBLIC -fopenmp-simd -Wno-unknown-pragmas)
  endif()
endfunction()

# qem_subsystem(<name> [DEPS <sub>...] [LIBS <lib>...] [PRIVATE_INCLUDES <dir>...]
#               [VARIANTS serial|par...] [TESTS_READ_HDF5])
# Sources are every <name>/*.cpp. VARIANTS names the variants that programs link (both by
# default); the serial one is built as well in a QEM_TEST_SERIAL build, whose tests link it.
# TESTS_READ_HDF5: the tests get QEM_HDF5_TEST_PROPERTIES.
function(qem_subsystem name)
  cmake_parse_arguments(ARG "TESTS_READ_HDF5" "" "DEPS;LIBS;PRIVATE_INCLUDES;VARIANTS" ${ARGN})
  file(GLOB _srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.c)
  if(NOT _srcs)
    return()  # nothing built yet in this subsystem
  endif()
  if(NOT ARG_VARIANTS)
    set(ARG_VARIANTS serial par)
  endif()
  if(QEM_TEST_SERIAL AND NOT "serial" IN_LIST ARG_VARIANTS)
    list(APPEND ARG_VARIANTS serial)
  endif()
  foreach(variant ${ARG_VARIANTS})
    if(variant STREQUAL par)
      set(tgt qem_${name}_par)
      set(parallel TRUE)
      set(sfx _par)
    else()
      set(tgt qem_${name})
      set(parallel FALSE)
      set(sfx "")
    endif()
    add_library(${tgt} STATIC ${_srcs})
    _qem_variant_options(${tgt} ${parallel})
    foreach(d ${ARG_DEPS})
      target_link_libraries(${tgt} PUBLIC qem_${d}${sfx})
    endforeach()
    if(ARG_LIBS)
      target_link_libraries(${tgt} PUBLIC ${ARG_LIBS})
    endif()
    if(ARG_PRIVATE_INCLUDES)
      target_include_directories(${tgt} PRIVATE ${ARG_PRIVATE_INCLUDES})
    endif()
  endforeach()

  if(QEM_TESTS AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/tests)
    file(GLOB _tsrcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*.cpp)
    if(_tsrcs)
      add_executable(${name}_tests ${_tsrcs})
      target_compile_options(${name}_tests PRIVATE ${QEM_COMMON_OPTIONS})
      # The tests link the OpenMP variant, or the serial one in a QEM_TEST_SERIAL build, so that
      # both variants of every library are tested; a subsystem built serial only links that.
      if(QEM_TEST_SERIAL OR NOT "par" IN_LIST ARG_VARIANTS)
        target_link_libraries(${name}_tests PRIVATE qem_${name} GTest::gtest GTest::gtest_main)
      else()
        target_link_libraries(${name}_tests PRIVATE qem_${name}_par GTest::gtest GTest::gtest_main)
      endif()
      target_compile_definitions(${name}_tests PRIVATE
        QEM_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
        QEM_TEST_DATA="${CMAKE_CURRENT_SOURCE_DIR}/tests/data"
        QEM_BINARY_DIR="${CMAKE_BINARY_DIR}")
      set(_hdf5_properties "")
      if(ARG_TESTS_READ_HDF5)
        set(_hdf5_properties ${QEM_HDF5_TEST_PROPERTIES})
      endif()
      gtest_discover_tests(${name}_tests DISCOVERY_TIMEOUT 60
        PROPERTIES ENVIRONMENT "QEM_BINARY_DIR=${CMAKE_BINARY_DIR}" LABELS ${name} ${_hdf5_properties})
    endif()
  endif()
endfunction()

# qem_program(<name> SOURCE <main.cpp> LINK <sub>... [PARALLEL])
# A thin main linked against the serial or the OpenMP variant of the subsystems.
function(qem_program name)
  cmake_parse_arguments(ARG "PARALLEL" "SOURCE" "LINK" ${ARGN})
  add_executable(${name} ${ARG_SOURCE})
  _qem_variant_options(${name} ${ARG_PARALLEL})
  set(sfx "")
  if(ARG_PARALLEL)
    set(sfx _par)
  endif()
  foreach(d ${ARG_LINK})
    target_link_libraries(${name} PRIVATE qem_${d}${sfx})
  endforeach()
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
  install(TARGETS ${name} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endfunction()
