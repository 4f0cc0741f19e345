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
