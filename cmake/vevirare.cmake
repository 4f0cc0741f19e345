# vevirare_library(name [DEPS lib...])
#   A static library from <dir>/src/*.cpp and *.c with public headers in
#   <dir>/include (included as "<name>/x.h").  Tests in <dir>/tests: every
#   *_test.cpp is a unit test program (label "unit"), every *_systest.cpp a
#   system test program (label "system": needs root, namespaces, sockets or
#   daemons).  Each test file is its own program so that modules stay apart.
function(vevirare_library name)
  cmake_parse_arguments(ARG "" "" "DEPS;TEST_DEPS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/src/*.c)
  if(srcs)
    add_library(${name} STATIC ${srcs})
    target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include)
    target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${CMAKE_CURRENT_SOURCE_DIR}/include)
    target_link_libraries(${name} INTERFACE ${ARG_DEPS})
  endif()
  vevirare_tests(${name} ${name} testsupport ${ARG_TEST_DEPS})
endfunction()

function(vevirare_tests prefix)
  set(libs ${ARGN})
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*_test.cpp ${CMAKE_CURRENT_SOURCE_DIR}/tests/*_systest.cpp)
  foreach(t ${tests})
    get_filename_component(base ${t} NAME_WE)
    set(exe ${prefix}_${base})
    add_executable(${exe} ${t})
    target_link_libraries(${exe} PRIVATE ${libs} GTest::gtest GTest::gtest_main GTest::gmock)
    target_compile_definitions(${exe} PRIVATE TEST_SOURCE_DIR="${CMAKE_CURRENT_SOURCE_DIR}/tests")
    if(base MATCHES "_systest$")
      set(label system)
    else()
      set(label unit)
    endif()
    # Programs whose replies must arrive within the IPC client's 4-second
    # wait, even from a sanitizer build, run with nothing beside them.
    set(props LABELS ${label})
    if(base IN_LIST VEVIRARE_RUN_SERIAL)
      list(APPEND props RUN_SERIAL TRUE)
    endif()
    gtest_discover_tests(${exe} PROPERTIES ${props} DISCOVERY_TIMEOUT 60)
  endforeach()
endfunction()

# Test code is every target whose sources all lie under a tests/ directory:
# the test programs and the test helper libraries (fakes, simulated radios),
# wherever they are declared.  vevirare_finish_tests(), called once after
# every directory is added, gives them two things:
#
# - In a sanitizer build, VEVIRARE_SANITIZE_TEST_FLAGS.  GCC spends four
#   times as long on the long assertion-heavy test functions with both
#   sanitizers at -O2 -g as at -O1 -g1, while the sanitizers check the test
#   code alike; the code under test keeps the build type's flags.
# - GoogleTest's header precompiled once: it is most of the parsing of every
#   test file.
#   GCC 12 misjudges some paths of the test code under the sanitizers at
#   -O1 (-Wstringop-overflow, -Warray-bounds on std::vector): its optimiser's
#   flow warnings stay warnings there.  The Release and RelWithDebInfo builds
#   compile the same test code with their own flags, where they are errors.
set(VEVIRARE_SANITIZE_TEST_FLAGS
    "-O1;-g1;-Wno-error=array-bounds;-Wno-error=stringop-overflow;-Wno-error=stringop-overread;-Wno-error=restrict;-Wno-error=maybe-uninitialized"
    CACHE STRING
    "Extra compile flags of test code in a sanitizer build (list)")
option(VEVIRARE_TEST_PCH "Precompile GoogleTest's header for the test code" ON)

function(_vevirare_targets dir out)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(s ${subdirs})
    _vevirare_targets(${s} sub)
    list(APPEND targets ${sub})
  endforeach()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()

function(_vevirare_is_test_code target out)
  set(${out} FALSE PARENT_SCOPE)
  get_target_property(type ${target} TYPE)
  if(NOT type MATCHES "^(EXECUTABLE|STATIC_LIBRARY|OBJECT_LIBRARY|SHARED_LIBRARY)$")
    return()
  endif()
  get_target_property(srcs ${target} SOURCES)
  get_target_property(dir ${target} SOURCE_DIR)
  if(NOT srcs)
    return()
  endif()
  foreach(s ${srcs})
    if(s MATCHES "^\\$<")
      return()
    endif()
    if(NOT IS_ABSOLUTE "${s}")
      set(s ${dir}/${s})
    endif()
    # Within the source tree: where the clone lies does not count.
    file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${s})
    if(NOT rel MATCHES "(^|/)tests/" OR rel MATCHES "^\\.\\./")
      return()
    endif()
  endforeach()
  set(${out} TRUE PARENT_SCOPE)
endfunction()

function(vevirare_finish_tests)
  set(test_flags "")
  if(VEVIRARE_SANITIZE)
    set(test_flags ${VEVIRARE_SANITIZE_TEST_FLAGS})
  endif()
  if(VEVIRARE_TEST_PCH)
    set(pch_src ${CMAKE_BINARY_DIR}/vevirare_test_pch.cpp)
    if(NOT EXISTS ${pch_src})
      file(WRITE ${pch_src} "// The precompiled GoogleTest header of the test code.\n")
    endif()
    add_library(vevirare_test_pch OBJECT ${pch_src})
    target_link_libraries(vevirare_test_pch PRIVATE GTest::gtest)
    target_compile_options(vevirare_test_pch PRIVATE ${test_flags})
    target_precompile_headers(vevirare_test_pch PRIVATE "$<$<COMPILE_LANGUAGE:CXX>:<gtest/gtest.h>>")
  endif()
  _vevirare_targets(${CMAKE_SOURCE_DIR} targets)
  foreach(t ${targets})
    _vevirare_is_test_code(${t} is_test)
    if(NOT is_test)
      continue()
    endif()
    target_compile_options(${t} PRIVATE ${test_flags})
    get_target_property(own_pch ${t} PRECOMPILE_HEADERS)
    get_target_property(reuse ${t} PRECOMPILE_HEADERS_REUSE_FROM)
    if(VEVIRARE_TEST_PCH AND NOT own_pch AND NOT reuse)
      # The header must see the same definitions as when it was compiled;
      # a target whose own flags make it unusable compiles without it.
      target_compile_options(${t} PRIVATE -Wno-error=invalid-pch
        $<TARGET_PROPERTY:GTest::gtest,INTERFACE_COMPILE_OPTIONS>)
      target_precompile_headers(${t} REUSE_FROM vevirare_test_pch)
    endif()
  endforeach()
endfunction()
