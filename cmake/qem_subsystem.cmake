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
  if(QEM_LIBRARY_PCH)
    _qem_library_pch(${target} ${parallel})
  endif()
endfunction()

# The standard headers that most sources of the libraries and programs include are compiled once
# per build into a precompiled header that each of them reads in place of the headers, one for
# the serial and one for the OpenMP variant (see QEM_TEST_PCH for why two). A source that reads
# the headers so gets no declaration that it could not get by including them itself.
option(QEM_LIBRARY_PCH "Compile the common standard headers once for the libraries and programs" OFF)
set(QEM_LIBRARY_PCH_HEADERS <algorithm> <array> <cmath> <cstdint> <cstdio> <limits> <memory> <optional>
    <span> <string> <string_view> <vector>)

# _qem_pch_reuse(<target> <pch target> <openmp> <headers> [<option or library>...]): <target>
# reads <headers> from the precompiled header of <pch target>, which is made on first use: a
# target of its own with the common options, the OpenMP or the serial variant's, the extra
# options and libraries given (a name with "::" is linked), and one empty source.
function(_qem_pch_reuse target pch openmp headers)
  if(NOT TARGET ${pch})
    set(_source ${CMAKE_BINARY_DIR}/${pch}.cpp)
    if(NOT EXISTS ${_source})
      file(WRITE ${_source} "")
    endif()
    add_library(${pch} OBJECT ${_source})
    set(_options "")
    foreach(_extra ${ARGN})
      if(_extra MATCHES "::")
        target_link_libraries(${pch} PRIVATE ${_extra})
      else()
        list(APPEND _options ${_extra})
      endif()
    endforeach()
    target_compile_options(${pch} PRIVATE ${QEM_COMMON_OPTIONS} ${_options})
    if(openmp)
      target_link_libraries(${pch} PRIVATE OpenMP::OpenMP_CXX)
    else()
      target_compile_options(${pch} PRIVATE -fopenmp-simd -Wno-unknown-pragmas)
    endif()
    target_precompile_headers(${pch} PRIVATE ${headers})
  endif()
  target_precompile_headers(${target} REUSE_FROM ${pch})
endfunction()

function(_qem_library_pch target parallel)
  if(parallel)
    _qem_pch_reuse(${target} qem_library_pch_openmp TRUE "${QEM_LIBRARY_PCH_HEADERS}")
  else()
    _qem_pch_reuse(${target} qem_library_pch_serial FALSE "${QEM_LIBRARY_PCH_HEADERS}")
  endif()
endfunction()

# A source compiles to the same object in the serial and the OpenMP build unless it, or a header
# of ours that it includes (directly or not), holds an OpenMP construct other than a SIMD hint,
# or asks whether it is built with OpenMP. _qem_uses_openmp(<file> <var>) sets <var> to TRUE for
# such a source. What a file holds itself, and which of our headers it includes, is read once
# per configuration and kept.
function(_qem_scan_file file)
  get_property(_known GLOBAL PROPERTY "QEM_OMP_SELF_${file}" SET)
  if(_known)
    return()
  endif()
  file(STRINGS "${file}" _lines REGEX "^[ \t]*#[ \t]*(pragma[ \t]+omp|include[ \t]*\")|_OPENMP|omp[._]")
  set(_self FALSE)
  set(_includes "")
  get_filename_component(_dir "${file}" DIRECTORY)
  foreach(_line IN LISTS _lines)
    if(_line MATCHES "_OPENMP|omp\\.h|omp_[a-z_]+[ \t]*\\("
       OR (_line MATCHES "^[ \t]*#[ \t]*pragma[ \t]+omp[ \t]"
           AND NOT _line MATCHES "^[ \t]*#[ \t]*pragma[ \t]+omp[ \t]+simd([ \t]|$)"))
      set(_self TRUE)
    elseif(_line MATCHES "^[ \t]*#[ \t]*include[ \t]*\"([^\"]+)\"")
      set(_inc "${CMAKE_MATCH_1}")
      if(EXISTS "${_dir}/${_inc}")
        get_filename_component(_path "${_dir}/${_inc}" ABSOLUTE)
        list(APPEND _includes "${_path}")
      elseif(EXISTS "${CMAKE_SOURCE_DIR}/${_inc}")
        get_filename_component(_path "${CMAKE_SOURCE_DIR}/${_inc}" ABSOLUTE)
        list(APPEND _includes "${_path}")
      endif()
    endif()
  endforeach()
  set_property(GLOBAL PROPERTY "QEM_OMP_SELF_${file}" ${_self})
  set_property(GLOBAL PROPERTY "QEM_OMP_INCLUDES_${file}" "${_includes}")
endfunction()

function(_qem_uses_openmp file out)
  set(_pending "${file}")
  set(_seen "")
  while(_pending)
    list(POP_FRONT _pending _f)
    if(_f IN_LIST _seen)
      continue()
    endif()
    list(APPEND _seen "${_f}")
    _qem_scan_file("${_f}")
    get_property(_self GLOBAL PROPERTY "QEM_OMP_SELF_${_f}")
    if(_self)
      set(${out} TRUE PARENT_SCOPE)
      return()
    endif()
    get_property(_inc GLOBAL PROPERTY "QEM_OMP_INCLUDES_${_f}")
    list(APPEND _pending ${_inc})
  endwhile()
  set(${out} FALSE PARENT_SCOPE)
endfunction()

# Most of the time of compiling a test source goes on reading the test framework's and the
# standard library's headers; a QEM_UNITY_TESTS build (the CI presets) compiles the sources of a
# test binary a few at a time as one unit, so that the headers are read once for each group.
# cmake/unity_groups.py forms the groups so that no name defined at file scope in one source of
# a group is used in another; the groups are formed anew whenever a test source changes.
option(QEM_UNITY_TESTS "Compile the sources of each test binary in groups" OFF)
if(QEM_UNITY_TESTS)
  find_package(Python3 REQUIRED COMPONENTS Interpreter)
endif()
# The optimisation of the test binaries' own sources, where it differs from the build's. The
# code under test is the libraries', which keep the build's options; the tests' own code is
# mostly the test framework's expanded assertions, which the CI presets compile at -O0 in a
# third of the time that -O2 takes. A test source that computes its reference itself, by brute
# force or by Monte Carlo, is named OPTIMISED and keeps the build's optimisation.
set(QEM_TEST_OPTIMIZATION "" CACHE STRING "Optimisation option for the sources of the test binaries (empty: the build's)")
string(REGEX MATCH "-O[0-9sgz]*" QEM_BUILD_OPTIMIZATION "${CMAKE_CXX_FLAGS_${_qem_bt}}")

# qem_test_build(<target> [OPTIMISED <source>...]): the options of a test binary's own sources,
# and their grouping.
function(qem_test_build target)
  cmake_parse_arguments(ARG "" "" "OPTIMISED" ${ARGN})
  target_compile_options(${target} PRIVATE ${QEM_COMMON_OPTIONS} ${QEM_TEST_OPTIMIZATION})
  if(QEM_TEST_OPTIMIZATION AND QEM_BUILD_OPTIMIZATION)
    foreach(src ${ARG_OPTIMISED})
      get_filename_component(_path "${src}" ABSOLUTE)
      if(NOT EXISTS "${_path}")
        message(FATAL_ERROR "qem_test_build: no test source ${src}")
      endif()
      # A source with options of its own is compiled apart from the unity groups, and without
      # the precompiled headers, which hold the options of the others.
      set_source_files_properties("${_path}" TARGET_DIRECTORY ${target}
        PROPERTIES COMPILE_OPTIONS "${QEM_BUILD_OPTIMIZATION}" SKIP_PRECOMPILE_HEADERS ON)
    endforeach()
  endif()
  qem_test_unity(${target})
  if(QEM_TEST_PCH)
    # The libraries that the binary links, and so whether it is built with OpenMP, are named
    # after this call; the headers are chosen once its directory is read.
    # (The call is written out here, as a deferred call reads its arguments when it runs.)
    cmake_language(EVAL CODE "cmake_language(DEFER CALL _qem_test_pch [[${target}]])")
  endif()
endfunction()

# The test framework's header and the standard headers that most tests include are compiled
# once per build into a precompiled header that every test binary reads in place of them. A
# precompiled header serves only sources compiled with its own options and macros, so there are
# two: one for the binaries built with OpenMP and one for those built without.
option(QEM_TEST_PCH "Compile the test framework's headers once for all the test binaries" ON)
set(QEM_TEST_PCH_HEADERS <gtest/gtest.h> <algorithm> <chrono> <cmath> <filesystem> <fstream>
    <numeric> <random>)

# _qem_links_openmp(<target> <var>): whether <target> or a library it links, directly or not,
# links OpenMP.
function(_qem_links_openmp target out)
  set(_pending ${target})
  set(_seen "")
  while(_pending)
    list(POP_FRONT _pending _t)
    if(_t IN_LIST _seen OR NOT TARGET ${_t})
      continue()
    endif()
    list(APPEND _seen ${_t})
    if(_t STREQUAL "OpenMP::OpenMP_CXX")
      set(${out} TRUE PARENT_SCOPE)
      return()
    endif()
    get_target_property(_type ${_t} TYPE)
    set(_links "")
    if(NOT _type STREQUAL "INTERFACE_LIBRARY")
      get_target_property(_links ${_t} LINK_LIBRARIES)
    endif()
    get_target_property(_interface ${_t} INTERFACE_LINK_LIBRARIES)
    foreach(_l IN LISTS _links _interface)
      if(_l MATCHES "^\\$<LINK_ONLY:(.+)>$")
        set(_l "${CMAKE_MATCH_1}")
      endif()
      if(_l AND NOT _l MATCHES "-NOTFOUND$")
        list(APPEND _pending "${_l}")
      endif()
    endforeach()
  endwhile()
  set(${out} FALSE PARENT_SCOPE)
endfunction()

function(_qem_test_pch target)
  _qem_links_openmp(${target} _omp)
  if(_omp)
    set(_pch qem_test_pch_openmp)
  else()
    set(_pch qem_test_pch_serial)
  endif()
  # The precompiled header takes the options of the tests' sources.
  _qem_pch_reuse(${target} ${_pch} ${_omp} "${QEM_TEST_PCH_HEADERS}" ${QEM_TEST_OPTIMIZATION} GTest::gtest)
endfunction()

function(qem_test_unity target)
  if(NOT QEM_UNITY_TESTS)
    return()
  endif()
  get_target_property(_sources ${target} SOURCES)
  set(_paths "")
  foreach(src ${_sources})
    get_filename_component(_path "${src}" ABSOLUTE)
    list(APPEND _paths "${_path}")
  endforeach()
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${_paths} ${CMAKE_SOURCE_DIR}/cmake/unity_groups.py)
  execute_process(COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/cmake/unity_groups.py ${CMAKE_SOURCE_DIR} 6 ${_paths}
    OUTPUT_VARIABLE _groups RESULT_VARIABLE _status)
  if(NOT _status EQUAL 0)
    message(FATAL_ERROR "cannot group the sources of ${target} for a unity build")
  endif()
  string(REPLACE "\n" ";" _lines "${_groups}")
  foreach(_line ${_lines})
    if(_line MATCHES "^([0-9]+) (.*)$")
      set_source_files_properties("${CMAKE_MATCH_2}" TARGET_DIRECTORY ${target}
        PROPERTIES UNITY_GROUP "${target}_${CMAKE_MATCH_1}")
    endif()
  endforeach()
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_MODE GROUP)
  # A test fixture in an anonymous namespace is sound in a source of its own; the compiler warns
  # of it only because the unit includes the source.
  target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
endfunction()

# qem_subsystem(<name> [DEPS <sub>...] [LIBS <lib>...] [PRIVATE_INCLUDES <dir>...]
#               [VARIANTS serial|par...] [TESTS_READ_HDF5] [OPTIMISED_TESTS <test source>...])
# Sources are every <name>/*.cpp. VARIANTS names the variants that programs link (both by
# default); the serial one is built as well in a QEM_TEST_SERIAL build, whose tests link it.
# TESTS_READ_HDF5: the tests get QEM_HDF5_TEST_PROPERTIES. OPTIMISED_TESTS: sources of tests/
# that keep the build's optimisation (see qem_test_build).
function(qem_subsystem name)
  cmake_parse_arguments(ARG "TESTS_READ_HDF5" "" "DEPS;LIBS;PRIVATE_INCLUDES;VARIANTS;OPTIMISED_TESTS" ${ARGN})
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
  # Where both variants are built, the sources that compile alike in both are compiled once, into
  # an object library that both take; only the others are compiled twice.
  set(_own_srcs ${_srcs})
  list(LENGTH ARG_VARIANTS _variant_count)
  set(_shared_deps TRUE)
  foreach(d ${ARG_DEPS})
    if(NOT TARGET qem_${d})
      set(_shared_deps FALSE)
    endif()
  endforeach()
  if(_variant_count GREATER 1 AND _shared_deps)
    set(_common "")
    set(_own_srcs "")
    foreach(src ${_srcs})
      _qem_uses_openmp("${src}" _omp)
      if(_omp)
        list(APPEND _own_srcs "${src}")
      else()
        list(APPEND _common "${src}")
      endif()
    endforeach()
    if(_common)
      add_library(qem_${name}_common OBJECT ${_common})
      _qem_variant_options(qem_${name}_common FALSE)
      foreach(d ${ARG_DEPS})
        target_link_libraries(qem_${name}_common PRIVATE qem_${d})
      endforeach()
      if(ARG_LIBS)
        target_link_libraries(qem_${name}_common PRIVATE ${ARG_LIBS})
      endif()
      if(ARG_PRIVATE_INCLUDES)
        target_include_directories(qem_${name}_common PRIVATE ${ARG_PRIVATE_INCLUDES})
      endif()
      list(APPEND _own_srcs $<TARGET_OBJECTS:qem_${name}_common>)
    endif()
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
    add_library(${tgt} STATIC ${_own_srcs})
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
      set(_optimised "")
      foreach(t ${ARG_OPTIMISED_TESTS})
        list(APPEND _optimised ${CMAKE_CURRENT_SOURCE_DIR}/tests/${t})
      endforeach()
      qem_test_build(${name}_tests OPTIMISED ${_optimised})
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
